#include "report/noise.h"

#include <algorithm>
#include <cmath>

namespace report
{

StandstillAccumulator::StandstillAccumulator() : m_fine(size_t(2 * HISTOGRAM_SPAN_COUNTS + 1), 0) {}

void StandstillAccumulator::reset()
{
    if (m_n > 0)
        std::fill(m_fine.begin() + qint64(m_lo), m_fine.begin() + qint64(m_hi) + 1, 0);
    m_n = 0;
    m_sum = m_sum2 = 0;
    m_allan.reset();
}

void StandstillAccumulator::add(qint64 position)
{
    if (m_n == 0) {
        m_ref = m_min = m_max = position;
        m_lo = m_hi = size_t(HISTOGRAM_SPAN_COUNTS);
    }
    const qint64 d = position - m_ref;
    ++m_n;
    m_sum += double(d);
    m_sum2 += double(d) * double(d);
    m_min = std::min(m_min, position);
    m_max = std::max(m_max, position);
    const size_t bin = size_t(std::clamp<qint64>(d, -HISTOGRAM_SPAN_COUNTS, HISTOGRAM_SPAN_COUNTS) +
                              HISTOGRAM_SPAN_COUNTS);
    ++m_fine[bin];
    m_lo = std::min(m_lo, bin);
    m_hi = std::max(m_hi, bin);
    m_allan.add(position);
}

double effective_bits(double sigma_counts)
{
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
    const double var = std::max(0.0, m_sum2 / double(m_n) - mean_d * mean_d);
    out.sigma_counts = std::sqrt(var);
    out.pp_counts = double(m_max - m_min);
    out.sigma_arcsec = out.sigma_counts * ARCSEC_PER_COUNT;
    out.pp_arcsec = out.pp_counts * ARCSEC_PER_COUNT;
    out.effective_bits = effective_bits(out.sigma_counts);
    out.allan = m_allan.result();

    const qint64 values = m_max - m_min + 1;
    const qint64 width = std::max<qint64>(1, (values + HISTOGRAM_BINS - 1) / HISTOGRAM_BINS);
    const qint64 bins = (values + width - 1) / width;
    out.histogram.bin_width = double(width);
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

} // namespace report
