#pragma once

// A standstill's noise: σ and peak-to-peak about the position's linear trend (a creep too slow
// to turn is the drive's, not the encoder's noise), the trend itself, effective bits and the
// histogram of the positions about the trend.

#include "report/allan.h"
#include "report/counts.h"
#include "report/segments.h"

#include <vector>

namespace report
{

// The number of bins a standstill's histogram aims at, and the counts about the trend that are
// binned one by one (beyond, samples fall into the end bins).
inline constexpr int HISTOGRAM_BINS = 64;
inline constexpr qint64 HISTOGRAM_SPAN_COUNTS = 4096;

// Noise of a standstill, over the angle unwrapped with the turns, fed block by block.
class StandstillAccumulator
{
public:
    StandstillAccumulator();
    void reset();
    // A block's rows (glitches left out, in order of index) and their line, block_motion's.
    void add_block(Counts index, Counts position, const BlockMotion &m);
    qint64 count() const { return m_n; }
    // The trend so far, counts per row.
    double trend_per_row() const;
    // Fills the figures (rows and times are the caller's); the trend in counts/s at `rate_hz`.
    void result(Standstill &out, double rate_hz) const;

private:
    struct Point {
        double x = 0, p = 0; // relative to the first row's
    };

    qint64 m_n = 0;
    qint64 m_x0 = 0, m_p0 = 0;
    double m_mx = 0, m_mp = 0;              // means, relative to m_x0, m_p0
    double m_cxx = 0, m_cxp = 0, m_cpp = 0; // centred co-moments
    // The upper and lower hulls of the (index, position) points: the extremes of the residual
    // about any line lie on them, so the peak-to-peak about the final trend is exact.
    std::vector<Point> m_upper, m_lower;
    AllanAccumulator m_allan;
    // Residuals about the trend as known at each block (its own rows included), rounded.
    std::vector<qint64> m_fine;
    size_t m_lo = 0, m_hi = 0; // touched range of m_fine
};

// The figures of positions at consecutive sample indices, `rate_hz` rows a second.
Standstill standstill_figures(Counts position, double rate_hz = 1000);

// log2(2^20 / 6σ), held to the angle's 20 bits when the noise is below a count.
double effective_bits(double sigma_counts);

// A count's rounding alone spreads a reading by 1/√12 count. A standstill's σ below it is the
// resolution's, not a measure of the noise: its effective bits are then only known to be at
// least those of this σ (19.2), however many its own σ gives.
inline constexpr double ROUNDING_SIGMA_COUNTS = 0.28867513459481287;
bool noise_below_resolution(const Standstill &s);
double bits_at_least();

} // namespace report
