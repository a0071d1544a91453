#pragma once

// A standstill's noise: σ, peak-to-peak, effective bits and the histogram of its positions.

#include "report/allan.h"
#include "report/counts.h"

#include <vector>

namespace report
{

// The number of bins a standstill's histogram aims at, and the counts around its first sample
// that are binned one by one (beyond, samples fall into the end bins).
inline constexpr int HISTOGRAM_BINS = 64;
inline constexpr qint64 HISTOGRAM_SPAN_COUNTS = 4096;

// Noise of a standstill, over the angle unwrapped with the turns.
class StandstillAccumulator
{
public:
    StandstillAccumulator();
    void reset();
    void add(qint64 position);
    qint64 count() const { return m_n; }
    // Fills the figures (rows and times are the caller's).
    void result(Standstill &out) const;

private:
    qint64 m_n = 0;
    qint64 m_ref = 0;
    double m_sum = 0, m_sum2 = 0;
    qint64 m_min = 0, m_max = 0;
    std::vector<qint64> m_fine; // one count per bin, HISTOGRAM_SPAN_COUNTS wide, around m_ref
    size_t m_lo = 0, m_hi = 0;  // touched range of m_fine
    AllanAccumulator m_allan;
};

Standstill standstill_figures(Counts position);

// log2(2^20 / 6σ), held to the angle's 20 bits when the noise is below a count.
double effective_bits(double sigma_counts);

} // namespace report
