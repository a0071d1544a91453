#pragma once

// How many digits a figure holds: the page and report.json print a figure to the place its
// uncertainty leaves, so that no digit is shown that the capture cannot back.

#include <QtGlobal>

namespace report
{

// Decimals to show for a figure of uncertainty `u` (k = 2): u to two significant digits when
// its first is 1 or 2, to one otherwise, the figure to the same place. 0 to 9 decimals; `u` of
// 0, below zero or not finite gives `fallback`.
int decimals_for(double u, int fallback);

// `value` rounded to `decimals` places, as the nearest double to that decimal.
double rounded(double value, int decimals);

// A phase in degrees within [0, 360), rounded to `decimals`: 359.999 to one decimal is 0.0.
double rounded_phase(double degrees, int decimals);

// Decimals of a sine's phase in degrees: the angle its amplitude's uncertainty subtends, to at
// most two decimals (one where the amplitude is 0).
int phase_decimals(double amplitude, double uncertainty);

// k = 2 uncertainties of the usual estimates over n samples of spread σ.
double sigma_uncertainty(double sigma, qint64 n);             // of σ itself
double mean_uncertainty(double sigma, double step, qint64 n); // of a mean of readings in steps
// Of the slope of a line fitted to n samples spread evenly over `span` (σ about the line).
double slope_uncertainty(double sigma, double span, qint64 n);
// Of the mean of readings in whole steps: a noise well below a step does not dither them, and
// their mean keeps the rounding's bias, up to half a step where every reading is the same.
double reading_mean_uncertainty(double sigma, double step, qint64 n);
// Of a peak-to-peak over n samples with a normal noise of σ: each extreme scatters by about
// 1.28σ / √(2 ln n) from capture to capture.
double range_uncertainty(double sigma, qint64 n);
// Of a speed from the angle's travel, `counts_per_row` over `rows` rows, each end known to the
// angle's noise σ (counts), at a rate known to the relative k = 2 uncertainty `u_rate`.
double travel_speed_uncertainty(double speed, double counts_per_row, double rows,
                                double sigma_counts, double u_rate);
// Relative k = 2 uncertainty of a rate counted over `samples` samples between whole
// milliseconds (each end within a sample); 1 (the rate unknown) with none counted.
double rate_relative_uncertainty(qint64 samples);

} // namespace report
