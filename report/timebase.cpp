#include "report/timebase.h"

#include <algorithm>
#include <cmath>

namespace report
{

double covered_ms(qint64 span_ms, qint64 rows)
{
    const double span = double(span_ms);
    return std::max(span + 1, rows > 1 ? span * double(rows) / double(rows - 1) : 0.0);
}

bool is_gap(qint64 step_ms, double interval_ms)
{
    return step_ms > GAP_MIN_MS && double(step_ms) > GAP_MIN_INTERVALS * interval_ms;
}

double StretchClock::Stretch::rate_hz() const
{
    // Between the first and the last change of stamp lie whole milliseconds: the rows there
    // over their time, free of the partly sampled first and last stamps.
    if (first_change_i >= 0 && last_change_i > first_change_i && last_change_t > first_change_t)
        return double(last_change_i - first_change_i) * 1000.0 /
               double(last_change_t - first_change_t);
    if (n < 2)
        return 0;
    return double(n) * 1000.0 / double(span_ms() + 1);
}

double StretchClock::interval_ms() const
{
    if (m_n >= 2 && m_cur.span_ms() >= 0)
        return double(m_cur.span_ms()) / double(m_n - 1);
    const Stretch &known = m_have_best ? m_best : m_cur;
    const double rate = known.rate_hz();
    // Nothing known yet: no step can be told from the pace.
    return rate > 0 ? 1000.0 / rate : 1e300;
}

void StretchClock::close_stretch()
{
    if (!m_have_best || m_cur.span_ms() > m_best.span_ms() ||
        (m_cur.span_ms() == m_best.span_ms() && m_cur.n > m_best.n)) {
        m_best = m_cur;
        m_have_best = true;
    }
}

std::optional<TimeBreak> StretchClock::push(qint64 t_ms)
{
    std::optional<TimeBreak> brk;
    if (m_rows > 0) {
        const qint64 prev = m_cur.last_t;
        if (t_ms < prev) {
            brk = TimeBreak{TimeBreak::Restart, m_rows, t_ms, 0};
        } else {
            const double interval = interval_ms();
            if (is_gap(t_ms - prev, interval)) {
                // The last row came late in its stamp when others shared it; the next one
                // would have come an interval after it.
                const double last =
                    double(prev) + std::min(1.0, double(m_cur.last_stamp_rows - 1) * interval);
                brk = TimeBreak{TimeBreak::Gap, m_rows, t_ms,
                                std::max(0.0, double(t_ms) - last - interval)};
            }
        }
    }
    if (m_rows == 0 || brk) {
        if (brk)
            close_stretch();
        m_cur = Stretch{};
        m_cur.first_t = m_cur.last_t = t_ms;
        m_cur.n = 1;
        m_cur.last_stamp_rows = 1;
        m_n = 1;
    } else {
        if (t_ms != m_cur.last_t) {
            if (m_cur.first_change_i < 0) {
                m_cur.first_change_i = m_cur.n;
                m_cur.first_change_t = t_ms;
            }
            m_cur.last_change_i = m_cur.n;
            m_cur.last_change_t = t_ms;
            m_cur.last_stamp_rows = 0;
        }
        ++m_cur.last_stamp_rows;
        m_cur.last_t = t_ms;
        ++m_cur.n;
        ++m_n;
    }
    ++m_rows;
    return brk;
}

double StretchClock::rate_hz() const
{
    if (m_rows == 0)
        return 0;
    if (!m_have_best || m_cur.span_ms() > m_best.span_ms() ||
        (m_cur.span_ms() == m_best.span_ms() && m_cur.n > m_best.n))
        return m_cur.rate_hz();
    return m_best.rate_hz();
}

TimeBase time_base(Counts t_ms)
{
    TimeBase out;
    StretchClock clock;
    for (const qint64 t : t_ms)
        if (auto b = clock.push(t))
            out.breaks.push_back(*b);
    out.rate_hz = clock.rate_hz();
    return out;
}

} // namespace report
