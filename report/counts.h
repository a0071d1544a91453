#pragma once

// Raw counts as the figures take them: read-only views of the columns, the speed reading in
// rpm, the angle unwrapped with the turns, medians.

#include "report/report_model.h"

#include <QtGlobal>

#include <cstddef>
#include <vector>

namespace report
{

// A read-only view of contiguous values: a vector, or part of one.
template <typename T> struct Span {
    const T *data = nullptr;
    size_t size = 0;

    Span() = default;
    Span(const T *d, size_t n) : data(d), size(n) {}
    Span(const std::vector<T> &v) : data(v.data()), size(v.size()) {} // NOLINT: a view of it
    const T &operator[](size_t i) const { return data[i]; }
    const T *begin() const { return data; }
    const T *end() const { return data + size; }
    bool empty() const { return size == 0; }
};
using Counts = Span<qint64>;

// Points of the thinned series drawn in pictures.
inline constexpr size_t ERROR_SERIES_POINTS = 2048;
inline constexpr size_t OVERVIEW_POINTS = 2000;

double rpm_of(qint64 speed_raw);

// The angle unwrapped with the turns, in counts.
inline qint64 unwrapped(qint64 angle_raw, qint64 turns)
{
    return turns * COUNTS_PER_TURN + angle_raw;
}

// The median of the values (the mean of the middle two for an even count); 0 for none.
double median(Counts values);
double median_in_place(std::vector<qint64> &values); // reorders them

} // namespace report
