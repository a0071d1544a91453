#include "report/compare.h"

#include "report/correction.h"
#include "report/verdict.h"

#include <QJsonArray>

#include <cmath>
#include <set>

namespace report
{

namespace
{

template <typename T> int longest(const std::vector<T> &segments)
{
    int best = -1;
    for (size_t i = 0; i < segments.size(); ++i)
        if (best < 0 || segments[i].samples > segments[size_t(best)].samples)
            best = int(i);
    return best;
}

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
    return c->angle_rpm != 0 ? c->angle_rpm : c->rpm_mean;
}

std::optional<double> systematic(const ConstantSpeed *c)
{
    if (!c || c->angle_error_orders.empty())
        return std::nullopt;
    return systematic_pp(*c);
}

QJsonValue optional_number(const std::optional<double> &v)
{
    return v && std::isfinite(*v) ? QJsonValue(*v) : QJsonValue();
}

QJsonObject order_json(const OrderAmplitude &o)
{
    return QJsonObject{{QStringLiteral("arcsec"), o.amplitude},
                       {QStringLiteral("phase_deg"), o.phase_deg},
                       {QStringLiteral("detected"), o.detected}};
}

} // namespace

double OrderChange::phase_change_deg() const
{
    double d = std::remainder(after.phase_deg - before.phase_deg, 360.0);
    if (d <= -180)
        d += 360;
    return d;
}

int principal_standstill(const Report &r)
{
    return longest(r.standstill);
}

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
    if (cb && ca && !cb->angle_error_orders.empty() && !ca->angle_error_orders.empty()) {
        std::set<int> listed;
        for (const auto *list : {&cb->angle_error_orders, &ca->angle_error_orders})
            for (const OrderAmplitude &o : *list)
                if (o.detected)
                    listed.insert(o.order);
        for (const int k : listed) {
            OrderChange oc;
            oc.order = k;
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
        figures.append(QJsonObject{{QStringLiteral("key"), f.key},
                                   {QStringLiteral("unit"), f.unit},
                                   {QStringLiteral("before"), optional_number(f.before)},
                                   {QStringLiteral("after"), optional_number(f.after)},
                                   {QStringLiteral("change"), optional_number(change)}});
    }
    for (const OrderChange &o : c.orders) {
        std::optional<double> percent;
        if (o.before.amplitude > 0)
            percent = 100 * o.amplitude_change() / o.before.amplitude;
        orders.append(QJsonObject{{QStringLiteral("order"), o.order},
                                  {QStringLiteral("before"), order_json(o.before)},
                                  {QStringLiteral("after"), order_json(o.after)},
                                  {QStringLiteral("change_arcsec"), o.amplitude_change()},
                                  {QStringLiteral("change_percent"), optional_number(percent)},
                                  {QStringLiteral("phase_change_deg"), o.phase_change_deg()}});
    }
    QJsonObject out{{QStringLiteral("before"), before.source},
                    {QStringLiteral("after"), after.source},
                    {QStringLiteral("segments"),
                     QJsonObject{{QStringLiteral("before_standstill"), c.before_standstill + 1},
                                 {QStringLiteral("after_standstill"), c.after_standstill + 1},
                                 {QStringLiteral("before_constant_speed"), c.before_constant + 1},
                                 {QStringLiteral("after_constant_speed"), c.after_constant + 1}}},
                    {QStringLiteral("figures"), figures},
                    {QStringLiteral("orders"), orders}};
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
