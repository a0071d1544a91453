/*
 * Fits a straight line to each short block of angle rows, grows runs of blocks that keep one
 * speed, and reports the runs that qualify as segments; a separate accumulator thins the speed
 * into a min/max envelope. find_segments drives the first part: it cuts the rows into blocks,
 * leaves out the glitches, fills in each block's motion and only then hands it to
 * SegmentFinder::add, in row order. The finder holds the run's first and last blocks, a history
 * reaching about a turn back and the row rate of the current stretch. A run is judged when it
 * closes, so finish has to follow the last block.
 */
#include "report/segments.h"

#include "report/glitches.h"
#include "report/timebase.h"

#include "device/line_protocol.h"

#include <algorithm>
#include <cmath>

namespace report
{

// The first pass finds the means, the second the co-moments of what remains after the chord.
// Positions 100, 112, 120 at rows 0, 1, 2 give a chord of 10, remainders 0, 2, 0 and no
// correction: slope 10, position 110.67, residual 2.67. Without rows everything stays zero.
BlockMotion block_motion(Counts index, Counts position)
{
    BlockMotion m;
    const size_t n = std::min(index.size, position.size);
    m.samples = qint64(n);
    if (n == 0)
        return m;
    // About the chord from the first row to the last, so that a fast block's sums stay small.
    const qint64 x0 = index[0], p0 = position[0];
    const qint64 run = index[n - 1] - x0;
    const double chord = run > 0 ? double(position[n - 1] - p0) / double(run) : 0;
    double sx = 0, sd = 0;
    for (size_t i = 0; i < n; ++i) {
        const double dx = double(index[i] - x0);
        sx += dx;
        sd += double(position[i] - p0) - chord * dx;
    }
    const double mx = sx / double(n), md = sd / double(n);
    double sxx = 0, sxd = 0, sdd = 0;
    for (size_t i = 0; i < n; ++i) {
        const double dx = double(index[i] - x0);
        const double ex = dx - mx;
        const double ed = double(position[i] - p0) - chord * dx - md;
        sxx += ex * ex;
        sxd += ex * ed;
        sdd += ed * ed;
    }
    const double b = sxx > 0 ? sxd / sxx : 0;
    m.centre = double(x0) + mx;
    m.position = double(p0) + chord * mx + md;
    m.slope = chord + b;
    // The line uses up two degrees of freedom, so one or two rows report no residual. The max
    // stops rounding in a perfect fit from leaving a negative sum, which the square roots below
    // would turn into NaN.
    m.residual = n > 2 ? std::max(0.0, sdd - b * sxd) / double(n - 2) : 0;
    m.slope_err = sxx > 0 ? std::sqrt(m.residual / sxx) : 0;
    m.position_err = std::sqrt(m.residual / double(n));
    m.sxx = sxx;
    // The sums so far describe the remainder d; with p = chord * x + d these two lines put the
    // chord back, giving the co-moments of the positions themselves.
    m.sxp = sxd + chord * sxx;
    m.spp = sdd + 2 * chord * sxd + chord * chord * sxx;
    return m;
}

// The row that ends a block belongs to the next one: with a stamp each millisecond from 0, the row
// at 100 ms closes a block of 100 rows, 0 to 99. `closed` is written only when the result is true.
bool BlockCutter::push(qint64 row, qint64 t_ms, bool starts_stretch, Block &closed)
{
    bool ended = false;
    if (m_open && (starts_stretch || t_ms - m_cur.first_t_ms >= FILTER_BLOCK_MS)) {
        closed = m_cur;
        ended = true;
        m_open = false;
    }
    if (!m_open) {
        m_open = true;
        m_cur = Block{};
        m_cur.first_row = row;
        m_cur.first_t_ms = t_ms;
        m_cur.starts_stretch = starts_stretch;
    }
    m_cur.last_row = row;
    m_cur.last_t_ms = t_ms;
    ++m_cur.rows;
    return ended;
}

// No later row ends the last block, so the caller has to collect it here; a second call finds
// nothing open and returns false.
bool BlockCutter::finish(Block &closed)
{
    if (!m_open)
        return false;
    m_open = false;
    closed = m_cur;
    return true;
}

namespace
{

// A block of fewer rows than this has no slope worth judging (a stretch's last stamp).
constexpr qint64 MOTION_MIN_SAMPLES = 3;

// steady() divides by sxx, so a block has to pass this test before its slope is compared.
bool informative(const BlockMotion &m)
{
    return m.samples >= MOTION_MIN_SAMPLES && m.sxx > 0;
}

} // namespace

// The rate is taken over the stretch so far, not over the run. A slope of a thousandth of a turn
// per row at 1000 rows per second gives 60 rpm; with no time covered the result is 0.
double SegmentFinder::per_row_to_rpm(double slope) const
{
    const double ms = covered_ms(m_stretch_last_t - m_stretch_first_t, m_stretch_rows);
    const double rate = ms > 0 ? double(m_stretch_rows) * 1000.0 / ms : 0;
    return slope * rate * 60.0 / double(COUNTS_PER_TURN);
}

// The line between the centres of the first and last blocks. With a single block, or after add()
// has lent m_first the motion of the block that is now m_last, there is no distance to divide by
// and the block's own slope serves.
double SegmentFinder::run_slope() const
{
    const BlockMotion &a = m_first.motion, &b = m_last.motion;
    if (m_first.first_row == m_last.first_row || b.centre == a.centre)
        return a.slope;
    return (b.position - a.position) / (b.centre - a.centre);
}

double SegmentFinder::run_slope_err() const
{
    const BlockMotion &a = m_first.motion, &b = m_last.motion;
    if (m_first.first_row == m_last.first_row || b.centre == a.centre)
        return a.slope_err;
    return std::hypot(a.position_err, b.position_err) / std::abs(b.centre - a.centre);
}

// Relies on add() having trimmed m_turns, so that the front is the last block at least a turn back
// and the second lies after the target. With those at 100 and 300 counts and a target of 150, f is
// 0.25 and centre and slope are taken a quarter of the way along.
std::optional<SegmentFinder::Turn> SegmentFinder::turn_before(double position,
                                                              double direction) const
{
    if (m_turns.empty())
        return std::nullopt;
    const double target = position - direction * double(COUNTS_PER_TURN);
    const Turn &a = m_turns.front();
    if (direction * (a.position - target) > 0)
        return std::nullopt; // the run holds less than a turn
    if (m_turns.size() == 1)
        return a; // the block before lies a turn or more back
    const Turn &b = m_turns[1];
    const double span = b.position - a.position;
    const double f = span != 0 ? std::clamp((target - a.position) / span, 0.0, 1.0) : 0.0;
    Turn t;
    t.centre = a.centre + f * (b.centre - a.centre);
    t.position = target;
    t.slope = a.slope + f * (b.slope - a.slope);
    t.slope_err = std::max(a.slope_err, b.slope_err);
    t.position_err = std::max(a.position_err, b.position_err);
    return t;
}

// Up to three tests: the block's slope against the run's, against the slope a turn earlier, and
// the mean speed over that turn against the run's. In a noise-free run at 10 counts per row a
// block may have a slope of 7.5 to 12.5, but must be within 0.2 of the one a turn before. Blocks
// that cannot be judged count as steady.
bool SegmentFinder::steady(const BlockMotion &m) const
{
    if (!m_open || !informative(m) || !informative(m_first.motion))
        return true;
    const double v = run_slope();
    const double tol = std::abs(v);
    // The block's slope noise, from its rows or from the run's first block, whichever is the
    // larger: a short block's own residual says little.
    const double err = std::sqrt(std::max(m.residual, m_first.motion.residual) / m.sxx);
    if (std::abs(m.slope - v) >
        RIPPLE_TOLERANCE * tol + NOISE_SIGMAS * std::hypot(err, run_slope_err()))
        return false;
    const auto t = turn_before(m.position, v >= 0 ? 1.0 : -1.0);
    if (!t)
        return true;
    // A ripple locked to the turn comes back a turn later; a step or a drift does not.
    if (std::abs(m.slope - t->slope) >
        STEADY_TOLERANCE * tol + NOISE_SIGMAS * std::hypot(err, t->slope_err))
        return false;
    const double dt = m.centre - t->centre;
    if (dt <= 0)
        return true;
    // The mean over a whole turn cancels a ripple locked to the turn, which is why it can be held
    // to the tighter tolerance.
    const double turn_speed = (m.position - t->position) / dt;
    const double turn_err = std::hypot(m.position_err, t->position_err) / dt;
    return std::abs(turn_speed - v) <=
           STEADY_TOLERANCE * tol + NOISE_SIGMAS * std::hypot(turn_err, run_slope_err());
}

SegmentFinder::Step SegmentFinder::add(const Block &b)
{
    Step s;
    // The old run has to close before the stretch's counters restart, because close() converts its
    // slope to rpm with the rate of the stretch it belongs to.
    if (b.starts_stretch) {
        s.closed = close();
        m_stretch_rows = 0;
        m_stretch_first_t = b.first_t_ms;
    }
    m_stretch_rows += b.rows;
    m_stretch_last_t = b.last_t_ms;
    const Turn here{b.motion.centre, b.motion.position, b.motion.slope, b.motion.slope_err,
                    b.motion.position_err};
    // Only the fitted line is replaced: m_first keeps its rows and times, so the segment still
    // begins at the stretch's first row.
    if (m_open && !informative(m_first.motion) && informative(b.motion))
        m_first.motion = b.motion; // a stretch's first rows too few for a slope
    if (m_open) {
        const double v = run_slope();
        const double direction = v >= 0 ? 1.0 : -1.0;
        // The trimming comes before steady(), whose look a turn back reads just the first two
        // entries.
        const double target = b.motion.position - direction * double(COUNTS_PER_TURN);
        // Keep the run's blocks from the last one at least a turn back.
        while (m_turns.size() >= 2 && direction * (m_turns[1].position - target) <= 0)
            m_turns.pop_front();
        if (steady(b.motion)) {
            m_last = b;
            m_rows += b.rows;
            if (informative(b.motion)) {
                m_turns.push_back(here);
                if (m_turns.size() > TURN_HISTORY_BLOCKS)
                    m_turns.pop_front();
            }
            return s;
        }
        // The result can be empty although a run ended: close() returns only runs that qualify.
        // `began` tells the caller of the change in either case.
        s.closed = close();
    }
    s.began = true;
    m_open = true;
    m_first = m_last = b;
    m_rows = b.rows;
    m_turns.clear();
    if (informative(b.motion))
        m_turns.push_back(here);
    return s;
}

// A run needs SEGMENT_MIN_MS first, then either almost no speed or enough turns. At 60 rpm, 1.5 s
// makes 1.5 revolutions and no segment; at 90 rpm it makes 2.25 and is a constant speed.
std::optional<SegmentSpan> SegmentFinder::close()
{
    if (!m_open)
        return std::nullopt;
    m_open = false;
    SegmentSpan s;
    s.from_row = m_first.first_row;
    s.to_row = m_last.last_row;
    s.from_t_ms = m_first.first_t_ms;
    s.to_t_ms = m_last.last_t_ms;
    const double v = run_slope();
    s.rpm = per_row_to_rpm(v);
    const double ms = covered_ms(m_stretch_last_t - m_stretch_first_t, m_stretch_rows);
    s.rate_hz = ms > 0 ? double(m_stretch_rows) * 1000.0 / ms : 0;
    s.revolutions = std::abs(v) * double(s.to_row - s.from_row + 1) / double(COUNTS_PER_TURN);
    if (covered_ms(s.to_t_ms - s.from_t_ms, m_rows) >= double(SEGMENT_MIN_MS)) {
        if (std::abs(s.rpm) < MOTION_MIN_RPM)
            s.kind = SegmentKind::Standstill;
        else if (s.revolutions >= CONSTANT_MIN_REVOLUTIONS)
            s.kind = SegmentKind::ConstantSpeed;
    }
    if (s.kind != SegmentKind::None) {
        m_found = true;
        return s;
    }
    // Of the runs that fail, the longest by its stamps is kept; on a tie the earlier one stays.
    if (!m_longest_failed ||
        s.to_t_ms - s.from_t_ms > m_longest_failed->to_t_ms - m_longest_failed->from_t_ms)
        m_longest_failed = s;
    return std::nullopt;
}

std::optional<SegmentSpan> SegmentFinder::finish()
{
    return close();
}

// Speaks only of closed runs, so it is complete after finish(). A run with no known rate counts as
// 0 s and gets the first message.
QString SegmentFinder::no_segment_reason() const
{
    if (m_found || !m_longest_failed)
        return {};
    const SegmentSpan &s = *m_longest_failed;
    const double seconds = s.rate_hz > 0 ? double(s.to_row - s.from_row + 1) / s.rate_hz : 0;
    const QString where = QStringLiteral("rows %1 to %2").arg(s.from_row).arg(s.to_row);
    if (seconds * 1000 < double(SEGMENT_MIN_MS))
        return QStringLiteral(
                   "No segment: the position is at rest or turns steadily for %1 s at most "
                   "(%2), less than the %3 s a segment needs.")
            .arg(seconds, 0, 'f', 2)
            .arg(where)
            .arg(double(SEGMENT_MIN_MS) / 1000);
    return QStringLiteral("No segment: the longest steady run (%1) turns at %2 rpm for %3 s, "
                          "%4 revolutions: fewer than the %5 a constant speed needs, and "
                          "faster than the %6 rpm below which the position is at rest.")
        .arg(where)
        .arg(s.rpm, 0, 'g', 4)
        .arg(seconds, 0, 'f', 2)
        .arg(s.revolutions, 0, 'f', 2)
        .arg(CONSTANT_MIN_REVOLUTIONS)
        .arg(MOTION_MIN_RPM);
}

std::vector<SegmentSpan> find_segments(Counts t_ms, Counts angle, Counts turns, Counts speed)
{
    std::vector<SegmentSpan> out;
    const size_t n = std::min({t_ms.size, angle.size, turns.size, speed.size});
    // The stretches' first rows, and the blocks.
    std::vector<size_t> starts;
    std::vector<Block> blocks;
    StretchClock clock;
    BlockCutter cutter;
    for (size_t i = 0; i < n; ++i) {
        // The clock is asked first so that it sees row 0 too; the other order would skip the push
        // there.
        const bool starts_stretch = clock.push(t_ms[i]).has_value() || i == 0;
        if (starts_stretch)
            starts.push_back(i);
        Block b;
        if (cutter.push(qint64(i), t_ms[i], starts_stretch, b))
            blocks.push_back(b);
    }
    Block last;
    if (cutter.finish(last))
        blocks.push_back(last);
    // An end mark: stretch k is rows starts[k] up to starts[k + 1], and the search below stops at
    // the last stretch.
    starts.push_back(n);

    SegmentFinder finder;
    std::vector<qint64> index, position;
    size_t k = 0;
    for (Block &b : blocks) {
        while (starts[k + 1] <= size_t(b.first_row))
            ++k;
        const size_t s0 = starts[k], s1 = starts[k + 1];
        // The glitch search gets the whole stretch with the block's range inside it, so begin, end
        // and the bad rows count from s0, while the fitted index counts from the start of the
        // capture.
        const Counts a(angle.data + s0, s1 - s0), tr(turns.data + s0, s1 - s0),
            sp(speed.data + s0, s1 - s0);
        const size_t begin = size_t(b.first_row) - s0, end = size_t(b.last_row) + 1 - s0;
        const GlitchScan scan = find_glitches(a, tr, sp, begin, end);
        index.clear();
        position.clear();
        size_t bad = 0;
        for (size_t i = begin; i < end; ++i) {
            // One pass over both lists, which needs the bad rows in ascending order.
            if (bad < scan.bad_rows.size() && scan.bad_rows[bad] == i) {
                ++bad;
                continue;
            }
            index.push_back(qint64(s0 + i));
            position.push_back(unwrapped(a[i], tr[i]));
        }
        b.motion = block_motion(index, position);
        if (auto s = finder.add(b).closed)
            out.push_back(*s);
    }
    if (auto s = finder.finish())
        out.push_back(*s);
    return out;
}

// Each bucket takes m_per_bucket samples. When there are too many buckets, neighbours are merged
// and the capacity doubles, 64 to 128, so memory stays bounded and no extreme is lost.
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
            // The count is odd here, so the newest bucket has no partner; it moves down alone and
            // goes on filling to the doubled capacity.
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
