/*
 * Computes a capture's figures from its raw columns: the time base and its breaks, the glitches,
 * the segments, and the noise, speed and angle-error orders within them. StretchClock finds breaks
 * in time, BlockCutter groups rows into short blocks with a median speed, and SegmentFinder joins
 * blocks of like speed into segments. These classes and the accumulators take rows one at a time
 * and in order, and the cutter and the finder hold back their last part until finish. The
 * functions over whole columns drive the same classes or share their arithmetic. Positions are
 * angles unwrapped with the turns, in counts.
 */
#include "report/figures.h"

#include "device/line_protocol.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>

namespace report
{

namespace
{

constexpr double PI = 3.14159265358979323846;
constexpr qint64 HALF_TURN = COUNTS_PER_TURN / 2;
// A median absolute departure scaled to the σ of a normal spread.
constexpr double MAD_TO_SIGMA = 1.4826;
// Offset 0 is left out so that a row never weighs in the median it is judged by. The offsets are
// written out for three rows a side, so a change of GLITCH_NEIGHBOURS needs new ones here.
constexpr std::ptrdiff_t NEIGHBOURS[2 * GLITCH_NEIGHBOURS] = {-3, -2, -1, 1, 2, 3};

// Twice the median of up to six values: the sum of the middle two for an even count.
qint64 median_twice(qint64 *v, int n)
{
    if (n == 6) {
        // The two middle values of six by a sorting network on locals, free of branches.
        qint64 a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5];
        auto cs = [](qint64 &x, qint64 &y) {
            const qint64 lo = x < y ? x : y;
            y = x < y ? y : x;
            x = lo;
        };
        // Each exchange leaves the smaller value in its first argument. The order of the twelve is
        // what sorts, so none can be moved or dropped on its own.
        cs(a, f), cs(b, d), cs(c, e), cs(b, c), cs(d, e), cs(a, d);
        cs(c, f), cs(a, b), cs(c, d), cs(e, f), cs(b, c), cs(d, e);
        return c + d;
    }
    // Near the ends of a column there are fewer than six. {1, 2, 9} gives 4 and {1, 2, 3, 4} gives
    // 5: doubling keeps a median of 2.5 exact in integers. n must be at least 1.
    std::sort(v, v + n);
    return n % 2 ? 2 * v[n / 2] : v[n / 2 - 1] + v[n / 2];
}

// The angle's cosine and sine at each row, shared by the orders of every series.
struct Phases {
    std::vector<double> c, s;
};

// Only the first order's cosine and sine are computed here, the costly part; higher orders are
// reached from them by rotation. n must not exceed the length of the angle column.
Phases phases_of(Counts angle_raw, size_t n)
{
    Phases p;
    p.c.resize(n);
    p.s.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double th = 2 * PI * double(angle_raw[i]) / double(COUNTS_PER_TURN);
        p.c[i] = std::cos(th);
        p.s[i] = std::sin(th);
    }
    return p;
}

using Coefficients = std::vector<std::complex<double>>;

// Cosine and sine coefficients of orders 1..MAX_ORDER of S series, in one pass that turns the
// phase of each order once for all of them; row(i, x) gives each series' value at row i.
template <size_t S, typename Row>
std::array<Coefficients, S> order_coefficients(size_t n, const Phases &ph, Row row)
{
    // Slot k holds order k, so slot 0 is unused and stays 0. With no rows the coefficients are
    // returned as zeros, before the division by n.
    std::array<Coefficients, S> c;
    for (Coefficients &x : c)
        x.assign(MAX_ORDER + 1, {});
    n = std::min(n, ph.c.size());
    if (n == 0)
        return c;
    double re[S][MAX_ORDER + 1] = {}, im[S][MAX_ORDER + 1] = {};
    for (size_t i = 0; i < n; ++i) {
        double x[S];
        // Called exactly once for each row and in order. constant_speed_figures relies on this,
        // since its row function also gathers sums as it goes.
        row(i, x);
        const double c1 = ph.c[i], s1 = ph.s[i];
        double ck = c1, sk = s1;
        for (int k = 1; k <= MAX_ORDER; ++k) {
            for (size_t j = 0; j < S; ++j) {
                re[j][k] += x[j] * ck;
                im[j][k] += x[j] * sk;
            }
            // Turns the phase from k to k + 1 times the angle by the addition formulas. The new
            // cosine waits in cn because the sine's line still needs the old one.
            const double cn = ck * c1 - sk * s1;
            sk = sk * c1 + ck * s1;
            ck = cn;
        }
    }
    // A squared cosine averages 1/2 over whole turns, hence the factor 2/n: a series 3·cos(kθ)
    // sums to 3n/2 against cos(kθ) and comes out as 3.
    for (size_t j = 0; j < S; ++j)
        for (int k = 1; k <= MAX_ORDER; ++k)
            c[j][size_t(k)] = {2 * re[j][k] / double(n), 2 * im[j][k] / double(n)};
    return c;
}

