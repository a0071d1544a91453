/*
 * Holds a report against a list of limits and gives the outcome as JSON and as a section of the
 * page. For each limit the worst matching figure in the capture is looked up, together with a note
 * that says where it was found or why there is none. That note is also the key by which warnings
 * on the same segment are found, and some of those fail the limit whatever the figure. A limit
 * without a figure fails too, so a capture that lacks the needed segment does not pass by default.
 * Both output functions work from the finished Verdict and compare nothing again.
 */
#include "report/verdict.h"

#include "report/correction.h"
#include "report/report_page.h"

#include <QJsonArray>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace report
{

namespace
{

// An empty value means not measured, and the note then gives the reason. For a figure taken from a
// segment the note is the bare segment name, which evaluate_limits compares with the warnings'
// `where`; extra words here would break that match.
struct Figure {
    std::optional<double> value;
    QString note;
};

// Takes the 0-based index and must spell the name as constant_speed_name does in summary.cpp, or
// warnings on the segment no longer reach its limit.
QString constant_name(size_t i)
{
    return QStringLiteral("constant speed %1").arg(i + 1);
}

QString standstill_name(size_t i)
{
    return QStringLiteral("standstill %1").arg(i + 1);
}

// An order as a bound: its amplitude when detected, else its threshold.
double order_bound(const OrderAmplitude &o)
{
    // An order that was not detected can still be as large as its threshold, so a limit is held
    // against that: amplitude 0.2 under a threshold of 0.5 counts as 0.5.
    return o.detected ? o.amplitude : std::max(o.amplitude, o.threshold);
}

// The largest of `of(segment)` over the constant-speed segments with whole revolutions (only
// they have orders), the segment named.
template <typename Of> Figure worst_constant(const Report &r, Of of)
{
    // The value stays empty when no segment has a whole revolution or `of` gives nothing for those
    // that do; measure then writes the reason. On a tie the earlier segment is named.
    Figure f;
    for (size_t i = 0; i < r.constant_speed.size(); ++i) {
        const ConstantSpeed &c = r.constant_speed[i];
        if (c.revolutions < 1)
            continue;
        const std::optional<double> v = of(c);
        if (v && (!f.value || *v > *f.value)) {
            f.value = v;
            f.note = constant_name(i);
        }
    }
    return f;
}

// Kinds taken from constant speeds break out of the switch and share the closing note for a
// missing value; the others return directly, because that note speaks of constant-speed segments
// and would be wrong for them.
Figure measure(const Report &r, const Limit &lim)
{
    Figure f;
    const bool turning = std::any_of(r.constant_speed.begin(), r.constant_speed.end(),
                                     [](const ConstantSpeed &c) { return c.revolutions >= 1; });
    switch (lim.kind) {
    case LimitKind::SystematicPp:
        f = worst_constant(r, [](const ConstantSpeed &c) -> std::optional<double> {
            // Without orders there is nothing to sum, and returning no value keeps the segment
            // from counting as a perfect 0.
            if (c.angle_error_orders.empty())
                return std::nullopt;
            return systematic_pp(c);
        });
        break;
    case LimitKind::Order:
        f = worst_constant(r, [&](const ConstantSpeed &c) -> std::optional<double> {
            for (const OrderAmplitude &o : c.angle_error_orders)
                if (o.order == lim.order)
                    return order_bound(o);
            return std::nullopt;
        });
        break;
    case LimitKind::SpeedRipple:
        f = worst_constant(r, [](const ConstantSpeed &c) -> std::optional<double> {
            // Stays empty for a segment without speed orders, so that it is skipped and not taken
            // as free of ripple.
            std::optional<double> top;
            for (const OrderAmplitude &o : c.speed_orders)
                top = std::max(top.value_or(0.0), order_bound(o));
            return top;
        });
        break;
    case LimitKind::NoiseSigma:
    case LimitKind::EffectiveBits:
        for (size_t i = 0; i < r.standstill.size(); ++i) {
            const Standstill &s = r.standstill[i];
            // The worst standstill has the largest sigma but the fewest effective bits, so the
            // comparison turns round: of 17.2 and 16.8 bits, 16.8 is kept.
            const bool bits = lim.kind == LimitKind::EffectiveBits;
            const double v = bits ? s.effective_bits : s.sigma_counts;
            // A figure that is infinite or not a number would spoil the comparisons below, so that
            // standstill is left out.
            if (!std::isfinite(v))
                continue;
            if (!f.value || (bits ? v < *f.value : v > *f.value)) {
                f.value = v;
                f.note = standstill_name(i);
            }
        }
        if (!f.value)
            f.note = QStringLiteral("not measured: the capture holds no standstill");
        return f;
    case LimitKind::GlitchesPerHour:
        if (r.duration_s > 0) {
            // Scaled to an hour: 3 glitches in 1800 s are 6 per hour. The note keeps the raw count
            // and time, since a short capture turns a single glitch into a high rate.
            f.value = double(r.glitch_count) * 3600.0 / r.duration_s;
            f.note = QStringLiteral("%1 in %2 s").arg(r.glitch_count).arg(r.duration_s, 0, 'f', 1);
        } else {
            f.note = QStringLiteral("not measured: the capture lasts no time");
        }
        return f;
    case LimitKind::Gaps:
        // The counter is used and not the list's length, as the list can be shorter.
        f.value = double(r.gap_count);
        return f;
    case LimitKind::Restarts:
        f.value = double(r.restart_count);
        return f;
    case LimitKind::LongestGap: {
        double longest = 0;
        for (const Gap &g : r.gaps)
            longest = std::max(longest, g.missing_ms);
        // Beyond the listed gaps a longer one may hide: only a listed one beyond the limit
        // decides, then.
        if (r.gap_count > qint64(r.gaps.size()) && longest <= lim.value) {
            // With a limit of 5 ms and a longest listed gap of 3 ms, an unlisted gap could still
            // exceed 5, so no value is given and the limit fails. A listed gap of 8 ms settles it,
            // and the code goes on to report 8.
            f.note = QStringLiteral("not measured: only the first %1 of %2 gaps are listed")
                         .arg(r.gaps.size())
                         .arg(r.gap_count);
            return f;
        }
        f.value = longest;
        return f;
    }
    }
    if (!f.value)
        f.note = turning ? QStringLiteral("not measured: no constant-speed segment holds order %1")
                               .arg(lim.order)
                         : QStringLiteral("not measured: the capture holds no constant-speed "
                                          "segment of a whole revolution");
    return f;
}

// The warnings that say a segment's figure of this kind is not to be trusted: the angle error
// where the fit did not follow the drift, the speed where its reading is saturated, off scale or
// rippling within a few of its steps.
bool undermines(const QString &code, LimitKind kind)
{
    // A code that does not match here is still named in the note but leaves the result alone.
    switch (kind) {
    case LimitKind::SystematicPp:
    case LimitKind::Order:
        return code == QLatin1String("drift_not_followed");
    case LimitKind::SpeedRipple:
        return code == QLatin1String("speed_saturated") || code == QLatin1String("speed_scale") ||
               code == QLatin1String("speed_quantised");
    default:
        return false;
    }
}

// Decimals a figure of this kind is printed with.
int decimals_of(LimitKind kind)
{
    // There is no default case, so compilers that check enum switches can point out a new kind;
    // the return after the switch covers the rest. The decimals affect printing alone, as
    // evaluate_limits compares the unrounded figures.
    switch (kind) {
    case LimitKind::Gaps:
    case LimitKind::Restarts:
        return 0;
    case LimitKind::NoiseSigma:
    case LimitKind::EffectiveBits:
    case LimitKind::SystematicPp:
    case LimitKind::Order:
    case LimitKind::GlitchesPerHour:
    case LimitKind::LongestGap:
        return 2;
    case LimitKind::SpeedRipple:
        return 3;
    }
    return 2;
}

// The unit brings its own leading space where one belongs, because the caller joins it straight to
// the number.
QString unit_of(LimitKind kind)
{
    switch (kind) {
    case LimitKind::SystematicPp:
    case LimitKind::Order:
        return QStringLiteral("\u2033");
    case LimitKind::NoiseSigma:
        return QStringLiteral(" counts");
    case LimitKind::EffectiveBits:
        return QStringLiteral(" bits");
    case LimitKind::SpeedRipple:
        return QStringLiteral(" rpm");
    case LimitKind::GlitchesPerHour:
        return QStringLiteral(" /h");
    case LimitKind::LongestGap:
        return QStringLiteral(" ms");
    case LimitKind::Gaps:
    case LimitKind::Restarts:
        return {};
    }
    return {};
}

} // namespace

Verdict evaluate_limits(const Report &r, const std::vector<Limit> &limits,
                        const QString &limits_file)
{
    Verdict v;
    v.limits_file = limits_file;
    // Starts true and is and-ed with each check, so one failure settles it and an empty list of
    // limits passes.
    v.pass = true;
    for (const Limit &lim : limits) {
        const Figure f = measure(r, lim);
        LimitCheck c;
        c.name = lim.name;
        c.limit = lim.value;
        c.measured = f.value;
        c.note = f.note;
        // The limit itself still passes, for minimum and maximum kinds alike: 2.0 measured against
        // a maximum of 2.0 holds. The test for a value comes first, since an empty optional must
        // not be read.
        c.pass = f.value.has_value() &&
                 (limit_is_minimum(lim.kind) ? *f.value >= lim.value : *f.value <= lim.value);
        // A warning on the segment the figure comes from is named beside it; one that says the
        // figure cannot be trusted fails the limit, whatever the figure.
        QStringList warned;
        bool untrusted = false;
        // The comparison uses f.note, which stays the bare segment name while c.note grows below.
        // Warnings with an empty `where` are excluded because the notes of gap and restart counts
        // are empty as well and would match them.
        for (const Warning &w : r.warnings)
            if (f.value && !w.where.isEmpty() && w.where == f.note) {
                warned << w.code;
                untrusted = untrusted || undermines(w.code, lim.kind);
            }
        if (!warned.isEmpty())
            c.note += QStringLiteral("; warned: %1").arg(warned.join(QStringLiteral(", ")));
        if (untrusted) {
            c.pass = false;
            c.note += QStringLiteral("; not to be trusted, so not passed");
        }
        v.pass = v.pass && c.pass;
        v.limits.push_back(c);
    }
    return v;
}

QJsonObject verdict_json(const Verdict &v)
{
    QJsonArray limits;
    // JSON has no infinity or NaN, so such a figure is written as null, just like one that was not
    // measured.
    for (const LimitCheck &c : v.limits)
        limits.append(QJsonObject{
            {QStringLiteral("name"), c.name},
            {QStringLiteral("limit"), c.limit},
            {QStringLiteral("measured"),
             c.measured && std::isfinite(*c.measured) ? QJsonValue(*c.measured) : QJsonValue()},
            {QStringLiteral("pass"), c.pass},
            {QStringLiteral("note"), c.note}});
    return QJsonObject{{QStringLiteral("pass"), v.pass},
                       {QStringLiteral("limits_file"), v.limits_file},
                       {QStringLiteral("limits"), limits}};
}

QString verdict_section_html(const Verdict &v)
{
    // Inline colours, printed as shown: the verdict must read the same on paper.
    const QString print = QStringLiteral("-webkit-print-color-adjust: exact; "
                                         "print-color-adjust: exact;");
    const QString pass_style = QStringLiteral("background: #e8f3e9; color: #2e7d32; ") + print;
    const QString fail_style = QStringLiteral("background: #fbeaea; color: #b3261e; ") + print;
    int failed = 0;
    for (const LimitCheck &c : v.limits)
        failed += c.pass ? 0 : 1;
    QString out = QStringLiteral("<section id=\"verdict\"><h2>Verdict</h2>");
    out += QStringLiteral("<p class=\"verdict %1\" style=\"%2\">%3</p>")
               .arg(v.pass ? QStringLiteral("pass") : QStringLiteral("fail"),
                    v.pass ? pass_style : fail_style,
                    v.pass ? QStringLiteral("Pass: every limit of %1 holds (%2).")
                                 .arg(html_escape(v.limits_file))
                                 .arg(v.limits.size())
                           : QStringLiteral("Fail: %1 of %2 limits of %3 not met.")
                                 .arg(failed)
                                 .arg(v.limits.size())
                                 .arg(html_escape(v.limits_file)));
    out += QStringLiteral("<table id=\"verdict-limits\"><thead><tr><th>Name</th><th>Limit"
                          "</th><th>Measured</th><th>Where, or why not</th><th>Result</th>"
                          "</tr></thead><tbody>");
    for (const LimitCheck &c : v.limits) {
        // The kind is looked up again from the name to choose decimals, unit and sign. An unknown
        // name gets those of a default Limit; its result is unaffected, being read from the check.
        const Limit probe = limit_named(c.name).value_or(Limit{});
        const int dec = decimals_of(probe.kind);
        const QString unit = unit_of(probe.kind);
        const QString bound =
            limit_is_minimum(probe.kind) ? QStringLiteral("\u2265 ") : QStringLiteral("\u2264 ");
        // The texts go into a single arg call, which fills the places in one pass: a "%1" inside a
        // name or note stays as it is, where chained calls would replace it.
        out +=
            QStringLiteral("<tr class=\"%1\" style=\"%2\"><td class=\"file\">%3</td>"
                           "<td class=\"num\">%4</td><td class=\"num\">%5</td><td>%6</td>"
                           "<td><b>%7</b></td></tr>")
                .arg(c.pass ? QStringLiteral("pass") : QStringLiteral("fail"),
                     c.pass ? pass_style : fail_style, html_escape(c.name),
                     html_escape(bound + format_number(c.limit, dec) + unit),
                     c.measured ? html_escape(format_number(*c.measured, dec) + unit)
                                : QStringLiteral("\u2014"),
                     html_escape(c.note), c.pass ? QStringLiteral("pass") : QStringLiteral("fail"));
    }
    out += QStringLiteral("</tbody></table></section>");
    return out;
}

} // namespace report
