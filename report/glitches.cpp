#include "report/glitches.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace report
{

namespace
{

constexpr qint64 HALF_TURN = COUNTS_PER_TURN / 2;
// A median absolute departure scaled to the σ of a normal spread.
constexpr double MAD_TO_SIGMA = 1.4826;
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
        cs(a, f), cs(b, d), cs(c, e), cs(b, c), cs(d, e), cs(a, d);
        cs(c, f), cs(a, b), cs(c, d), cs(e, f), cs(b, c), cs(d, e);
        return c + d;
    }
    std::sort(v, v + n);
    return n % 2 ? 2 * v[n / 2] : v[n / 2 - 1] + v[n / 2];
}

// The value at offset 0 of the line through (off, v) that most pairs agree on: the median of
// the pairs' slopes, then the median of the intercepts (Theil and Sen), so that one wild
// neighbour moves it little.
double robust_line_at_zero(const std::ptrdiff_t *off, const qint64 *v, int m)
{
    double slopes[(2 * GLITCH_NEIGHBOURS) * (2 * GLITCH_NEIGHBOURS - 1) / 2] = {};
    int k = 0;
    for (int a = 0; a < m; ++a)
        for (int b = a + 1; b < m; ++b)
            slopes[k++] = double(v[b] - v[a]) / double(off[b] - off[a]);
    auto med = [](double *x, int c) {
        for (int a = 1; a < c; ++a) // at most fifteen values: an insertion sort
            for (int b = a; b > 0 && x[b - 1] > x[b]; --b)
                std::swap(x[b - 1], x[b]);
        return c % 2 ? x[c / 2] : (x[c / 2 - 1] + x[c / 2]) / 2;
    };
    const double slope = med(slopes, k);
    double at0[2 * GLITCH_NEIGHBOURS] = {};
    for (int a = 0; a < m; ++a)
        at0[a] = double(v[a]) - slope * double(off[a]);
    return med(at0, m);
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
    return QStringLiteral("speed");
}

qint64 expected_turns_step(qint64 angle_before, qint64 angle_after)
{
    const qint64 d = angle_after - angle_before;
    if (d < -HALF_TURN)
        return 1;
    if (d > HALF_TURN)
        return -1;
    return 0;
}

