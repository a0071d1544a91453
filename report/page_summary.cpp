// The page's summary: the figures an engineer came for first, beside the stream's integrity and
// the warnings; the overview; and the warnings themselves, each beside what it concerns.

#include "report/page_parts.h"
#include "report/precision.h"
#include "report/segments.h"
#include "report/summary.h"
#include "report/timebase.h"

#include <cmath>

namespace report::page
{

namespace
{

// Label, value and note are escaped here, so callers pass plain text; markup in them would show as
// written. The class goes in as it is and must be a plain class name. An empty class or note
// leaves out its attribute or element altogether.
QString headline_item(const QString &label, const QString &value, const QString &cls = {},
                      const QString &note = {})
{
    return QStringLiteral("<div%1><dt>%2</dt><dd>%3</dd>%4</div>")
        .arg(cls.isEmpty() ? QString() : QStringLiteral(" class=\"%1\"").arg(cls),
             html_escape(label), html_escape(value),
             note.isEmpty() ? QString()
                            : QStringLiteral("<dd class=\"sub\">") + html_escape(note) +
                                  QStringLiteral("</dd>"));
}

// Judges the stream alone, by four counts: warnings do not enter, so a capture without glitches,
// restarts, gaps or malformed rows may still carry some.
QString verdict(const Headline &h)
{
    QStringList found;
    if (h.glitches > 0)
        found << plural(h.glitches, QStringLiteral("glitch"), QStringLiteral("glitches"));
    if (h.restarts > 0)
        found << plural(h.restarts, QStringLiteral("restart"), QStringLiteral("restarts"));
    if (h.gaps > 0)
        found << plural(h.gaps, QStringLiteral("gap"), QStringLiteral("gaps"));
    if (h.malformed > 0)
        found << plural(h.malformed, QStringLiteral("malformed row"),
                        QStringLiteral("malformed rows"));
    if (found.isEmpty())
        return QStringLiteral("<p class=\"verdict clean\">Clean: no glitch, restart, gap or "
                              "malformed row.</p>");
    // Only kinds that occurred are named: glitches and gaps without the other two make a list of
    // two parts joined by a comma.
    return QStringLiteral("<p class=\"verdict found\">Found: ") +
           html_escape(found.join(QStringLiteral(", "))) + QStringLiteral(".</p>");
}

// The three figures first: noise, accuracy, ripple.
QString key_figures(const Headline &h)
{
    // Each path below adds three items, noise, accuracy and ripple in that order; a figure that
    // cannot be given becomes a dash with its reason, so the block keeps its shape.
    QString out = QStringLiteral("<dl class=\"headline key\" id=\"key-figures\">");
    // Null when there is no standstill to quote.
    if (h.noise) {
        const Standstill &s = *h.noise;
        // The same uncertainty and digits as in the standstill table, so the figure reads alike in
        // both places; the bits' uncertainty follows from it in the same way too.
        const double u = sigma_uncertainty(s.sigma_counts, s.samples);
        out += headline_item(
            QStringLiteral("Noise at rest (\u03c3)"),
            figure_text(s.sigma_counts, u, 3) + QStringLiteral(" counts, ") +
                figure_text(s.sigma_arcsec, u * ARCSEC_PER_COUNT, 3) + ARCSEC,
            QString(),
            bits_text(s, s.sigma_counts > 0 ? u / (s.sigma_counts * std::log(2.0)) : 0) +
                QStringLiteral(" effective bits; ") + standstill_name(h.noise_number));
    } else {
        out += headline_item(QStringLiteral("Noise at rest (\u03c3)"), EN_DASH, QString(),
                             QStringLiteral("no standstill in the capture"));
    }
    if (h.speed) {
        const ConstantSpeed &c = *h.speed;
        // Stays as it is when error_order is null; otherwise the order and its amplitude replace
        // it.
        QString largest = QStringLiteral("no order above its threshold");
        if (h.error_order)
            largest =
                QStringLiteral("largest: order %1, %2")
                    .arg(h.error_order->order)
                    .arg(figure_text(h.error_order->amplitude, h.error_order->uncertainty, 2) +
                         ARCSEC);
        // NaN marks an accuracy that was not computed. It is tested first, before anything is
        // formatted from it, and with isnan because NaN compares unequal even to itself.
        if (std::isnan(c.systematic_pp_arcsec)) {
            out += headline_item(QStringLiteral("Accuracy (systematic, peak-to-peak)"), EN_DASH,
                                 QString(),
                                 QStringLiteral("fewer than %1 whole revolutions analysed; ")
                                         .arg(CONSTANT_MIN_REVOLUTIONS) +
                                     constant_speed_name(h.speed_number));
        } else {
            // A figure its segment's warnings leave unsupported is not given, and none is given
            // for orders that all stay below their thresholds: 0″ would read as a perfect encoder.
            QString accuracy =
                figure_text(c.systematic_pp_arcsec, systematic_pp_uncertainty(c), 2) + ARCSEC;
            // The measured span is given beside the systematic one, and it remains in the note
            // when the accuracy becomes a dash for want of a detected order.
            QString note = largest + QStringLiteral("; measured ") +
                           figure_text(c.angle_error_pp_arcsec, measured_pp_uncertainty(c), 2) +
                           ARCSEC;
            // An untrusted accuracy comes before a missing order: its note replaces the largest
            // order and the measured span as well, as they rest on the same segment. With no order
            // detected only the value is withheld, and the note already says why.
            if (!h.accuracy_untrusted.isEmpty()) {
                accuracy = EN_DASH;
                note = QStringLiteral("not given: see the warning (") +
                       h.accuracy_untrusted.join(QStringLiteral(", ")) + QLatin1Char(')');
            } else if (!h.error_order) {
                accuracy = EN_DASH;
            }
            // A caveat is weaker than distrust: it adds a pointer to the warning and leaves the
            // figure standing. It is appended after the choice above, so that the replaced note
            // does not lose it.
            if (!h.accuracy_caveats.isEmpty())
                note += QStringLiteral("; see the warning (") +
                        h.accuracy_caveats.join(QStringLiteral(", ")) + QLatin1Char(')');
            out += headline_item(QStringLiteral("Accuracy (systematic, peak-to-peak)"), accuracy,
                                 QString(),
                                 note + QStringLiteral("; ") + constant_speed_name(h.speed_number));
        }
        // σ is the spread of the whole speed reading, so unlike the accuracy it is still given
        // when no single order stands out.
        QString ripple = QStringLiteral("no order above its threshold");
        if (h.speed_order)
            ripple = QStringLiteral("largest: order %1, %2 rpm")
                         .arg(h.speed_order->order)
                         .arg(figure_text(h.speed_order->amplitude, h.speed_order->uncertainty, 3));
        QString sigma = figure_text(c.rpm_sigma, sigma_uncertainty(c.rpm_sigma, c.samples), 3) +
                        QStringLiteral(" rpm");
        // Withholds both the σ and the largest order; the segment's speed is still appended below,
        // as it does not depend on the ripple.
        if (!h.ripple_untrusted.isEmpty()) {
            sigma = EN_DASH;
            ripple = QStringLiteral("not given: see the warning (") +
                     h.ripple_untrusted.join(QStringLiteral(", ")) + QLatin1Char(')');
        }
        out += headline_item(QStringLiteral("Speed ripple (\u03c3)"), sigma, QString(),
                             ripple + QStringLiteral("; at ") + format_number(c.angle_rpm, 1) +
                                 QStringLiteral(" rpm"));
    } else {
        // Both figures come from a constant-speed segment, so without one both are dashes.
        out += headline_item(QStringLiteral("Accuracy (systematic, peak-to-peak)"), EN_DASH,
                             QString(), QStringLiteral("no constant-speed segment"));
        out += headline_item(QStringLiteral("Speed ripple (\u03c3)"), EN_DASH, QString(),
                             QStringLiteral("no constant-speed segment"));
    }
    return out + QStringLiteral("</dl>");
}

// A warning's place may go on after the segment's name, so the name is matched as a prefix,
// whatever its case. The segment must not be empty: an empty prefix fits any text, and
// warnings_beside() handles that case before it calls here.
bool names_segment(const QString &where, const QString &segment)
{
    // Past this test the place is at least as long as the name. When the lengths differ, the
    // character read below therefore exists.
    if (!where.startsWith(segment, Qt::CaseInsensitive))
        return false;
    // "constant speed 1" is not "constant speed 12".
    return where.size() == segment.size() || !where.at(segment.size()).isDigit();
}

// Tells the warnings that belong beside a segment from those about the capture as a whole. Names
// are built from the report's own segments, numbered from 1, so a place naming a segment the
// report does not hold counts as none.
bool names_any_segment(const Report &r, const QString &where)
{
    for (size_t i = 0; i < r.standstill.size(); ++i)
        if (names_segment(where, standstill_name(int(i + 1))))
            return true;
    for (size_t i = 0; i < r.constant_speed.size(); ++i)
        if (names_segment(where, constant_speed_name(int(i + 1))))
            return true;
    return false;
}

// The code goes into an attribute for scripts and styles to find, the place into bold when there
// is one. Place and text are appended after arg() has run, so a "%1" within them stays as written.
QString warning_item(const Warning &w)
{
    QString out =
        QStringLiteral("<li class=\"warning\" data-code=\"%1\">").arg(html_escape(w.code));
    if (!w.where.isEmpty())
        out += QStringLiteral("<b>") + html_escape(w.where) + QStringLiteral(":</b> ");
    return out + html_escape(w.text) + QStringLiteral("</li>");
}

} // namespace

// Picks the warnings that name the given segment or, for an empty name, those that name no segment
// at all. They keep the report's order.
QString warnings_beside(const Report &r, const QString &segment_name)
{
    QString items;
    for (const Warning &w : r.warnings) {
        const bool here = segment_name.isEmpty() ? !names_any_segment(r, w.where)
                                                 : names_segment(w.where, segment_name);
        if (here)
            items += warning_item(w);
    }
    // No list rather than an empty one, so callers can put the result without testing it.
    if (items.isEmpty())
        return {};
    return QStringLiteral("<ul class=\"warnings\">") + items + QStringLiteral("</ul>");
}

// The headline is worked out once and shared, so the key figures, the verdict and the counts
// further down cannot disagree. The key figures come first, then integrity, the counts and the
// full list of warnings.
QString summary_section(const Report &r)
{
    const Headline h = headline_of(r);
    QString out = key_figures(h);

    // Integrity and the warnings beside the figures, then the rest.
    out += QStringLiteral("<div class=\"integrity\">") + verdict(h);
    // The class text begins with a space because it is joined to "warning-count" within the same
    // attribute.
    out += QStringLiteral("<p class=\"warning-count%1\" id=\"warning-count\">%2</p></div>")
               .arg(h.warnings > 0 ? QStringLiteral(" alert") : QString(),
                    h.warnings == 0
                        ? QStringLiteral("No warning: every figure rests on what its rule needs.")
                        : html_escape(plural(h.warnings, QStringLiteral("warning"),
                                             QStringLiteral("warnings")) +
                                      QStringLiteral(": figures to read with care, said "
                                                     "below and beside each figure.")));

    // By kind only when every glitch is listed: the tally of a first part would mislead.
    qint64 by_kind[3] = {0, 0, 0};
    // The kind's value is the index, so GlitchKind must stay within 0 to 2; a fourth kind needs a
    // longer array and a place in the text below.
    for (const Glitch &g : r.glitches)
        ++by_kind[int(g.kind)];
    // The total comes from the headline, the kinds from the list, which may hold fewer. With 5000
    // glitches counted and 1000 listed, only the total is shown.
    QString glitches = count_text(h.glitches);
    if (h.glitches > 0 && h.glitches == qint64(r.glitches.size()))
        glitches += QStringLiteral(" (turns %1, position %2, speed %3)")
                        .arg(count_text(by_kind[int(GlitchKind::Turns)]),
                             count_text(by_kind[int(GlitchKind::Position)]),
                             count_text(by_kind[int(GlitchKind::Speed)]));
    // A second list, of plain counts, apart from the key figures; it has no id of its own.
    out += QStringLiteral("<dl class=\"headline\">");
    out += headline_item(QStringLiteral("Valid rows"), count_text(r.rows));
    // A rate counted over too few samples is withheld: its warning says how rough it is.
    if (r.rate_samples >= RATE_MIN_SAMPLES)
        out += headline_item(
            QStringLiteral("Sample rate"),
            figure_text(r.rate_hz, r.rate_hz * rate_relative_uncertainty(r.rate_samples), 1) +
                QStringLiteral(" Hz"));
    else
        out += headline_item(QStringLiteral("Sample rate"), EN_DASH, QStringLiteral("alert"),
                             QStringLiteral("too few rows to count it (see the warning)"));
    out += headline_item(QStringLiteral("Duration"), duration_text(r.duration_s));
    // The alert class is set from the first glitch on.
    out += headline_item(QStringLiteral("Glitches"), glitches,
                         h.glitches == 0 ? QString() : QStringLiteral("alert"));
    out += headline_item(QStringLiteral("Restarts"), count_text(h.restarts));
    out += headline_item(QStringLiteral("Gaps"), count_text(h.gaps));
    out += headline_item(QStringLiteral("Malformed rows"), count_text(h.malformed));
    out += headline_item(QStringLiteral("Standstills"), count_text(qint64(r.standstill.size())));
    out += headline_item(QStringLiteral("Constant-speed segments"),
                         count_text(qint64(r.constant_speed.size())));
    out += QStringLiteral("</dl>");

    // Gives all the warnings in one place, those naming a segment included, so warnings_beside()
    // repeats some of them next to their figures.
    if (!r.warnings.empty()) {
        out += QStringLiteral("<section id=\"warnings\"><h3>Warnings</h3><ul class=\"warnings\">");
        for (const Warning &w : r.warnings)
            out += warning_item(w);
        out += QStringLiteral("</ul></section>");
    }
    // The reason is given only when neither kind of segment was found; one standstill is enough to
    // leave it out.
    if (r.standstill.empty() && r.constant_speed.empty() && !r.no_segment_reason.isEmpty())
        out += QStringLiteral("<p class=\"no-segment\">No segment: ") +
               html_escape(r.no_segment_reason) + QStringLiteral("</p>");
    return out;
}

// The picture is only read here and remains the caller's; null means there was no sample to draw,
// and the heading is written all the same.
QString overview_section(const Picture *pic)
{
    QString out = QStringLiteral("<h2>Overview</h2>");
    if (!pic)
        return out + QStringLiteral("<p>No sample to draw.</p>");
    return out + figure(*pic, QStringLiteral("Speed over the whole capture; shaded: the "
                                             "standstills and constant-speed segments below; "
                                             "lines: the restarts (solid) and gaps (dashed) "
                                             "listed below."));
}

} // namespace report::page
