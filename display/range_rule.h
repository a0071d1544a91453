#pragma once

// The speed plot keeps its y range symmetric about zero.

#include "display/plot_widget.h"

#include <optional>

// The symmetric range [-half, +half] that replaces [y0, y1], where half is the larger
// magnitude of the two ends clamped to [half_min, half_max]; nullopt when [y0, y1] already
// is that range (within 1e-6) or an end is not a number.
std::optional<AxisRange> symmetric_rpm_range(double y0, double y1, double half_min,
                                             double half_max);
