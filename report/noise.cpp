/*
 * Computes the noise figures of an encoder at standstill from blocks of positions, without storing
 * the whole series. add_block folds a block into running moments, two convex hulls, an Allan
 * accumulator and a fine histogram. result derives the figures from these and changes nothing, so
 * more blocks may follow; reset has to come between two segments.
 */
#include "report/noise.h"

#include <algorithm>
#include <cmath>

namespace report
{

namespace
{

// Monotone chain: points come in order of x; `side` +1 keeps the upper hull, -1 the lower.
template <typename Point> inline void hull_push(std::vector<Point> &hull, Point q, double side)
{
    // For the upper hull with o (0,0), a (1,1) and q (2,0), cross is -2 and a stays; with a at
    // (1,-1) it is 2 and a is removed. Points on a straight line are removed too.
    while (hull.size() >= 2) {
        const Point &o = hull[hull.size() - 2];
        const Point &a = hull.back();
        const double cross = (a.x - o.x) * (q.p - o.p) - (a.p - o.p) * (q.x - o.x);
        if (side * cross < 0)
            break;
        hull.pop_back();
    }
    hull.push_back(q);
}

} // namespace

StandstillAccumulator::StandstillAccumulator() : m_fine(size_t(2 * HISTOGRAM_SPAN_COUNTS + 1), 0) {}

void StandstillAccumulator::reset()
{
    // Clears just the bins in use; m_lo and m_hi are set by the first block, hence the test.
    if (m_n > 0)
        std::fill(m_fine.begin() + qint64(m_lo), m_fine.begin() + qint64(m_hi) + 1, 0);
    m_n = 0;
    m_mx = m_mp = 0;
    m_cxx = m_cxp = m_cpp = 0;
    m_upper.clear();
    m_lower.clear();
    m_allan.reset();
}

double StandstillAccumulator::trend_per_row() const
{
    return m_cxx > 0 ? m_cxp / m_cxx : 0;
}

void StandstillAccumulator::add_block(Counts index, Counts position, const BlockMotion &m)
{
    const size_t n = std::min(index.size, position.size);
    if (n == 0)
        return;
    if (m_n == 0) {
        // Taking offsets from the first row keeps the sums small, so doubles lose less precision.
        m_x0 = index[0];
        m_p0 = position[0];
        m_lo = m_hi = size_t(HISTOGRAM_SPAN_COUNTS);
    }
    // The block's moments joined to the segment's (Chan's pairwise update).
    const double nb = double(n), na = double(m_n), nt = na + nb;
    // Three rows with mean 1 joined by one row at 5 give dx = 4 and w = 0.75: m_cxx grows by 12
    // and the mean moves to 2.
    const double dx = (m.centre - double(m_x0)) - m_mx;
    const double dp = (m.position - double(m_p0)) - m_mp;
    const double w = na * nb / nt;
    m_cxx += m.sxx + dx * dx * w;
    m_cxp += m.sxp + dx * dp * w;
    m_cpp += m.spp + dp * dp * w;
    m_mx += dx * nb / nt;
    m_mp += dp * nb / nt;
    m_n += qint64(n);

    const double b = trend_per_row();
    const double a = m_mp - b * m_mx;
    for (size_t i = 0; i < n; ++i) {
        const Point q{double(index[i] - m_x0), double(position[i] - m_p0)};
        hull_push(m_upper, q, 1.0);
        hull_push(m_lower, q, -1.0);
        m_allan.add(position[i]);
        // Rows are binned by their distance from the line fitted so far, this block included;
        // earlier rows are not binned again.
        const qint64 r = qint64(std::floor(q.p - a - b * q.x + 0.5));
        const size_t bin =
            size_t(std::clamp<qint64>(r, -HISTOGRAM_SPAN_COUNTS, HISTOGRAM_SPAN_COUNTS) +
                   HISTOGRAM_SPAN_COUNTS);
        ++m_fine[bin];
        m_lo = std::min(m_lo, bin);
        m_hi = std::max(m_hi, bin);
    }
}

double effective_bits(double sigma_counts)
{
    // At 6 sigma of one count the formula reaches 20 bits; the cap holds that value below it and
    // avoids dividing by 0.
    if (6 * sigma_counts <= 1)
        return 20;
    return std::log2(double(COUNTS_PER_TURN) / (6 * sigma_counts));
}

bool noise_below_resolution(const Standstill &s)
{
    return s.samples > 0 && s.sigma_counts < ROUNDING_SIGMA_COUNTS;
}

double bits_at_least()
{
    // Bits fall as sigma grows, so any sigma below the rounding level has at least this many.
    return effective_bits(ROUNDING_SIGMA_COUNTS);
}

void StandstillAccumulator::result(Standstill &out, double rate_hz) const
{
    out.samples = m_n;
    if (m_n == 0)
        return;
    const double b = trend_per_row();
    // Variance left after removing the trend; rounding can push it just below 0, which sqrt would
    // turn into NaN.
    const double var = std::max(0.0, (m_cpp - b * m_cxp) / double(m_n));
    out.sigma_counts = std::sqrt(var);
    double hi = -1e300, lo = 1e300;
    // The extremes of p - b * x lie on the hulls, so the final slope can be applied without the
    // other rows. The intercept cancels in hi - lo.
    for (const Point &q : m_upper)
        hi = std::max(hi, q.p - b * q.x);
    for (const Point &q : m_lower)
        lo = std::min(lo, q.p - b * q.x);
    out.pp_counts = std::max(0.0, hi - lo);
    out.sigma_arcsec = out.sigma_counts * ARCSEC_PER_COUNT;
    out.pp_arcsec = out.pp_counts * ARCSEC_PER_COUNT;
    out.effective_bits = effective_bits(out.sigma_counts);
    out.trend_counts_per_s = b * rate_hz;
    out.allan = m_allan.result();

    const qint64 first = qint64(m_lo) - HISTOGRAM_SPAN_COUNTS;
    const qint64 values = qint64(m_hi) - qint64(m_lo) + 1;
    // Rounding the width up to whole counts keeps the number of bins within HISTOGRAM_BINS.
    const qint64 width = std::max<qint64>(1, (values + HISTOGRAM_BINS - 1) / HISTOGRAM_BINS);
    const qint64 bins = (values + width - 1) / width;
    out.histogram.bin_width = double(width);
    // A rounded value r stands for r - 0.5 to r + 0.5, so the first edge lies half a count lower.
    out.histogram.first_edge = double(first) - 0.5;
    out.histogram.bins.assign(size_t(bins), 0);
    for (size_t j = m_lo; j <= m_hi; ++j)
        if (m_fine[j])
            out.histogram.bins[size_t((qint64(j) - qint64(m_lo)) / width)] += m_fine[j];
}

Standstill standstill_figures(Counts position, double rate_hz)
{
    std::vector<qint64> index(position.size);
    for (size_t i = 0; i < index.size(); ++i)
        index[i] = qint64(i);
    StandstillAccumulator acc;
    acc.add_block(index, position, block_motion(index, position));
    Standstill out;
    acc.result(out, rate_hz);
    return out;
}

} // namespace report