GlitchScan find_glitches(Counts angle, Counts turns, Counts speed, size_t begin, size_t end,
                         Counts lost)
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
    // step into row w0 + j. A row with neighbours on one side only reaches twice as far.
    constexpr size_t REACH = 2 * size_t(GLITCH_NEIGHBOURS);
    const size_t w0 = lo >= REACH ? lo - REACH : 0;
    const size_t w1 = std::min(n, end + REACH);
    std::vector<qint64> st(w1 - w0, 0);
    const bool have_lost = lost.size >= n;
    for (size_t j = std::max<size_t>(w0, 1); j < w1; ++j) {
        const qint64 d = unwrapped(angle[j], turns[j]) - unwrapped(angle[j - 1], turns[j - 1]);
        const qint64 samples = have_lost ? 1 + lost[j] : 1;
        st[j - w0] = samples > 1 ? std::llround(double(d) / double(samples)) : d;
    }
    auto step = [&](size_t i) { return st[i - w0]; };

    // Twice the departure of row i's value from the median of its neighbours' (valid from row
    // `first` on), kept as integers; NONE with fewer than two neighbours.
    constexpr qint64 NONE = std::numeric_limits<qint64>::min();
    constexpr std::ptrdiff_t G = GLITCH_NEIGHBOURS;
    auto departure = [&](auto value, size_t first, size_t i, qint64 &expected) {
        if (i < first)
            return NONE;
        const std::ptrdiff_t si = std::ptrdiff_t(i);
        const std::ptrdiff_t left = std::min<std::ptrdiff_t>(G, si - std::ptrdiff_t(first));
        const std::ptrdiff_t right = std::min<std::ptrdiff_t>(G, std::ptrdiff_t(n) - 1 - si);
        if (left != right) {
            // Neighbours on one side mostly: up to 2G of the nearest, on whichever side has them.
            std::ptrdiff_t off[2 * GLITCH_NEIGHBOURS];
            qint64 v[2 * GLITCH_NEIGHBOURS];
            int m = 0;
            for (std::ptrdiff_t o = 1; o <= 2 * G && m < 2 * G; ++o) {
                for (const std::ptrdiff_t j : {si - o, si + o})
                    if (m < 2 * G && j >= std::ptrdiff_t(first) && j < std::ptrdiff_t(n)) {
                        off[m] = j - si;
                        v[m++] = value(size_t(j));
                    }
            }
            if (m < 2)
                return NONE;
            expected = std::llround(2 * robust_line_at_zero(off, v, m));
            return 2 * value(i) - expected;
        }
        qint64 v[2 * GLITCH_NEIGHBOURS];
        int m = 0;
        for (const std::ptrdiff_t o : NEIGHBOURS) {
            const std::ptrdiff_t j = si + o;
            if (j >= std::ptrdiff_t(first) && j < std::ptrdiff_t(n))
                v[m++] = value(size_t(j));
        }
        if (m < 2)
            return NONE;
        expected = median_twice(v, m);
        return 2 * value(i) - expected;
    };
    auto speed_at = [&](size_t j) { return speed[j]; };

    // The spread of the departures over the judged rows (a sample of them, evenly spread),
    // robust to the glitches among them.
    auto threshold_twice = [&](auto value, size_t first, double floor_counts) {
        std::vector<qint64> a;
        const size_t stride = std::max<size_t>(1, (end - begin) / GLITCH_SPREAD_SAMPLES);
        a.reserve((end - begin) / stride + 1);
        qint64 expected = 0;
        for (size_t i = begin; i < end; i += stride) {
            const qint64 d = departure(value, first, i, expected);
            if (d != NONE)
                a.push_back(std::abs(d));
        }
        const double sigma = MAD_TO_SIGMA * median_in_place(a) / 2;
        return 2 * std::max(floor_counts, GLITCH_SPREAD_FACTOR * sigma);
    };
    const double pthr = threshold_twice(step, 1, POSITION_GLITCH_MIN_COUNTS);
    const double sthr = threshold_twice(speed_at, 0, SPEED_GLITCH_MIN_COUNTS);

    // The least and the largest of each run of G values from row r0 on, for the rows judged
    // and their neighbours: the range of a row's neighbours on both sides is then two runs'.
    const size_t r0 = lo >= size_t(G) ? lo - size_t(G) : 0;
    const size_t r1 = std::min(n, end + size_t(G)); // runs start below r1 - G + 1
    std::vector<qint64> run_lo, run_hi;
    auto runs_of = [&](auto value) {
        run_lo.assign(r1 > r0 + G - 1 ? r1 - r0 - (G - 1) : 0, 0);
        run_hi.assign(run_lo.size(), 0);
        for (size_t j = 0; j < run_lo.size(); ++j) {
            qint64 a = value(r0 + j), b = a;
            for (std::ptrdiff_t o = 1; o < G; ++o) {
                const qint64 v = value(r0 + j + size_t(o));
                a = std::min(a, v);
                b = std::max(b, v);
            }
            run_lo[j] = a;
            run_hi[j] = b;
        }
    };

    // Whether row i departs by more than `thr`: most rows lie within their neighbours' range
    // widened by it, which needs no median.
    auto departs = [&](auto value, size_t first, size_t i, double thr, qint64 &expected) {
        const std::ptrdiff_t si = std::ptrdiff_t(i);
        if (si - G >= std::ptrdiff_t(first) && si + G < std::ptrdiff_t(n)) {
            const size_t left = i - size_t(G) - r0, right = i + 1 - r0;
            const qint64 lo6 = std::min(run_lo[left], run_lo[right]);
            const qint64 hi6 = std::max(run_hi[left], run_hi[right]);
            const qint64 x = 2 * value(i);
            if (double(std::max(x - 2 * lo6, 2 * hi6 - x)) <= thr)
                return false;
        }
        const qint64 d = departure(value, first, i, expected);
        return d != NONE && double(std::abs(d)) > thr;
    };

    std::vector<char> tflag(len, 0), pflag(len, 0), sflag(len, 0);
    std::vector<qint64> pexp(len, 0), sexp(len, 0);
    runs_of(step);
    for (size_t i = lo; i < end; ++i) {
        const size_t k = i - lo;
        tflag[k] = turns_fault(i) ? 1 : 0;
        pflag[k] = !tflag[k] && departs(step, 1, i, pthr, pexp[k]);
    }
    runs_of(speed_at);
    for (size_t i = lo; i < end; ++i) {
        const size_t k = i - lo;
        sflag[k] = departs(speed_at, 0, i, sthr, sexp[k]);
    }
    // A step is judged at the row it comes into, so the stretch's first row, which no step
    // comes into, departs at the step out of it: where that step has no return after it, the
    // first row is the one that departs from all the rows after it, and is the glitch's row.
    auto first_row_departs = [&](const std::vector<char> &flag, size_t i) {
        return i == 1 && begin == 0 && i + 1 < end && !flag[i + 1 - lo];
    };
    bool first_row_bad = false;
    for (size_t i = begin; i < end; ++i) {
        const size_t k = i - lo;
        const bool after = k > 0;
        if (tflag[k] && !(after && tflag[k - 1])) {
            const bool first_row = first_row_departs(tflag, i);
            first_row_bad = first_row_bad || first_row;
            out.listed.push_back({first_row ? 0 : i, GlitchKind::Turns,
                                  double(turns[i] - turns[i - 1]),
                                  double(expected_turns_step(angle[i - 1], angle[i]))});
        }
        if (pflag[k] && !(after && pflag[k - 1])) {
            const bool first_row = first_row_departs(pflag, i);
            first_row_bad = first_row_bad || first_row;
            out.listed.push_back(
                {first_row ? 0 : i, GlitchKind::Position, double(step(i)), pexp[k] / 2.0});
        }
        if (sflag[k] && !(after && sflag[k - 1]))
            out.listed.push_back({i, GlitchKind::Speed, double(speed[i]), sexp[k] / 2.0});
        if (first_row_bad && i == 1 && (out.bad_rows.empty() || out.bad_rows.front() != 0))
            out.bad_rows.insert(out.bad_rows.begin(), 0);
        if (tflag[k] || pflag[k] || sflag[k])
            out.bad_rows.push_back(i);
    }
    return out;
}

} // namespace report
