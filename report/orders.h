#pragma once

// A constant-speed segment's orders of the revolution: the speed's and the angle error's, each
// with its phase, uncertainty and detection threshold, fitted with the drive's slow drift over
// whole revolutions; and the warnings where the fit's premises fail.

#include "report/counts.h"

#include <vector>

namespace report
{

// A constant-speed segment's spectra and angle error are taken over at most this many whole
// revolutions from its start, held in at most this many rows: where the rows fill before the
// revolutions do (a slow segment), every other row is let go and the stride doubled.
inline constexpr int ANALYSED_REVOLUTIONS = 20;
inline constexpr size_t ANALYSED_ROWS_MAX = size_t(1) << 21;

// The slow drift a constant-speed segment's speed may hold within its band is taken out of the
// angle as a polynomial of sample time of this degree, fitted with the orders, and out of the
// speed as one of a degree less (its derivative). Degree 3 (a speed's line and curvature)
// still leaves hundreds of arcseconds of a slow swing's peak over a second; 5 leaves the
// angle's noise, while over two revolutions it still takes no order's amplitude.
inline constexpr int DRIFT_DEGREE = 5;

// The orders' sums are gathered on a grid of 2^ORDER_GRID_BITS bins of the angle a turn, each
// bin holding its rows' sums and their first two moments about the bin's centre: a sine of
// order 512 turns by 0.4 rad across a bin, which the moments follow to a few parts in 10^4.
inline constexpr int ORDER_GRID_BITS = 13;

// Noise alone lifts an order's amplitude above its threshold for at most this share of orders.
inline constexpr double ORDER_FALSE_ALARM = 1e-3;
// The uncertainties are expanded by this coverage factor.
inline constexpr double COVERAGE_K = 2;

// The drift's fit cannot follow the drive when the angle less drift and orders stays above
// both this many times the angle's noise and the noise plus this many arcseconds.
inline constexpr double DRIFT_RESIDUAL_FACTOR = 2;
inline constexpr double DRIFT_RESIDUAL_MIN_ARCSEC = 1;
// The speed reading disagrees with the angle's motion beyond this share of it, and beyond one
// count of the reading.
inline constexpr double SPEED_SCALE_TOLERANCE = 0.05;
// An angle-error order is likely the drive's when the speed reading's ripple at that order lies
// within this factor of the ripple the order implies
inline constexpr double DRIVE_RIPPLE_FACTOR = 2;
// and its phase a quarter period ahead of the angle's within this many degrees.
inline constexpr double DRIVE_RIPPLE_PHASE_DEG = 45;
// Both orders must stand this many times their uncertainty (k = 2) above zero.
inline constexpr double DRIVE_RIPPLE_MIN_SIGNIFICANCE = 3;
// The speed reading is in whole steps q (RPM_STEP). A ripple of amplitude A read through them
// keeps a rounding error locked to it, unless a noise dithers the steps: its harmonics reach
// (2q/π)·|J_k(2πA/q)|, an envelope of (2/π²)(q/A)^1.5 of A. That is a fifth of a step, the
// ripple's own size, near A = q, and still 7 % of A (beyond an order's few per cent of
// uncertainty) at A = 2q: below this many steps the ripple's orders and σ are the rounding's
// as much as the rotor's.
inline constexpr double SPEED_RIPPLE_MIN_STEPS = 2;
// A noise of σn shrinks that locked error by exp(−2π²σn²/q²). The reading's spread beside its
// detected orders holds the rounding's own q/√12 with the noise: it reaches half a step where
// σn ≥ 0.4q, and the locked error is then below 4 % of itself.
inline constexpr double SPEED_DITHER_MIN_STEPS = 0.5;
// The speed reading's 20-bit limits, in counts.
inline constexpr qint64 SPEED_RAW_MAX = (qint64(1) << 19) - 1;
inline constexpr qint64 SPEED_RAW_MIN = -(qint64(1) << 19);

// How the orders are fitted: least squares over every column (orders, drift, mean) with the
// sums the grid gives; or a projection on each order that takes the rows as evenly spread
// in angle (exact only then).
enum class OrderFit { LeastSquares, Projection };

// Orders 1..K of `values` against the angle (K as whole_orders allows), with their mean taken
// out; exact for samples of orders up to K whatever their spread.
std::vector<OrderAmplitude> order_amplitudes(Span<double> values, Counts angle_raw,
                                             OrderFit fit = OrderFit::LeastSquares);

// The highest order `rows` rows over `revolutions` revolutions resolve, held to MAX_ORDER: an
// order needs more than two rows a period, or it cannot be told from a lower one.
int resolved_orders(size_t rows, double revolutions);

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
    qint64 stride = 1; // sample indices between held rows, where none was left out
    void clear();
};

// Spectra and angle error of such rows (over their whole revolutions); mean and σ of the speed
// over the same rows. The caller sets rows and times, and may replace mean and σ by figures
// of the whole segment.
ConstantSpeed constant_speed_figures(const SpeedRows &rows, OrderFit fit = OrderFit::LeastSquares);

// The speed the angle's motion gives, once the rate is known.
double angle_rpm(double counts_per_row, double rate_hz);

// What a constant-speed segment's figures cannot be trusted for (its angle_rpm set); `where`
// names the segment for a person.
std::vector<Warning> constant_speed_warnings(const ConstantSpeed &c, const QString &where);

// Streams the speed's mean and σ over every row, and holds the rows of the first whole
// revolutions for the spectra, evenly thinned to fit ANALYSED_ROWS_MAX.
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
    qint64 m_saturated = 0;
    qint64 m_first_index = 0, m_first_position = 0, m_last_index = 0, m_last_position = 0;
    bool m_full = false;
    SpeedRows m_rows;
    void thin();
};

} // namespace report
