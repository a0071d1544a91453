/*
 * Turns raw speed counts into rpm and takes the median of raw counts. The read-only view is first
 * copied into a vector, since the median may reorder what it works on and the caller's column must
 * keep its order.
 */
#include "report/counts.h"

#include "device/line_protocol.h"

#include <algorithm>

namespace report
{

double rpm_of(qint64 speed_raw)
{
    return double(speed_raw) * RPM_STEP;
}

double median_in_place(std::vector<qint64> &v)
{
    if (v.empty())
        return 0;
    // Readings of a block lie close together: counted in a small table, their median needs no
    // reordering.
    constexpr qint64 COUNTED_RANGE = 1024;
    const auto [lo_it, hi_it] = std::minmax_element(v.begin(), v.end());
    const qint64 lo = *lo_it, range = *hi_it - lo + 1;
    // The range test also bounds the table's index: x - lo runs from 0 to range - 1.
    if (v.size() > 64 && range <= COUNTED_RANGE) {
        quint32 counts[COUNTED_RANGE] = {};
        for (const qint64 x : v)
            ++counts[x - lo];
        // The values at sorted positions (n-1)/2 and n/2.
        const size_t want_lo = (v.size() - 1) / 2, want_hi = v.size() / 2;
        // For 100 values the wanted positions are 49 and 50; for 101 both are 50, so the mean
        // below serves either parity.
        size_t seen = 0;
        qint64 at_lo = 0, at_hi = 0;
        bool have_lo = false;
        for (qint64 j = 0; j < range; ++j) {
            seen += counts[j];
            if (!have_lo && seen > want_lo) {
                at_lo = lo + j;
                have_lo = true;
            }
            if (seen > want_hi) {
                at_hi = lo + j;
                break;
            }
        }
        return (double(at_lo) + double(at_hi)) / 2;
    }
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + qint64(mid), v.end());
    const double upper = double(v[mid]);
    if (v.size() % 2)
        return upper;
    // After nth_element nothing before mid exceeds v[mid], so the largest there is the lower
    // middle.
    const double lower = double(*std::max_element(v.begin(), v.begin() + qint64(mid)));
    return (lower + upper) / 2;
}

double median(Counts values)
{
    std::vector<qint64> v(values.begin(), values.end());
    return median_in_place(v);
}

} // namespace report
