#include "report/precision.h"

#include <QString>

#include <algorithm>
#include <cmath>

namespace report
{

int decimals_for(double u, int fallback)
{
    if (!(u > 0) || !std::isfinite(u))
        return fallback;
    const int exponent = int(std::floor(std::log10(u)));
    const double lead = u / std::pow(10.0, exponent);
    const int digits = lead < 3 ? 2 : 1;
    return std::clamp(digits - 1 - exponent, 0, 9);
}

double rounded(double value, int decimals)
{
    if (!std::isfinite(value))
        return value;
    // Through the decimal text, so that the double read back prints as that decimal.
    return QString::number(value, 'f', std::clamp(decimals, 0, 17)).toDouble();
}

double rounded_phase(double degrees, int decimals)
{
    if (!std::isfinite(degrees))
        return degrees;
    double p = std::fmod(degrees, 360.0);
    if (p < 0)
        p += 360.0;
    p = rounded(p, decimals);
    if (p >= 360.0)
        p -= 360.0;
    return p == 0 ? 0.0 : p; // no "−0"
}

int phase_decimals(double amplitude, double uncertainty)
{
    const double u_deg =
        amplitude > 0 ? uncertainty / amplitude * 180.0 / 3.14159265358979323846 : 0;
    return std::min(decimals_for(u_deg, 1), 2);
}

double sigma_uncertainty(double sigma, qint64 n)
{
    if (n < 2)
        return 0;
    return 2 * sigma / std::sqrt(2.0 * double(n - 1));
}

double mean_uncertainty(double sigma, double step, qint64 n)
{
    if (n < 1)
        return 0;
    // A reading in whole steps holds at least a step's quantisation, σ = step/√12.
    return 2 * std::sqrt(sigma * sigma + step * step / 12) / std::sqrt(double(n));
}

double slope_uncertainty(double sigma, double span, qint64 n)
{
    if (n < 3 || !(span > 0))
        return 0;
    return 2 * sigma * std::sqrt(12.0) / (span * std::sqrt(double(n)));
}

double reading_mean_uncertainty(double sigma, double step, qint64 n)
{
    if (n < 1)
        return 0;
    // The rounding's bias falls off as exp(-2π²σ²/step²) with the noise σ before rounding.
    // Readings split between two counts spread by up to half a step with no noise beyond, so
    // only what their σ holds past that is taken for noise that dithers them.
    constexpr double TWO_PI_SQUARED = 19.739208802178716;
    const double noise2 = std::max(0.0, sigma * sigma - step * step / 4);
    const double bias =
        step > 0 ? step / 2 * std::exp(-TWO_PI_SQUARED * noise2 / (step * step)) : 0;
    return mean_uncertainty(sigma, step, n) + bias;
}

double range_uncertainty(double sigma, qint64 n)
{
    if (n < 3 || !(sigma > 0))
        return 0;
    // Gumbel's spread of a normal maximum, π/√6 over √(2 ln n) σ; two extremes, k = 2.
    const double extreme = 1.2825498301618641 * sigma / std::sqrt(2 * std::log(double(n)));
    return 2 * std::sqrt(2.0) * extreme;
}

double travel_speed_uncertainty(double speed, double counts_per_row, double rows,
                                double sigma_counts, double u_rate)
{
    const double travel = std::abs(counts_per_row) * rows;
    if (!(travel > 0))
        return 0;
    // The travel's ends each hold the angle's noise, and a count's rounding at least.
    const double sigma = std::max(sigma_counts, 1 / std::sqrt(12.0));
    const double u_travel = 2 * std::sqrt(2.0) * sigma / travel;
    return std::abs(speed) * std::sqrt(u_travel * u_travel + u_rate * u_rate);
}

double rate_relative_uncertainty(qint64 samples)
{
    return samples > 0 ? std::min(1.0, 2.0 / double(samples)) : 1.0;
}

} // namespace report
