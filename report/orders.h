#pragma once

// A constant-speed segment's orders of the revolution: the speed's and the angle error's,
// fitted with the drive's slow drift over whole revolutions.

#include "report/counts.h"

#include <vector>

namespace report
{

// A constant-speed segment's spectra and angle error are taken over at most this many whole
// revolutions from its start, held in at most this many rows.
inline constexpr int ANALYSED_REVOLUTIONS = 20;
inline constexpr size_t ANALYSED_ROWS_MAX = size_t(1) << 21;
// The slow drift a constant-speed segment's speed may hold within its band is taken out of the
// angle as a polynomial of sample time of this degree, fitted with the orders, and out of the
// speed as one of a degree less (its derivative). Degree 3 (a speed's line and curvature)
// still leaves hundreds of arcseconds of a slow swing's peak over a second; 5 leaves the
// angle's noise, while over two revolutions it still takes no order's amplitude.
inline constexpr int DRIFT_DEGREE = 5;

// Amplitudes (a sine's peak) of orders 1..MAX_ORDER of `values` against the angle, by a
// projection on each order; exact over whole revolutions sampled evenly in angle.
std::vector<OrderAmplitude> order_amplitudes(Span<double> values, Counts angle_raw);

// Rows from the first that make up whole revolutions: the longest prefix whose position stays
// within k turns of the first row's, for the largest whole k <= max_revolutions it completes.
struct WholeRevolutions {
    size_t rows = 0;
    int revolutions = 0;
};
WholeRevolutions whole_revolutions(Counts position, int max_revolutions);

// A constant-speed segment's rows as held for its figures: glitch rows left out.
struct SpeedRows {
    std::vector<qint64> index; // sample index in the stretch: the time base of the drift's fit
    std::vector<qint64> position;
    std::vector<qint64> angle;
    std::vector<qint64> speed;
    void clear();
};

// Spectra and angle error of such rows (over their whole revolutions); mean and σ of the speed
// over the same rows. The caller sets rows and times, and may replace mean and σ by figures
// of the whole segment.
ConstantSpeed constant_speed_figures(const SpeedRows &rows);

// Streams the speed's mean and σ over every row, and holds the first rows for the spectra.
class ConstantAccumulator
{
public:
    void reset();
    void add(qint64 index, qint64 position, qint64 angle, qint64 speed);
    qint64 count() const { return m_n; }
    double mean_rpm() const;
    ConstantSpeed result() const;

private:
    qint64 m_n = 0;
    qint64 m_ref = 0;
    double m_sum = 0, m_sum2 = 0;
    bool m_full = false;
    SpeedRows m_rows;
};

} // namespace report