// The amplitude is the length of the cosine and sine pair: 3 and 4 give 5. The other fields of
// OrderAmplitude keep their defaults.
std::vector<OrderAmplitude> amplitudes_of(const std::vector<std::complex<double>> &c)
{
    std::vector<OrderAmplitude> out;
    for (int k = 1; k <= MAX_ORDER; ++k)
        out.push_back({k, std::abs(c[size_t(k)])});
    return out;
}

// Evaluates the orders' sum at one angle, given by its cosine and sine, with the same rotation as
// order_coefficients. No constant term is added, so the result is about the series' mean.
double sum_of_orders(const std::vector<std::complex<double>> &c, double c1, double s1)
{
    double sum = 0, ck = c1, sk = s1;
    for (int k = 1; k <= MAX_ORDER; ++k) {
        sum += c[size_t(k)].real() * ck + c[size_t(k)].imag() * sk;
        const double cn = ck * c1 - sk * s1;
        sk = sk * c1 + ck * s1;
        ck = cn;
    }
    return sum;
}

// Legendre's polynomials of degrees 1..DRIFT_DEGREE at u in [-1, 1]: a drift's columns that
// stay apart numerically, where powers of u would nearly coincide.
void legendre(double u, double *p)
{
    double before = 1, last = u;
    // p[0] is degree 1: the constant is left out because the series and the polynomials are taken
    // less their means. The recurrence builds each degree from the two before it: at u = 0.5,
    // degree 2 is (3·0.5·0.5 - 1)/2 = -0.125. p needs DRIFT_DEGREE places.
    p[0] = u;
    for (int d = 2; d <= DRIFT_DEGREE; ++d) {
        const double next = (double(2 * d - 1) * u * last - double(d - 1) * before) / double(d);
        p[d - 1] = next;
        before = last;
        last = next;
    }
}

// A series less a drift (the first `degree` polynomials) and its orders, fitted together by
// least squares. Over a few revolutions a drift fitted alone would take part of each order
// (a sine is not orthogonal to a ramp); the orders being orthogonal to each other and to a
// constant over whole revolutions, the joint fit needs only sums: the drift's coefficients
// solve the normal equations of the polynomials with their orders taken out, and the
// series' orders are its own less the drift's.
struct DriftSums {
    double pp[DRIFT_DEGREE][DRIFT_DEGREE] = {}; // of the polynomials less their means
    std::array<Coefficients, DRIFT_DEGREE> coef;
    double n = 0;
};

// Coefficients of polynomials beyond the fitted degree stay 0, so a caller may sum over
// DRIFT_DEGREE whatever degree was asked for.
struct DriftFit {
    double beta[DRIFT_DEGREE] = {};
    Coefficients coef; // of the series less its drift
};

// py holds the series' sums against the polynomials and yc the series' orders, both of the series
// less its mean. A lower degree uses the leading part of the same sums, so one pass over the rows
// can serve fits of different degree.
DriftFit drift_and_orders(const DriftSums &d, int degree, const double *py, const Coefficients &yc)
{
    // The normal equations, solved by elimination with partial pivoting.
    double a[DRIFT_DEGREE][DRIFT_DEGREE + 1] = {};
    for (int i = 0; i < degree; ++i) {
        for (int j = 0; j < degree; ++j) {
            // Over whole revolutions the products of unlike orders cancel and those of like ones
            // leave n/2 times the products of their coefficients. Taking these off leaves the part
            // of the two polynomials that no order can account for, which is what the drift is
            // fitted to.
            double g = d.pp[i][j];
            for (int k = 1; k <= MAX_ORDER; ++k)
                g -= d.n / 2 *
                     (d.coef[size_t(i)][size_t(k)].real() * d.coef[size_t(j)][size_t(k)].real() +
                      d.coef[size_t(i)][size_t(k)].imag() * d.coef[size_t(j)][size_t(k)].imag());
            a[i][j] = g;
        }
        double r = py[i];
        for (int k = 1; k <= MAX_ORDER; ++k)
            r -= d.n / 2 *
                 (d.coef[size_t(i)][size_t(k)].real() * yc[size_t(k)].real() +
                  d.coef[size_t(i)][size_t(k)].imag() * yc[size_t(k)].imag());
        a[i][degree] = r;
    }
    // A pivot this small against the largest sum is a column the rows cannot tell apart from
    // the others (fewer rows than columns): its coefficient stays 0.
    double scale = 0;
    for (int i = 0; i < degree; ++i)
        scale = std::max(scale, std::abs(a[i][i]));
    // With a scale of 0 this is 0 too, and the tests against it still turn a zero pivot away, so
    // there is no division by zero.
    const double tiny = 1e-12 * scale;
    for (int c = 0; c < degree; ++c) {
        int piv = c;
        for (int r = c + 1; r < degree; ++r)
            if (std::abs(a[r][c]) > std::abs(a[piv][c]))
                piv = r;
        // The right-hand side is the last column of a, so it moves with its row.
        for (int k = 0; k <= degree; ++k)
            std::swap(a[c][k], a[piv][k]);
        if (std::abs(a[c][c]) <= tiny)
            continue;
        for (int r = c + 1; r < degree; ++r) {
            const double f = a[r][c] / a[c][c];
            for (int k = c; k <= degree; ++k)
                a[r][k] -= f * a[c][k];
        }
    }
    DriftFit out;
    // Solved from the last unknown back: row c needs the coefficients after it, which are known by
    // then.
    for (int c = degree - 1; c >= 0; --c) {
        double s = a[c][degree];
        for (int k = c + 1; k < degree; ++k)
            s -= a[c][k] * out.beta[k];
        out.beta[c] = std::abs(a[c][c]) > tiny ? s / a[c][c] : 0;
    }
    // Orders are linear in the series, so those of the series less its drift follow by
    // subtraction, without another pass over the rows.
    out.coef = yc;
    for (int j = 0; j < degree; ++j)
        for (int k = 1; k <= MAX_ORDER; ++k)
            out.coef[size_t(k)] -= out.beta[j] * d.coef[size_t(j)][size_t(k)];
    return out;
}

} // namespace

