/*
 * Picks one standstill and one constant-speed segment from each of two captures, sets their
 * figures and angle-error orders side by side, and turns the result into JSON. compare_reports
 * chooses the segments first and keeps their indices; a missing segment leaves its figures empty
 * instead of zero, and the uncertainties are added afterwards by key. comparison_json takes its
 * numbers from the Comparison and just the sources and verdicts from the reports, so it needs the
 * same two reports in the same order.
 */
#include "report/compare.h"

#include "report/correction.h"
#include "report/precision.h"
#include "report/summary.h"
#include "report/verdict.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <set>

namespace report
{

namespace
{

// The strict comparison keeps the first of equals: samples of 100, 250 and 250 give index 1. An
// empty vector gives -1.
template <typename T> int longest(const std::vector<T> &segments)
{
    int best = -1;
    for (size_t i = 0; i < segments.size(); ++i)
        if (best < 0 || segments[i].samples > segments[size_t(best)].samples)
            best = int(i);
    return best;
}

// The pointer leads into the report's own vector, so the report must outlive it. Only a negative
// index is tested: i has to come from the same report.
const Standstill *standstill_at(const Report &r, int i)
{
    return i >= 0 ? &r.standstill[size_t(i)] : nullptr;
}

const ConstantSpeed *constant_at(const Report &r, int i)
{
    return i >= 0 ? &r.constant_speed[size_t(i)] : nullptr;
}

// The largest speed order above its threshold, a sine's peak; none when all are below it (an
// undetected order's amplitude is the noise's, and its change from capture to capture too).
std::optional<double> speed_ripple(const ConstantSpeed *c)
{
    if (!c)
        return std::nullopt;
    std::optional<double> top;
    // Starting from 0 lets the first detected order set the result. Detected peaks of 0.4 and 1.2
    // beside an undetected 3.0 give 1.2.
    for (const OrderAmplitude &o : c->speed_orders)
        if (o.detected)
            top = std::max(top.value_or(0), o.amplitude);
    return top;
}

// The rotor's speed from the angle's travel, not the reading's mean in its whole counts.
std::optional<double> rotor_rpm(const ConstantSpeed *c)
{
    if (!c)
        return std::nullopt;
    // An angle_rpm of exactly 0 counts as not available, and the reading's mean stands in.
    return c->angle_rpm != 0 ? c->angle_rpm : c->rpm_mean;
}

std::optional<double> systematic(const ConstantSpeed *c)
{
    // Without this test a segment with no orders could show 0, as systematic_pp gives for an empty
    // sum, and look like a perfect encoder.
    if (!c || c->angle_error_orders.empty())
        return std::nullopt;
    return systematic_pp(*c);
}

QJsonValue optional_number(const std::optional<double> &v, int decimals)
{
    // JSON has no NaN or infinity, and systematic_pp can return NaN, so these are written as null,
    // as a missing value is.
    return v && std::isfinite(*v) ? QJsonValue(rounded(*v, decimals)) : QJsonValue();
}

int amplitude_decimals(const OrderAmplitude &o)
{
    return decimals_for(o.uncertainty, 3);
}

QJsonObject order_json(const OrderAmplitude &o)
{
    return QJsonObject{{QStringLiteral("arcsec"), rounded(o.amplitude, amplitude_decimals(o))},
                       {QStringLiteral("phase_deg"),
                        rounded_phase(o.phase_deg, phase_decimals(o.amplitude, o.uncertainty))},
                       {QStringLiteral("detected"), o.detected}};
}

// Without an uncertainty (a count) a figure is whole; with one, to the place it leaves.
int figure_decimals(double u, const FigureChange &f)
{
    // A figure that has a unit but no uncertainty keeps three places.
    return u > 0 ? decimals_for(u, 3) : (f.unit.isEmpty() ? 0 : 3);
}

double still_sigma_u(const Standstill *s)
{
    return s ? sigma_uncertainty(s->sigma_counts, s->samples) : 0;
}

// Effective bits fall with log2 of sigma, so an uncertainty u in sigma becomes u / (sigma · ln 2)
// bits. With sigma 2 and u 0.1 that is about 0.07 bits. A sigma of 0 would divide by zero and
// gives 0 instead.
double still_bits_u(const Standstill *s)
{
    return s && s->sigma_counts > 0 ? still_sigma_u(s) / (s->sigma_counts * std::log(2.0)) : 0;
}

// Must choose the same order as speed_ripple, or the figure would carry another order's
// uncertainty.
double ripple_u(const ConstantSpeed *c)
{
    const OrderAmplitude *top = nullptr;
    if (c)
        for (const OrderAmplitude &o : c->speed_orders)
            if (o.detected && (!top || o.amplitude > top->amplitude))
                top = &o;
    return top ? top->uncertainty : 0;
}

} // namespace

double OrderChange::phase_change_deg() const
{
    // The remainder takes the short way round: from 170° to -170° is -340°, which becomes +20°. It
    // can also return exactly -180, which the next step turns into +180 so that half a turn has
    // one sign.
    double d = std::remainder(after.phase_deg - before.phase_deg, 360.0);
    if (d <= -180)
        d += 360;
    return d;
}

int principal_standstill(const Report &r)
{
    return longest(r.standstill);
}

// A segment with orders wins over a longer one without: 800 samples with orders beat 5000 with
// none. Only when no segment has orders does the plain longest count, which still gives a speed to
// compare.
int principal_constant(const Report &r)
{
    int best = -1;
    for (size_t i = 0; i < r.constant_speed.size(); ++i) {
        const ConstantSpeed &c = r.constant_speed[i];
        if (c.angle_error_orders.empty())
            continue;
        if (best < 0 || c.samples > r.constant_speed[size_t(best)].samples)
            best = int(i);
    }
    return best >= 0 ? best : longest(r.constant_speed);
}

Comparison compare_reports(const Report &before, const Report &after)
{
    Comparison c;
    c.before_standstill = principal_standstill(before);
    c.after_standstill = principal_standstill(after);
    c.before_constant = principal_constant(before);
    c.after_constant = principal_constant(after);
    const Standstill *sb = standstill_at(before, c.before_standstill);
    const Standstill *sa = standstill_at(after, c.after_standstill);
    const ConstantSpeed *cb = constant_at(before, c.before_constant);
    const ConstantSpeed *ca = constant_at(after, c.after_constant);
    auto of_still = [](const Standstill *s, double Standstill::*field) -> std::optional<double> {
        return s ? std::optional<double>(s->*field) : std::nullopt;
    };
    auto of_constant = [](const ConstantSpeed *s,
                          double ConstantSpeed::*field) -> std::optional<double> {
        return s ? std::optional<double>(s->*field) : std::nullopt;
    };
    // The page's table and the JSON list the figures in this order. Glitches and gaps belong to
    // the whole capture, so they have values even when no segment was found.
    c.figures = {
        {QStringLiteral("Noise \u03c3"), QStringLiteral("noise_sigma_counts"),
         QStringLiteral("counts"), of_still(sb, &Standstill::sigma_counts),
         of_still(sa, &Standstill::sigma_counts)},
        {QStringLiteral("Effective bits"), QStringLiteral("effective_bits"), QStringLiteral("bits"),
         of_still(sb, &Standstill::effective_bits), of_still(sa, &Standstill::effective_bits)},
        {QStringLiteral("Systematic accuracy"), QStringLiteral("systematic_pp_arcsec"),
         QStringLiteral("\u2033"), systematic(cb), systematic(ca)},
        {QStringLiteral("Angle error, measured"), QStringLiteral("angle_error_pp_arcsec"),
         QStringLiteral("\u2033"), of_constant(cb, &ConstantSpeed::angle_error_pp_arcsec),
         of_constant(ca, &ConstantSpeed::angle_error_pp_arcsec)},
        {QStringLiteral("Mean speed, from the angle"), QStringLiteral("rpm_from_angle"),
         QStringLiteral("rpm"), rotor_rpm(cb), rotor_rpm(ca)},
        {QStringLiteral("Speed ripple, largest order"), QStringLiteral("speed_ripple_rpm"),
         QStringLiteral("rpm"), speed_ripple(cb), speed_ripple(ca)},
        {QStringLiteral("Glitches"), QStringLiteral("glitches"), QString(),
         double(before.glitch_count), double(after.glitch_count)},
        {QStringLiteral("Gaps"), QStringLiteral("gaps"), QString(), double(before.gap_count),
         double(after.gap_count)},
    };
    // A key that matches no entry changes nothing, so the keys below must be spelt as in the list
    // above. The two counts are not set and keep an uncertainty of 0, which makes figure_decimals
    // write them whole.
    const auto of = [&c](const char *key, double u_before, double u_after) {
        for (FigureChange &f : c.figures)
            if (f.key == QLatin1String(key)) {
                f.u_before = u_before;
                f.u_after = u_after;
            }
    };
    of("noise_sigma_counts", still_sigma_u(sb), still_sigma_u(sa));
    of("effective_bits", still_bits_u(sb), still_bits_u(sa));
    of("systematic_pp_arcsec", cb ? systematic_pp_uncertainty(*cb) : 0,
       ca ? systematic_pp_uncertainty(*ca) : 0);
    of("angle_error_pp_arcsec", cb ? measured_pp_uncertainty(*cb) : 0,
       ca ? measured_pp_uncertainty(*ca) : 0);
    of("rpm_from_angle", cb ? angle_rpm_uncertainty(before, *cb) : 0,
       ca ? angle_rpm_uncertainty(after, *ca) : 0);
    of("speed_ripple_rpm", ripple_u(cb), ripple_u(ca));
    // With orders on one side only, each of them would seem to have appeared or vanished, so none
    // are listed.
    if (cb && ca && !cb->angle_error_orders.empty() && !ca->angle_error_orders.empty()) {
        // The set sorts the orders and drops duplicates: 1 and 2 detected before, 2 and 8 after,
        // give 1, 2, 8.
        std::set<int> listed;
        for (const auto *list : {&cb->angle_error_orders, &ca->angle_error_orders})
            for (const OrderAmplitude &o : *list)
                if (o.detected)
                    listed.insert(o.order);
        for (const int k : listed) {
            OrderChange oc;
            oc.order = k;
            // These values stand when a capture doesn't list the order at all. One that is listed
            // but undetected is copied whole, since its amplitude and threshold still serve as a
            // bound.
            oc.before.order = oc.after.order = k;
            oc.before.detected = oc.after.detected = false;
            for (const OrderAmplitude &o : cb->angle_error_orders)
                if (o.order == k)
                    oc.before = o;
            for (const OrderAmplitude &o : ca->angle_error_orders)
                if (o.order == k)
                    oc.after = o;
            c.orders.push_back(oc);
        }
    }
    return c;
}

QJsonObject comparison_json(const Report &before, const Report &after, const Comparison &c)
{
    QJsonArray figures, orders;
    for (const FigureChange &f : c.figures) {
        std::optional<double> change;
        if (f.before && f.after)
            change = *f.after - *f.before;
        // With two places before and one after, the change gets one.
        const int d_before = figure_decimals(f.u_before, f),
                  d_after = figure_decimals(f.u_after, f);
        // A change holds the digits of the less certain side.
        figures.append(QJsonObject{
            {QStringLiteral("key"), f.key},
            {QStringLiteral("unit"), f.unit},
            {QStringLiteral("before"), optional_number(f.before, d_before)},
            {QStringLiteral("after"), optional_number(f.after, d_after)},
            {QStringLiteral("change"), optional_number(change, std::min(d_before, d_after))}});
    }
    for (const OrderChange &o : c.orders) {
        std::optional<double> percent;
        // The two uncertainties are combined as independent ones: 0.3 and 0.4 give 0.5, not 0.7.
        const double u_change = std::hypot(o.before.uncertainty, o.after.uncertainty);
        if (o.before.amplitude > 0)
            percent = 100 * o.amplitude_change() / o.before.amplitude;
        // The change's uncertainty as a percentage of the amplitude before sets the digits: 0.5 on
        // 20 is 2.5 %. With no amplitude before, the percentage is null and the places don't
        // matter.
        const int d_percent =
            o.before.amplitude > 0 ? decimals_for(100 * u_change / o.before.amplitude, 1) : 1;
        const int d_phase = std::min(phase_decimals(o.before.amplitude, o.before.uncertainty),
                                     phase_decimals(o.after.amplitude, o.after.uncertainty));
        orders.append(QJsonObject{
            {QStringLiteral("order"), o.order},
            {QStringLiteral("before"), order_json(o.before)},
            {QStringLiteral("after"), order_json(o.after)},
            {QStringLiteral("change_arcsec"),
             rounded(o.amplitude_change(), decimals_for(u_change, 3))},
            {QStringLiteral("change_percent"), optional_number(percent, d_percent)},
            {QStringLiteral("phase_change_deg"), rounded(o.phase_change_deg(), d_phase)}});
    }
    // Segments are counted from 1 here, so the -1 for none becomes 0.
    QJsonObject out{{QStringLiteral("before"), before.source},
                    {QStringLiteral("after"), after.source},
                    {QStringLiteral("segments"),
                     QJsonObject{{QStringLiteral("before_standstill"), c.before_standstill + 1},
                                 {QStringLiteral("after_standstill"), c.after_standstill + 1},
                                 {QStringLiteral("before_constant_speed"), c.before_constant + 1},
                                 {QStringLiteral("after_constant_speed"), c.after_constant + 1}}},
                    {QStringLiteral("figures"), figures},
                    {QStringLiteral("orders"), orders}};
    // The key is left out altogether when neither capture has a verdict, and so is the side that
    // lacks one.
    if (before.verdict || after.verdict) {
        QJsonObject verdicts;
        if (before.verdict)
            verdicts.insert(QStringLiteral("before"), verdict_json(*before.verdict));
        if (after.verdict)
            verdicts.insert(QStringLiteral("after"), verdict_json(*after.verdict));
        out.insert(QStringLiteral("verdicts"), verdicts);
    }
    return out;
}

} // namespace report
