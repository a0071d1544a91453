// The text every section of the page uses: numbers, ranges, cells, tables and figures.

#include "report/noise.h"
#include "report/page_parts.h"
#include "report/precision.h"

#include <cmath>

namespace report::page
{

QString plain_int(qint64 v)
{
    // A negative value prints its magnitude behind MINUS instead of the hyphen QString::number
    // would write: -12 becomes MINUS and then "12".
    return v < 0 ? MINUS + QString::number(-v) : QString::number(v);
}

QString count_text(qint64 v)
{
    // The count passes through a double, which holds whole numbers exactly up to 2^53.
    return format_number(double(v), 0);
}

QString seconds_range(double from_s, double to_s)
{
    return format_number(from_s, 3) + EN_DASH + format_number(to_s, 3) + QStringLiteral(" s");
}

QString rows_range(qint64 from, qint64 to)
{
    return plain_int(from) + EN_DASH + plain_int(to);
}

QString duration_text(double s)
{
    // NaN and infinities leave here, since converting them to qint64 below would be undefined.
    // Negative times and those under a minute take this branch too.
    if (!std::isfinite(s) || s < 60)
        return format_number(s, 1) + QStringLiteral(" s");
    const qint64 whole = qint64(std::floor(s));
    const qint64 h = whole / 3600;
    const qint64 m = (whole % 3600) / 60;
    // The seconds are taken from s itself, not from whole, so their fraction survives until the
    // rounding. For 3725.4 s: h = 1, m = 125 / 60 = 2, rest = 3725.4 - 3720 = 5.4, which gives "1
    // h 2 min 5 s".
    const double rest = s - double(h * 3600 + m * 60);
    QString text;
    if (h > 0)
        text = QStringLiteral("%1 h ").arg(h);
    return text + QStringLiteral("%1 min %2 s").arg(m).arg(format_number(rest, 0));
}

// The text goes in as it is, so the caller must have escaped it already; a null cls gives a plain
// cell without a class attribute.
QString cell(const QString &escaped, const char *cls)
{
    if (cls)
        return QStringLiteral("<td class=\"%1\">%2</td>").arg(QLatin1String(cls), escaped);
    return QStringLiteral("<td>") + escaped + QStringLiteral("</td>");
}

QString num_cell(const QString &text)
{
    return cell(html_escape(text), "num");
}

// The id, the header texts and the caption are inserted as markup without escaping. The table body
// is left open, to be closed by table_tail().
QString table_head(const QString &id, const QStringList &header, const QString &caption)
{
    QString out = QStringLiteral("<table id=\"%1\">").arg(id);
    if (!caption.isEmpty())
        out += QStringLiteral("<caption>") + caption + QStringLiteral("</caption>");
    out += QStringLiteral("<thead><tr>");
    for (const QString &h : header)
        out += QStringLiteral("<th>") + h + QStringLiteral("</th>");
    out += QStringLiteral("</tr></thead><tbody>");
    return out;
}

QString table_tail()
{
    return QStringLiteral("</tbody></table>");
}

// Each entry of rows must be a complete table row, because the entries are joined with nothing
// between them.
QString table(const QString &id, const QStringList &header, const QStringList &rows,
              const QString &caption)
{
    return table_head(id, header, caption) + rows.join(QString()) + table_tail();
}

QString more_note(qint64 listed, qint64 in_json, qint64 all, const QString &what)
{
    // A list shown in full needs no note. With 100 listed, 1000 in the JSON and 5000 in all, the
    // note gives the first 100 of 5000 and says that report.json lists the first 1000.
    if (all <= listed)
        return {};
    const QString json =
        in_json >= all ? QStringLiteral("report.json lists them all")
                       : QStringLiteral("report.json lists the first %1").arg(count_text(in_json));
    return QStringLiteral("<p class=\"note\">The first %1 of %2 %3 are listed here; %4.</p>")
        .arg(count_text(listed), count_text(all), what, json);
}

QString figure(const Picture &p, const QString &caption_html)
{
    // Each arg() call fills the lowest markers still open, so the calls must follow the markers'
    // order: three texts, width, height, then caption and file name. The caption stays markup,
    // while alt text and file name are escaped.
    return QStringLiteral("<figure id=\"%1\"><img src=\"data:image/png;base64,%2\" alt=\"%3\" "
                          "width=\"%4\" height=\"%5\"/><figcaption>%6 <span "
                          "class=\"file\">%7</span></figcaption></figure>")
        .arg(p.id, QString::fromLatin1(p.png.toBase64()), html_escape(p.alt))
        .arg(PICTURE_WIDTH)
        .arg(p.height)
        .arg(caption_html, html_escape(p.file));
}

qint64 all_glitches(const Report &r)
{
    // The counter can exceed the stored list when the list is cut short, and the larger of the two
    // is taken so that the total is never below what is listed.
    return std::max(r.glitch_count, qint64(r.glitches.size()));
}
qint64 all_restarts(const Report &r)
{
    return std::max(r.restart_count, qint64(r.restarts.size()));
}
qint64 all_gaps(const Report &r)
{
    return std::max(r.gap_count, qint64(r.gaps.size()));
}

QString plural(qint64 n, const QString &one, const QString &many)
{
    return count_text(n) + QLatin1Char(' ') + (n == 1 ? one : many);
}

QString figure_text(double value, double u, int fallback)
{
    // The uncertainty sets the decimals: u = 0.034 leads with 3 and gives two, u = 0.012 leads
    // with 1 and gives three. A u of 0 gives the fallback.
    return format_number(value, decimals_for(u, fallback));
}

QString bits_text(const Standstill &s, double u_bits)
{
    // With the noise below the resolution the bits are only bounded from below, so the bound is
    // shown and u_bits is not used.
    if (noise_below_resolution(s))
        return QStringLiteral("\u2265 ") + format_number(bits_at_least(), 1);
    return figure_text(s.effective_bits, u_bits, 2);
}

} // namespace report::page