QString glitch_kind_name(GlitchKind kind)
{
    switch (kind) {
    case GlitchKind::Turns:
        return QStringLiteral("turns");
    case GlitchKind::Position:
        return QStringLiteral("position");
    case GlitchKind::Speed:
        break;
    }
    // Standing after the switch, this return gives a result on all paths, and the switch needs no
    // default that would hide a new kind from the compiler's warnings.
    return QStringLiteral("speed");
}

double rpm_of(qint64 speed_raw)
{
    return double(speed_raw) * RPM_STEP;
}

double median_in_place(std::vector<qint64> &v)
{
    if (v.empty())
        return 0;
    // Readings of a block lie close together: counted in a small table, their median needs no
    // reordering.
    constexpr qint64 COUNTED_RANGE = 1024;
    const auto [lo_it, hi_it] = std::minmax_element(v.begin(), v.end());
    const qint64 lo = *lo_it, range = *hi_it - lo + 1;
    // The table is indexed by the distance from the smallest value, so values far from zero fit as
    // long as they lie close together.
    if (v.size() > 64 && range <= COUNTED_RANGE) {
        quint32 counts[COUNTED_RANGE] = {};
        for (const qint64 x : v)
            ++counts[x - lo];
        // The values at sorted positions (n-1)/2 and n/2.
        const size_t want_lo = (v.size() - 1) / 2, want_hi = v.size() / 2;
        size_t seen = 0;
        qint64 at_lo = 0, at_hi = 0;
        bool have_lo = false;
        for (qint64 j = 0; j < range; ++j) {
            seen += counts[j];
            if (!have_lo && seen > want_lo) {
                at_lo = lo + j;
                have_lo = true;
            }
            if (seen > want_hi) {
                at_hi = lo + j;
                break;
            }
        }
        return (double(at_lo) + double(at_hi)) / 2;
    }
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + qint64(mid), v.end());
    const double upper = double(v[mid]);
    if (v.size() % 2)
        return upper;
    // For {7, 1, 5, 3} mid is 2, v[2] becomes 5 and the largest value before it is 3, so the
    // median is 4.
    const double lower = double(*std::max_element(v.begin(), v.begin() + qint64(mid)));
    return (lower + upper) / 2;
}

double median(Counts values)
{
    std::vector<qint64> v(values.begin(), values.end());
    return median_in_place(v);
}

// ---- time --------------------------------------------------------------------------------------

double covered_ms(qint64 span_ms, qint64 rows)
{
    // The last row's own interval counts as well: 101 rows over 1000 ms are 10 ms apart and cover
    // 1010 ms. The span plus 1 is the least, as a stamp stands for a whole millisecond; a single
    // row therefore covers 1 ms.
    const double span = double(span_ms);
    return std::max(span + 1, rows > 1 ? span * double(rows) / double(rows - 1) : 0.0);
}

bool is_gap(qint64 step_ms, double interval_ms)
{
    // Both limits must be exceeded. At high rates the interval is a fraction of a millisecond, and
    // the limit in intervals alone could take the coarseness of the stamps for a gap.
    return step_ms > GAP_MIN_MS && double(step_ms) > GAP_MIN_INTERVALS * interval_ms;
}

// Stamps 0, 0, 1, 1, 1, 2, 2, 3 change first at row 2 and last at row 7, so 5 rows fall in 2 ms:
// 2500 Hz.
double StretchClock::Stretch::rate_hz() const
{
    // Between the first and the last change of stamp lie whole milliseconds: the rows there
    // over their time, free of the partly sampled first and last stamps.
    if (first_change_i >= 0 && last_change_i > first_change_i && last_change_t > first_change_t)
        return double(last_change_i - first_change_i) * 1000.0 /
               double(last_change_t - first_change_t);
    if (n < 2)
        return 0;
    // Fewer than two usable changes: the span counts both its end stamps, so four rows on one
    // stamp give 4000 Hz.
    return double(n) * 1000.0 / double(span_ms() + 1);
}

double StretchClock::interval_ms() const
{
    // The open stretch sets the pace once it has two rows; until then the longest closed one
    // stands in. Two rows on the same stamp give an interval of 0, and then GAP_MIN_MS alone
    // decides on a gap.
    if (m_n >= 2 && m_cur.span_ms() >= 0)
        return double(m_cur.span_ms()) / double(m_n - 1);
    const Stretch &known = m_have_best ? m_best : m_cur;
    const double rate = known.rate_hz();
    // Nothing known yet: no step can be told from the pace.
    return rate > 0 ? 1000.0 / rate : 1e300;
}

