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

// k = 2 uncertainties of the usual estimates over n samples of spread σ.
double sigma_uncertainty(double sigma, qint64 n);             // of σ itself
double mean_uncertainty(double sigma, double step, qint64 n); // of a mean of readings in steps
// Of the slope of a line fitted to n samples spread evenly over `span` (σ about the line).
double slope_uncertainty(double sigma, double span, qint64 n);

} // namespace report
