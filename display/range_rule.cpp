/*
 * Turns a y range into one centred on zero, or reports that nothing needs to change.
 */
#include "display/range_rule.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double SYMMETRY_TOLERANCE = 1e-6;
}

std::optional<AxisRange> symmetric_rpm_range(double y0, double y1, double half_min,
                                             double half_max)
{
    if (!std::isfinite(y0) || !std::isfinite(y1))
        return std::nullopt;
    double half = std::max({std::abs(y0), std::abs(y1), half_min});
    // With limits 50 and 1000, [-100, 300] gives 300, while [-2000, 10] is cut to 1000.
    half = std::max(half_min, std::min(half_max, half));
    if (std::abs(y0 + half) > SYMMETRY_TOLERANCE || std::abs(y1 - half) > SYMMETRY_TOLERANCE)
        return AxisRange{-half, half};
    return std::nullopt;
}