// Keeps the longest stretch by time, and by rows where the times are equal. rate_hz compares the
// open stretch by the same rule, so the two must change together.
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
            // Time that goes back is a restart, with no lost time to state. Equal stamps are not,
            // as several rows may share a millisecond.
            brk = TimeBreak{TimeBreak::Restart, m_rows, t_ms, 0};
        } else {
            const double interval = interval_ms();
            if (is_gap(t_ms - prev, interval)) {
                // The last row came late in its stamp when others shared it; the next one
                // would have come an interval after it.
                const double last =
                    double(prev) + std::min(1.0, double(m_cur.last_stamp_rows - 1) * interval);
                // With an interval of 0.25 ms and four rows stamped 100, the last row is placed at
                // 100.75. If the next stamp is 150, the time lost is 150 - 100.75 - 0.25 = 49 ms.
                brk = TimeBreak{TimeBreak::Gap, m_rows, t_ms,
                                std::max(0.0, double(t_ms) - last - interval)};
            }
        }
    }
    if (m_rows == 0 || brk) {
        // The break was judged by the old stretch's pace, and close_stretch reads m_cur, so both
        // come before m_cur is replaced.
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
                // n has not yet counted this row, so it is the row's index within the stretch.
                m_cur.first_change_i = m_cur.n;
                m_cur.first_change_t = t_ms;
            }
            m_cur.last_change_i = m_cur.n;
            m_cur.last_change_t = t_ms;
            // Set to 0 and not 1, since the increment below counts this row.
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
    // The open stretch is compared without being closed, so the rate can be asked for at any time
    // and later rows still extend the stretch.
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

// ---- glitches ----------------------------------------------------------------------------------

qint64 expected_turns_step(qint64 angle_before, qint64 angle_after)
{
    // A change of more than half a turn between neighbouring rows is read as the angle wrapping.
    // Were a turn 1000 counts, 990 to 10 would be a change of -980 and expect +1 turn, and 10 to
    // 990 would expect -1. A change of exactly half a turn expects 0.
    const qint64 d = angle_after - angle_before;
    if (d < -HALF_TURN)
        return 1;
    if (d > HALF_TURN)
        return -1;
    return 0;
}

