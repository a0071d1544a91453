/*
 * Condenses a report into the few figures a reader sees first, and works out how closely a
 * constant speed's figures are known. Sample counts decide which standstill and which
 * constant-speed segment speak for the capture; the warnings filed under that constant speed's
 * name are then sorted by what they affect. The headline points into the Report it was given, so
 * that report must outlive it with its segment lists unchanged.
 */
#include "report/summary.h"

#include "device/line_protocol.h"
#include "report/precision.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace report
{

namespace
{

// Null when no order is detected; of two equal amplitudes the earlier order stays.
const OrderAmplitude *largest_detected(const std::vector<OrderAmplitude> &orders)
{
    const OrderAmplitude *best = nullptr;
    for (const OrderAmplitude &o : orders)
        if (o.detected && (!best || o.amplitude > best->amplitude))
            best = &o;
    return best;
}

// An index, not a pointer, because the caller also derives the 1-based segment number from it; -1
// for an empty list.
template <typename Segment> int most_samples(const std::vector<Segment> &list)
{
    int best = -1;
    for (size_t i = 0; i < list.size(); ++i)
        if (best < 0 || list[i].samples > list[size_t(best)].samples)
            best = int(i);
    return best;
}

} // namespace

Headline headline_of(const Report &r)
{
    Headline h;
    if (const int i = most_samples(r.standstill); i >= 0) {
        h.noise = &r.standstill[size_t(i)];
        h.noise_number = i + 1;
    }
    if (const int i = most_samples(r.constant_speed); i >= 0) {
        h.speed = &r.constant_speed[size_t(i)];
        h.speed_number = i + 1;
        h.error_order = largest_detected(h.speed->angle_error_orders);
        h.speed_order = largest_detected(h.speed->speed_orders);
        // Warnings carry their segment as text, so this name must equal their `where` to the
        // letter or they are passed over.
        const QString name = constant_speed_name(h.speed_number);
        for (const Warning &w : r.warnings) {
            if (w.where != name)
                continue;
            // A code named in neither test falls through to the caveats, so a new kind of warning
            // is kept.
            if (w.code == QLatin1String("drift_not_followed") ||
                w.code == QLatin1String("too_few_revolutions"))
                h.accuracy_untrusted << w.code;
            else if (w.code == QLatin1String("speed_saturated") ||
                     w.code == QLatin1String("speed_scale") ||
                     w.code == QLatin1String("speed_quantised"))
                h.ripple_untrusted << w.code;
            else
                h.accuracy_caveats << w.code;
        }
    }
    // A list may hold fewer entries than were counted: 500 counted with 100 listed gives 500.
    h.glitches = std::max(r.glitch_count, qint64(r.glitches.size()));
    h.restarts = std::max(r.restart_count, qint64(r.restarts.size()));
    h.gaps = std::max(r.gap_count, qint64(r.gaps.size()));
    h.malformed = std::max(r.malformed_count, qint64(r.malformed.size()));
    h.warnings = qint64(r.warnings.size());
    return h;
}

QString standstill_name(int number)
{
    return QStringLiteral("standstill %1").arg(number);
}

QString constant_speed_name(int number)
{
    return QStringLiteral("constant speed %1").arg(number);
}

double angle_rpm_uncertainty(const Report &r, const ConstantSpeed &c)
{
    // The noise is divided into counts to match the travel, which is in counts per row.
    return travel_speed_uncertainty(c.angle_rpm, c.angle_counts_per_row, double(c.samples),
                                    c.noise_arcsec / ARCSEC_PER_COUNT,
                                    rate_relative_uncertainty(r.rate_samples));
}

double reading_rpm_uncertainty(const ConstantSpeed &c)
{
    return reading_mean_uncertainty(c.rpm_sigma, RPM_STEP, c.samples);
}

double measured_pp_uncertainty(const ConstantSpeed &c)
{
    // Over the rows the angle error is taken from, at least a count's rounding of noise.
    const qint64 rows =
        std::accumulate(c.error_curve.samples.begin(), c.error_curve.samples.end(), qint64(0));
    // The floor is 1/√12, about 0.29 of a count: the standard deviation of a uniform rounding
    // error. An empty error curve sums to 0 rows, and the segment's sample count stands in.
    return range_uncertainty(std::max(c.noise_arcsec, ARCSEC_PER_COUNT / std::sqrt(12.0)),
                             rows > 0 ? rows : c.samples);
}

double systematic_pp_uncertainty(const ConstantSpeed &c)
{
    // Root of the summed squares: uncertainties of 0.3 and 0.4 give 0.5, and no detected order
    // gives 0.
    double sum2 = 0;
    for (const OrderAmplitude &o : c.angle_error_orders)
        if (o.detected)
            sum2 += o.uncertainty * o.uncertainty;
    return std::sqrt(sum2);
}

} // namespace report
