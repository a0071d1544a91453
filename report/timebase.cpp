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

qint64 StretchClock::Stretch::counted() const
{
    if (first_change_i >= 0 && last_change_i > first_change_i && last_change_t > first_change_t)
        return last_change_i - first_change_i;
    return 0;
}

double StretchClock::Stretch::rate_hz() const
{
    // Between the first and the last change of stamp lie whole milliseconds: the rows there
    // over their time, free of the partly sampled first and last stamps.
    if (counted() > 0)
        return double(counted()) * 1000.0 / double(last_change_t - first_change_t);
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
            // The pace is worked out only for a step beyond the gap rule's floor of
            // milliseconds, which most rows' steps are within.
            const double interval = t_ms - prev > GAP_MIN_MS ? interval_ms() : 0;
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

void StretchClock::add_missing(qint64 rows)
{
    // Found after its place was passed: the rows counted since then lie after it.
    m_cur.n += rows;
    m_n += rows;
    if (m_cur.last_change_i >= 0)
        m_cur.last_change_i += rows;
}

double StretchClock::closed_rate_hz() const
{
    return m_have_best ? m_best.rate_hz() : 0;
}

const StretchClock::Stretch &StretchClock::rated() const
{
    if (!m_have_best || m_cur.span_ms() > m_best.span_ms() ||
        (m_cur.span_ms() == m_best.span_ms() && m_cur.n > m_best.n))
        return m_cur;
    return m_best;
}

double StretchClock::rate_hz() const
{
    return m_rows == 0 ? 0 : rated().rate_hz();
}

qint64 StretchClock::rate_samples() const
{
    return m_rows == 0 ? 0 : rated().counted();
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

qint64 turns_step(qint64 before, qint64 after)
{
    constexpr qint64 MOD = qint64(1) << TURNS_BITS;
    constexpr qint64 HALF = MOD / 2;
    const qint64 d = (after - before) & (MOD - 1);
    return d >= HALF ? d - MOD : d;
}

qint64 turns_raw(qint64 unwrapped_turns)
{
    constexpr qint64 MOD = qint64(1) << TURNS_BITS;
    const qint64 low = unwrapped_turns & (MOD - 1);
    return low >= MOD / 2 ? low - MOD : low;
}

qint64 rows_lost_by_angle(qint64 step, const qint64 *neighbour_steps, int n)
{
    if (n < 2 || n > 8)
        return 0;
    qint64 v[8];
    std::copy(neighbour_steps, neighbour_steps + n, v);
    std::sort(v, v + n);
    const int mid = n / 2;
    const double s = n % 2 ? double(v[mid]) : (double(v[mid - 1]) + double(v[mid])) / 2;
    if (std::abs(s) < LOSS_MIN_STEP_COUNTS)
        return 0;
    const double spread = LOSS_STEADY_SPREAD * std::abs(s);
    if (double(v[0]) < s - spread || double(v[n - 1]) > s + spread)
        return 0;
    const double q = double(step) / s;
    const double k = std::round(q);
    if (k < 2 || std::abs(q - k) > LOSS_MULTIPLE_TOLERANCE)
        return 0;
    return qint64(k) - 1;
}

bool quiet_for_loss(qint64 step, qint64 lost, const qint64 *steps, int n)
{
    if (n < LOSS_NOISE_MIN_STEPS || lost < 1)
        return false;
    double sum = 0;
    for (int j = 0; j < n; ++j)
        sum += double(steps[j]);
    const double mean = sum / n;
    double sq = 0;
    for (int j = 0; j < n; ++j)
        sq += (double(steps[j]) - mean) * (double(steps[j]) - mean);
    const double s = std::abs(double(step)) / double(lost + 1);
    return sq / n <= LOSS_MAX_NOISE * LOSS_MAX_NOISE * s * s;
}

void StampPhase::reset()
{
    m_started = false;
    m_pending = false;
    m_window.clear();
}

double StampPhase::per_ms() const
{
    if (!m_started || m_last.t_ms <= m_first.t_ms)
        return 0;
    return double(m_last.index - m_first.index) / double(m_last.t_ms - m_first.t_ms);
}

void StampPhase::accept(const Event &e)
{
    m_last = e;
    m_window.push_back(e);
    const qint64 span = std::max<qint64>(2, (e.t_ms - m_first.t_ms) / 16);
    while (m_window.size() > LOSS_PHASE_EVENTS ||
           (m_window.size() > 1 && e.t_ms - m_window.front().t_ms > span))
        m_window.pop_front();
}

qint64 StampPhase::push(qint64 t_ms, qint64 index, double known_per_ms)
{
    if (!m_started) {
        m_started = true;
        m_first = m_last = {t_ms, index};
        m_window.assign(1, m_first);
        return 0;
    }
    // Over a short stretch its own rate is too rough to place a sample.
    const double rate =
        m_last.t_ms - m_first.t_ms >= LOSS_OWN_RATE_MS ? per_ms() : std::max(0.0, known_per_ms);
    if (rate <= 0) {
        m_pending = false;
        accept({t_ms, index});
        return 0;
    }
    // A change of stamp at sample index i places the stamp's start within the sample before
    // i: t·rate − i lies within one sample's width for every change without a loss.
    const Event &ref = m_window.front();
    auto phase = [&](const Event &e) {
        return double(e.t_ms - ref.t_ms) * rate - double(e.index - ref.index);
    };
    double lo = phase(ref), hi = lo;
    for (const Event &e : m_window) {
        lo = std::min(lo, phase(e));
        hi = std::max(hi, phase(e));
    }
    const Event now{t_ms, index};
    const double p = phase(now);
    if (m_pending) {
        // The change after a loss: the rows lost may have taken the first rows of the stamp
        // where it showed, so only this one tells how many.
        m_pending = false;
        const qint64 lost = std::llround(p - (lo + hi) / 2);
        if (lost >= 1) {
            // The held change is no stamp's first sample: it places nothing.
            accept({t_ms, index + lost});
            return lost;
        }
        accept(m_held);
        accept(now);
        return 0;
    }
    if (p - lo >= 1 + LOSS_PHASE_TOLERANCE) {
        m_pending = true;
        m_held = now;
        m_held_lost = std::max<qint64>(1, std::llround(p - (lo + hi) / 2));
        return 0;
    }
    if (hi - p >= 1 + LOSS_PHASE_TOLERANCE)
        m_window.clear(); // more samples than the stamps allow: the rate was off; compare afresh
    accept(now);
    return 0;
}

qint64 StampPhase::finish()
{
    const qint64 lost = m_pending ? m_held_lost : 0;
    m_pending = false;
    return lost;
}

void CaptureClock::push(qint64 row, qint64 t_ms, bool restart)
{
    if (!m_started || restart) {
        const double offset =
            m_started ? m_cur.offset_ms + covered_ms(m_cur.last_t - m_cur.first_t, m_cur.rows)
                      : 0.0;
        m_prev = m_cur;
        m_cur = Run{row, t_ms, t_ms, 0, offset};
        m_started = true;
    }
    m_cur.last_t = t_ms;
    ++m_cur.rows;
}

double CaptureClock::covered_s() const
{
    if (!m_started)
        return 0;
    return (m_cur.offset_ms + covered_ms(m_cur.last_t - m_cur.first_t, m_cur.rows)) / 1000.0;
}

} // namespace report