// Judges the rows from begin up to end, reading neighbours outside that range. The thresholds come
// first, from the spread over the range; then each row is flagged, and finally runs of flags are
// listed. bad_rows holds each flagged row in the range once, while listed holds one entry for each
// run of a kind.
GlitchScan find_glitches(Counts angle, Counts turns, Counts speed, size_t begin, size_t end)
{
    GlitchScan out;
    const size_t n = std::min({angle.size, turns.size, speed.size});
    end = std::min(end, n);
    if (begin >= end)
        return out;
    // Steps and flags from one before `begin`, so that a return across the boundary is known.
    const size_t lo = begin > 0 ? begin - 1 : 0;
    const size_t len = end - lo;
    auto turns_fault = [&](size_t i) {
        return i >= 1 && turns[i] - turns[i - 1] != expected_turns_step(angle[i - 1], angle[i]);
    };
    // Steps of the unwrapped angle over the rows judged and their neighbours: st[j] is the
    // step into row w0 + j.
    const size_t w0 = lo >= size_t(GLITCH_NEIGHBOURS) ? lo - size_t(GLITCH_NEIGHBOURS) : 0;
    const size_t w1 = std::min(n, end + size_t(GLITCH_NEIGHBOURS));
    std::vector<qint64> st(w1 - w0, 0);
    // Row 0 has no step into it. Its slot stays 0 and is kept out of the medians by passing 1 as
    // the first valid row for steps.
    for (size_t j = std::max<size_t>(w0, 1); j < w1; ++j)
        st[j - w0] = unwrapped(angle[j], turns[j]) - unwrapped(angle[j - 1], turns[j - 1]);
    auto step = [&](size_t i) { return st[i - w0]; };

    // Twice the departure of row i's value from the median of its neighbours' (valid from row
    // `first` on), kept as integers; NONE with fewer than two neighbours.
    constexpr qint64 NONE = std::numeric_limits<qint64>::min();
    constexpr std::ptrdiff_t G = GLITCH_NEIGHBOURS;
    auto departure = [&](auto value, size_t first, size_t i, qint64 &expected) {
        qint64 v[2 * GLITCH_NEIGHBOURS];
        int m = 0;
        for (const std::ptrdiff_t o : NEIGHBOURS) {
            const std::ptrdiff_t j = std::ptrdiff_t(i) + o;
            if (j >= std::ptrdiff_t(first) && j < std::ptrdiff_t(n))
                v[m++] = value(size_t(j));
        }
        if (i < first || m < 2)
            return NONE;
        // expected is twice the median, and is halved on listing. Neighbours 10, 10, 11, 11, 12,
        // 12 give 22; a value of 40 then departs by 80 - 22 = 58, which is 29 counts.
        expected = median_twice(v, m);
        return 2 * value(i) - expected;
    };
    auto speed_at = [&](size_t j) { return speed[j]; };

    // The spread of the departures over the judged rows (a sample of them, evenly spread),
    // robust to the glitches among them.
    auto threshold_twice = [&](auto value, size_t first, double floor_counts) {
        std::vector<qint64> a;
        // The stride grows with the range, so the median is taken over fewer than twice
        // GLITCH_SPREAD_SAMPLES rows however long the range is.
        const size_t stride = std::max<size_t>(1, (end - begin) / GLITCH_SPREAD_SAMPLES);
        a.reserve((end - begin) / stride + 1);
        qint64 expected = 0;
        for (size_t i = begin; i < end; i += stride) {
            const qint64 d = departure(value, first, i, expected);
            if (d != NONE)
                a.push_back(std::abs(d));
        }
        // The departures are doubled, hence the halving; the result is doubled again to compare
        // with them. A median of 10 here gives a sigma of 7.413 counts. Where the readings are
        // constant the spread is 0 and the floor takes over.
        const double sigma = MAD_TO_SIGMA * median_in_place(a) / 2;
        return 2 * std::max(floor_counts, GLITCH_SPREAD_FACTOR * sigma);
    };
    const double pthr = threshold_twice(step, 1, POSITION_GLITCH_MIN_COUNTS);
    const double sthr = threshold_twice(speed_at, 0, SPEED_GLITCH_MIN_COUNTS);

    // Whether row i departs by more than `thr`: most rows lie within their neighbours' range
    // widened by it, which needs no median.
    auto departs = [&](auto value, size_t first, size_t i, double thr, qint64 &expected) {
        const std::ptrdiff_t si = std::ptrdiff_t(i);
        if (si - G >= std::ptrdiff_t(first) && si + G < std::ptrdiff_t(n)) {
            qint64 lo6 = value(size_t(si + NEIGHBOURS[0])), hi6 = lo6;
            for (int o = 1; o < 2 * GLITCH_NEIGHBOURS; ++o) {
                const qint64 v = value(size_t(si + NEIGHBOURS[o]));
                lo6 = std::min(lo6, v);
                hi6 = std::max(hi6, v);
            }
            // The median lies between lo6 and hi6, so no departure can exceed the distance to the
            // farther of them. With neighbours from 10 to 12 and a value of 13, that bound is 26 -
            // 20 = 6, doubled. expected is left untouched here, as it is read for flagged rows
            // only.
            const qint64 x = 2 * value(i);
            if (double(std::max(x - 2 * lo6, 2 * hi6 - x)) <= thr)
                return false;
        }
        const qint64 d = departure(value, first, i, expected);
        return d != NONE && double(std::abs(d)) > thr;
    };

    std::vector<char> tflag(len, 0), pflag(len, 0), sflag(len, 0);
    std::vector<qint64> pexp(len, 0), sexp(len, 0);
    for (size_t i = lo; i < end; ++i) {
        const size_t k = i - lo;
        tflag[k] = turns_fault(i) ? 1 : 0;
        // A wrong turns count already upsets the step of the unwrapped angle, so the position is
        // not judged on that row; otherwise one fault would be listed under two kinds.
        pflag[k] = !tflag[k] && departs(step, 1, i, pthr, pexp[k]);
        sflag[k] = departs(speed_at, 0, i, sthr, sexp[k]);
    }
    for (size_t i = begin; i < end; ++i) {
        const size_t k = i - lo;
        const bool after = k > 0;
        // Lists a run by its first row. A single misplaced position makes a step out and a step
        // back, two flagged rows but one glitch. The flags from the row before begin keep a run
        // that started there from being listed again.
        if (tflag[k] && !(after && tflag[k - 1]))
            out.listed.push_back({i, GlitchKind::Turns, double(turns[i] - turns[i - 1]),
                                  double(expected_turns_step(angle[i - 1], angle[i]))});
        if (pflag[k] && !(after && pflag[k - 1]))
            out.listed.push_back({i, GlitchKind::Position, double(step(i)), pexp[k] / 2.0});
        if (sflag[k] && !(after && sflag[k - 1]))
            out.listed.push_back({i, GlitchKind::Speed, double(speed[i]), sexp[k] / 2.0});
        if (tflag[k] || pflag[k] || sflag[k])
            out.bad_rows.push_back(i);
    }
    return out;
}

// ---- segments ----------------------------------------------------------------------------------

SegmentKind block_kind(double median_rpm)
{
    // Takes the size of the speed, so turning backwards is motion too. The limit itself still
    // counts as standstill.
    return std::abs(median_rpm) <= STANDSTILL_RPM ? SegmentKind::Standstill
                                                  : SegmentKind::ConstantSpeed;
}

Block BlockCutter::close()
{
    // The median may end in half a count, so it is scaled as a double and not through rpm_of,
    // which takes whole counts.
    m_cur.median_rpm = median_in_place(m_speeds) * RPM_STEP;
    m_open = false;
    return m_cur;
}

