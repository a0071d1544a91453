#include "report/segments.h"

#include "report/timebase.h"

#include "device/line_protocol.h"

#include <algorithm>
#include <cmath>

namespace report
{

SegmentKind block_kind(double median_rpm)
{
    return std::abs(median_rpm) <= STANDSTILL_RPM ? SegmentKind::Standstill
                                                  : SegmentKind::ConstantSpeed;
}

Block BlockCutter::close()
{
    m_cur.median_rpm = median_in_place(m_speeds) * RPM_STEP;
    m_open = false;
    return m_cur;
}

std::optional<Block> BlockCutter::push(qint64 row, qint64 t_ms, qint64 position, qint64 speed,
                                       bool starts_stretch)
{
    std::optional<Block> closed;
    if (m_open && (starts_stretch || t_ms - m_cur.first_t_ms >= FILTER_BLOCK_MS))
        closed = close();
    if (!m_open) {
        m_open = true;
        m_cur = Block{};
        m_cur.first_row = row;
        m_cur.first_t_ms = t_ms;
        m_cur.first_pos = position;
        m_cur.starts_stretch = starts_stretch;
        m_speeds.clear();
    }
    m_cur.last_row = row;
    m_cur.last_t_ms = t_ms;
    m_cur.last_pos = position;
    ++m_cur.rows;
    m_speeds.push_back(speed);
    return closed;
}

std::optional<Block> BlockCutter::finish()
{
    if (!m_open)
        return std::nullopt;
    return close();
}

SegmentFinder::Step SegmentFinder::add(const Block &b)
{
    const SegmentKind kind = block_kind(b.median_rpm);
    if (m_kind != SegmentKind::None && !b.starts_stretch && kind == m_kind) {
        bool fits = true;
        if (kind == SegmentKind::ConstantSpeed) {
            const double mean = (m_sum + double(b.rows) * b.median_rpm) / double(m_rows + b.rows);
            const double tol = CONSTANT_TOLERANCE * std::abs(mean);
            fits = std::min(m_min, b.median_rpm) >= mean - tol &&
                   std::max(m_max, b.median_rpm) <= mean + tol;
        }
        if (fits) {
            m_last = b;
            m_sum += double(b.rows) * b.median_rpm;
            m_rows += b.rows;
            m_min = std::min(m_min, b.median_rpm);
            m_max = std::max(m_max, b.median_rpm);
            return {};
        }
    }
    Step s;
    s.closed = close();
    s.began = true;
    m_kind = kind;
    m_first = m_last = b;
    m_sum = double(b.rows) * b.median_rpm;
    m_rows = b.rows;
    m_min = m_max = b.median_rpm;
    return s;
}

std::optional<SegmentSpan> SegmentFinder::close()
{
    const SegmentKind kind = m_kind;
    m_kind = SegmentKind::None;
    if (kind == SegmentKind::None)
        return std::nullopt;
    if (covered_ms(m_last.last_t_ms - m_first.first_t_ms, m_rows) < double(SEGMENT_MIN_MS))
        return std::nullopt;
    if (kind == SegmentKind::ConstantSpeed &&
        double(std::abs(m_last.last_pos - m_first.first_pos)) <
            CONSTANT_MIN_REVOLUTIONS * double(COUNTS_PER_TURN))
        return std::nullopt;
    return SegmentSpan{kind, m_first.first_row, m_last.last_row, m_first.first_t_ms,
                       m_last.last_t_ms};
}

std::optional<SegmentSpan> SegmentFinder::finish()
{
    return close();
}

std::vector<SegmentSpan> find_segments(Counts t_ms, Counts angle, Counts turns, Counts speed)
{
    std::vector<SegmentSpan> out;
    StretchClock clock;
    BlockCutter cutter;
    SegmentFinder finder;
    auto take = [&](const std::optional<Block> &b) {
        if (!b)
            return;
        if (auto s = finder.add(*b).closed)
            out.push_back(*s);
    };
    const size_t n = std::min({t_ms.size, angle.size, turns.size, speed.size});
    for (size_t i = 0; i < n; ++i) {
        const bool starts = clock.push(t_ms[i]).has_value() || i == 0;
        take(cutter.push(qint64(i), t_ms[i], unwrapped(angle[i], turns[i]), speed[i], starts));
    }
    take(cutter.finish());
    if (auto s = finder.finish())
        out.push_back(*s);
    return out;
}

void OverviewAccumulator::add(double t_s, double rpm)
{
    if (m_buckets.empty() || m_buckets.back().n >= m_per_bucket)
        m_buckets.push_back({t_s, rpm, rpm, 0});
    Bucket &b = m_buckets.back();
    b.lo = std::min(b.lo, rpm);
    b.hi = std::max(b.hi, rpm);
    ++b.n;
    if (m_buckets.size() > 2 * OVERVIEW_POINTS) {
        size_t j = 0;
        for (size_t i = 0; i < m_buckets.size(); i += 2, ++j) {
            Bucket m = m_buckets[i];
            if (i + 1 < m_buckets.size()) {
                m.lo = std::min(m.lo, m_buckets[i + 1].lo);
                m.hi = std::max(m.hi, m_buckets[i + 1].hi);
                m.n += m_buckets[i + 1].n;
            }
            m_buckets[j] = m;
        }
        m_buckets.resize(j);
        m_per_bucket *= 2;
    }
}

Overview OverviewAccumulator::result() const
{
    Overview o;
    for (const Bucket &b : m_buckets) {
        o.t_s.push_back(b.t_s);
        o.rpm_min.push_back(b.lo);
        o.rpm_max.push_back(b.hi);
    }
    return o;
}

} // namespace report