// Returns the block this row has closed, if any; the row itself goes into the next one. A block
// thus holds rows less than FILTER_BLOCK_MS from its first and never crosses a break in time. The
// last block comes from finish.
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
        // A standstill needs no more than the same kind. At constant speed the mean is taken anew
        // with the block included, and the slowest and fastest blocks must both stay within the
        // tolerance of it. At 2 %, blocks of 100 and 101 rpm with equal rows allow 98.49 to
        // 102.51. Holding the extremes to the mean keeps a slow creep from stretching a segment on
        // and on.
        bool fits = true;
        if (kind == SegmentKind::ConstantSpeed) {
            const double mean = (m_sum + double(b.rows) * b.median_rpm) / double(m_rows + b.rows);
            const double tol = CONSTANT_TOLERANCE * std::abs(mean);
            fits = std::min(m_min, b.median_rpm) >= mean - tol &&
                   std::max(m_max, b.median_rpm) <= mean + tol;
        }
        // The state changes only once the block fits, so a refused block leaves the segment's end
        // as it was for close.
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
    // Must come before the new segment's state is set, as close reads the old first and last
    // blocks and the row count.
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
    // Cleared before the tests, so a segment that is too short is dropped and cannot be returned
    // by a later call.
    m_kind = SegmentKind::None;
    if (kind == SegmentKind::None)
        return std::nullopt;
    if (covered_ms(m_last.last_t_ms - m_first.first_t_ms, m_rows) < double(SEGMENT_MIN_MS))
        return std::nullopt;
    // Uses the distance between the first and last positions, in either direction. A standstill
    // has no such demand.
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
    // Columns of unequal length are read up to the shortest.
    const size_t n = std::min({t_ms.size, angle.size, turns.size, speed.size});
    for (size_t i = 0; i < n; ++i) {
        // The clock stands first in the condition so that it sees each row; after i == 0 it would
        // miss the first one.
        const bool starts = clock.push(t_ms[i]).has_value() || i == 0;
        take(cutter.push(qint64(i), t_ms[i], unwrapped(angle[i], turns[i]), speed[i], starts));
    }
    // The cutter's last block has to reach the finder before the finder is finished, or the final
    // segment would lose its end.
    take(cutter.finish());
    if (auto s = finder.finish())
        out.push_back(*s);
    return out;
}

// ---- figures -----------------------------------------------------------------------------------

StandstillAccumulator::StandstillAccumulator() : m_fine(size_t(2 * HISTOGRAM_SPAN_COUNTS + 1), 0) {}

void StandstillAccumulator::reset()
{
    // Clears just the stretch of fine bins in use, which makes reuse cheap. The reference and the
    // extremes are set anew by the next first row.
    if (m_n > 0)
        std::fill(m_fine.begin() + qint64(m_lo), m_fine.begin() + qint64(m_hi) + 1, 0);
    m_n = 0;
    m_sum = m_sum2 = 0;
}

void StandstillAccumulator::add(qint64 position)
{
    if (m_n == 0) {
        // Sums are kept of distances from the first position. These stay small even after many
        // turns, so their squares keep their precision.
        m_ref = m_min = m_max = position;
        m_lo = m_hi = size_t(HISTOGRAM_SPAN_COUNTS);
    }
    const qint64 d = position - m_ref;
    ++m_n;
    m_sum += double(d);
    m_sum2 += double(d) * double(d);
    m_min = std::min(m_min, position);
    m_max = std::max(m_max, position);
    // Distances beyond the span are counted in the outermost fine bin, while the sums and extremes
    // above take their true size.
    const size_t bin = size_t(std::clamp<qint64>(d, -HISTOGRAM_SPAN_COUNTS, HISTOGRAM_SPAN_COUNTS) +
                              HISTOGRAM_SPAN_COUNTS);
    ++m_fine[bin];
    m_lo = std::min(m_lo, bin);
    m_hi = std::max(m_hi, bin);
}

double effective_bits(double sigma_counts)
{
    // A noise band of six sigma within one count is given the top figure; this also keeps a sigma
    // of 0 out of the division. A sigma of 2 counts makes a band of 12.
    if (6 * sigma_counts <= 1)
        return 20;
    return std::log2(double(COUNTS_PER_TURN) / (6 * sigma_counts));
}

void StandstillAccumulator::result(Standstill &out) const
{
    out.samples = m_n;
    if (m_n == 0)
        return;
    const double mean_d = m_sum / double(m_n);
    // Rounding can leave a tiny negative variance where the positions barely move, and its root
    // would be NaN.
    const double var = std::max(0.0, m_sum2 / double(m_n) - mean_d * mean_d);
    out.sigma_counts = std::sqrt(var);
    out.pp_counts = double(m_max - m_min);
    out.sigma_arcsec = out.sigma_counts * ARCSEC_PER_COUNT;
    out.pp_arcsec = out.pp_counts * ARCSEC_PER_COUNT;
    out.effective_bits = effective_bits(out.sigma_counts);

    const qint64 values = m_max - m_min + 1;
    // The width is rounded up to whole counts, which keeps the number of bins within
    // HISTOGRAM_BINS. Were that 50, 120 possible values would give a width of 3 and 40 bins.
    const qint64 width = std::max<qint64>(1, (values + HISTOGRAM_BINS - 1) / HISTOGRAM_BINS);
    const qint64 bins = (values + width - 1) / width;
    out.histogram.bin_width = double(width);
    // Edges lie half a count off the whole values, so no position falls on one. Taking the mean
    // off centres the histogram on 0.
    out.histogram.first_edge = double(m_min - m_ref) - 0.5 - mean_d;
    out.histogram.bins.assign(size_t(bins), 0);
    for (size_t j = m_lo; j <= m_hi; ++j) {
        if (!m_fine[j])
            continue;
        const qint64 v = m_ref + qint64(j) - HISTOGRAM_SPAN_COUNTS;
        const qint64 b = std::clamp<qint64>((v - m_min) / width, 0, bins - 1);
        out.histogram.bins[size_t(b)] += m_fine[j];
    }
}

Standstill standstill_figures(Counts position)
{
    StandstillAccumulator acc;
    for (const qint64 p : position)
        acc.add(p);
    Standstill out;
    acc.result(out);
    return out;
}

std::vector<OrderAmplitude> order_amplitudes(Span<double> values, Counts angle_raw)
{
    const size_t n = std::min(values.size, angle_raw.size);
    double mean = 0;
    for (size_t i = 0; i < n; ++i)
        mean += values[i];
    // The divisor of at least 1 covers empty input. The mean is removed because over part of a
    // turn a constant would leak into the orders.
    mean /= double(std::max<size_t>(n, 1));
    return amplitudes_of(order_coefficients<1>(
        n, phases_of(angle_raw, n), [&](size_t i, double *x) { x[0] = values[i] - mean; })[0]);
}

WholeRevolutions whole_revolutions(Counts position, int max_revolutions)
{
    WholeRevolutions w;
    if (position.empty())
        return w;
    const qint64 p0 = position[0];
    for (size_t i = 0; i < position.size && w.revolutions < max_revolutions; ++i) {
        // Were a turn 1000 counts, positions 0, 400, 800, 1200, 1600, 2100 would complete the
        // first turn at row 3 and the second at row 5. The completing row belongs to the next
        // turn, so rows is 5. The inner loop covers a step that passes several turns at once.
        while (w.revolutions < max_revolutions &&
               std::abs(position[i] - p0) >= qint64(w.revolutions + 1) * COUNTS_PER_TURN) {
            ++w.revolutions;
            w.rows = i;
        }
    }
    return w;
}

void SpeedRows::clear()
{
    index.clear();
    position.clear();
    angle.clear();
    speed.clear();
}

// Works in passes: the means, then the sums and orders of the centred series, then the fits from
// those sums alone, and last the angle error row by row. Without a whole revolution the rows given
// are used in full, and just the speed and the error's peak-to-peak are filled in.
ConstantSpeed constant_speed_figures(const SpeedRows &rows)
{
    ConstantSpeed out;
    const WholeRevolutions w = whole_revolutions(rows.position, ANALYSED_REVOLUTIONS);
    const size_t n = w.revolutions > 0 ? w.rows : rows.position.size();
    out.revolutions = w.revolutions;
    out.samples = qint64(n);
    if (n == 0)
        return out;

    // Sample time scaled to [-1, 1] over the rows; the angle from the first row's; the speed.
    const double i0 = double(rows.index[0]);
    // Time comes from the row index, not the place in the vector, so it stays right where indices
    // skip. Indices 100 to 300 give a half of 100 and put 200 at 0. The least of 1 covers a single
    // row.
    const double half = std::max(1.0, double(rows.index[n - 1] - rows.index[0]) / 2);
    const auto poly = [&](size_t i, double *p) {
        legendre((double(rows.index[i]) - i0) / half - 1, p);
    };
    const auto angle_of = [&](size_t i) {
        return double(rows.position[i] - rows.position[0]) * ARCSEC_PER_COUNT;
    };
    double pm[DRIFT_DEGREE] = {}, ym = 0, rm = 0;
    for (size_t i = 0; i < n; ++i) {
        double p[DRIFT_DEGREE];
        poly(i, p);
        for (int j = 0; j < DRIFT_DEGREE; ++j)
            pm[j] += p[j];
        ym += angle_of(i);
        rm += rpm_of(rows.speed[i]);
    }
    for (double &m : pm)
        m /= double(n);
    ym /= double(n);
    rm /= double(n);

    // The orders of the polynomials, the angle and the speed, each less its mean, with the
    // polynomials' sums against each other and against the two series.
    constexpr size_t S = DRIFT_DEGREE + 2;
    DriftSums d;
    d.n = double(n);
    double py[DRIFT_DEGREE] = {}, pr[DRIFT_DEGREE] = {}, var = 0;
    const Counts angle(rows.angle.data(), n);
    const Phases ph = phases_of(angle, n);
    // Besides filling x, this gathers the sums the fits need, in the same pass. The polynomials
    // must be centred before they are multiplied, as the fit has no constant term.
    const auto coefs = order_coefficients<S>(n, ph, [&](size_t i, double *x) {
        poly(i, x);
        for (int j = 0; j < DRIFT_DEGREE; ++j)
            x[j] -= pm[j];
        const double y = angle_of(i) - ym, r = rpm_of(rows.speed[i]) - rm;
        x[DRIFT_DEGREE] = y;
        x[DRIFT_DEGREE + 1] = r;
        for (int j = 0; j < DRIFT_DEGREE; ++j) {
            for (int k = 0; k <= j; ++k)
                d.pp[j][k] += x[j] * x[k];
            py[j] += x[j] * y;
            pr[j] += x[j] * r;
        }
        var += r * r;
    });
    // The pass filled one half of the symmetric sums; the fit reads both.
    for (int j = 0; j < DRIFT_DEGREE; ++j) {
        for (int k = 0; k < j; ++k)
            d.pp[k][j] = d.pp[j][k];
        d.coef[size_t(j)] = coefs[size_t(j)];
    }
    out.rpm_mean = rm;
    out.rpm_sigma = std::sqrt(var / double(n));

    const DriftFit e = drift_and_orders(d, DRIFT_DEGREE, py, coefs[DRIFT_DEGREE]);
    // The angle less its mean and drift only. The orders stay in, being part of the error that is
    // reported.
    const auto error_at = [&](size_t i) {
        double p[DRIFT_DEGREE];
        poly(i, p);
        double v = angle_of(i) - ym;
        for (int j = 0; j < DRIFT_DEGREE; ++j)
            v -= e.beta[j] * (p[j] - pm[j]);
        return v;
    };
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (size_t i = 0; i < n; ++i) {
        const double v = error_at(i);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    out.angle_error_pp_arcsec = hi - lo;
    if (w.revolutions == 0)
        return out; // no whole revolution: no orders to speak of
    // Speed is the slope of the angle, so its drift is one degree lower.
    out.speed_orders =
        amplitudes_of(drift_and_orders(d, DRIFT_DEGREE - 1, pr, coefs[DRIFT_DEGREE + 1]).coef);
    const auto &coef = e.coef;
    out.angle_error_orders = amplitudes_of(coef);

    // Rounded up so that at most ERROR_SERIES_POINTS are kept: 5000 rows give a stride of 3 and
    // 1667 points.
    const size_t stride = std::max<size_t>(1, (n + ERROR_SERIES_POINTS - 1) / ERROR_SERIES_POINTS);
    for (size_t i = 0; i < n; i += stride) {
        out.error_angle_deg.push_back(double(rows.angle[i]) * 360.0 / double(COUNTS_PER_TURN));
        out.error_arcsec.push_back(error_at(i));
        out.error_fit_arcsec.push_back(sum_of_orders(coef, ph.c[i], ph.s[i]));
    }
    return out;
}

void ConstantAccumulator::reset()
{
    m_n = 0;
    m_sum = m_sum2 = 0;
    m_full = false;
    m_rows.clear();
}

void ConstantAccumulator::add(qint64 index, qint64 position, qint64 angle, qint64 speed)
{
    if (m_n == 0)
        m_ref = speed;
    ++m_n;
    const double d = double(speed - m_ref);
    m_sum += d;
    m_sum2 += d * d;
    // The speed sums above go on over the whole segment, while the stored rows stop at the limits
    // and bound the memory.
    if (m_full)
        return;
    m_rows.index.push_back(index);
    m_rows.position.push_back(position);
    m_rows.angle.push_back(angle);
    m_rows.speed.push_back(speed);
    // Tested after the row is stored: whole_revolutions needs the row that completes the last turn
    // in order to count it.
    if (m_rows.index.size() >= ANALYSED_ROWS_MAX ||
        std::abs(position - m_rows.position.front()) >=
            qint64(ANALYSED_REVOLUTIONS) * COUNTS_PER_TURN)
        m_full = true;
}

double ConstantAccumulator::mean_rpm() const
{
    return m_n > 0 ? rpm_of(m_ref) + m_sum / double(m_n) * RPM_STEP : 0;
}

ConstantSpeed ConstantAccumulator::result() const
{
    // Orders and angle error rest on the stored first rows; the speed's mean, its sigma and the
    // sample count are then replaced by those of the whole segment.
    ConstantSpeed out = constant_speed_figures(m_rows);
    if (m_n > 0) {
        const double mean_d = m_sum / double(m_n);
        out.rpm_mean = rpm_of(m_ref) + mean_d * RPM_STEP;
        out.rpm_sigma = std::sqrt(std::max(0.0, m_sum2 / double(m_n) - mean_d * mean_d)) * RPM_STEP;
        out.samples = m_n;
    }
    return out;
}

void OverviewAccumulator::add(double t_s, double rpm)
{
    // A new bucket starts with n at 0, since the lines below count the row that opened it.
    if (m_buckets.empty() || m_buckets.back().n >= m_per_bucket)
        m_buckets.push_back({t_s, rpm, rpm, 0});
    Bucket &b = m_buckets.back();
    b.lo = std::min(b.lo, rpm);
    b.hi = std::max(b.hi, rpm);
    ++b.n;
    // At 4001 buckets, neighbours are merged in pairs into 2001 and each may then hold twice the
    // rows, so memory stays bounded for a capture of any length. Keeping the lowest and highest
    // speed preserves short spikes. An odd last bucket is carried over alone and goes on filling.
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
