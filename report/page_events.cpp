// The page's events: glitches, restarts and gaps, malformed rows, and the rules applied.

#include "report/page_parts.h"

#include <algorithm>

namespace report::page
{

// Builds the table first and the pictures after it, tied by position: pics[k] shows the glitch at
// zero-based index pictured[k] of r.glitches. The two vectors must therefore run in step, since
// the table looks up a picture by its place in `pictured` and the captions read pictured[k] for
// each picture.
QString glitch_section(const Report &r, const std::vector<Picture> &pics,
                       const std::vector<int> &pictured)
{
    QString out = QStringLiteral("<h2>Glitches</h2>");
    // The test takes the full count, not the size of the list, which may hold only the first
    // entries.
    if (all_glitches(r) == 0)
        return out + QStringLiteral("<p class=\"clean\">No glitch.</p>");
    QStringList rows;
    const size_t listed = std::min<size_t>(r.glitches.size(), MAX_LISTED_ROWS);
    for (size_t i = 0; i < listed; ++i) {
        const Glitch &g = r.glitches[i];
        // With pictured = {0, 4}, row i = 4 is found at place 1 and links to pics[1]; row i = 2 is
        // not found and its last cell stays empty.
        const auto it = std::find(pictured.begin(), pictured.end(), int(i));
        const QString picture = it == pictured.end()
                                    ? QString()
                                    : QStringLiteral("<a href=\"#%1\">picture</a>")
                                          .arg(pics[size_t(it - pictured.begin())].id);
        // cell() takes HTML that is already escaped, so the kind and detail are escaped here,
        // while the picture link is markup and must go in as it is. The cells follow the order of
        // the headings below, whose last one is blank for the links.
        rows << QStringLiteral("<tr>") + num_cell(QString::number(i + 1)) +
                    num_cell(plain_int(g.row)) + num_cell(format_number(g.t_s, 6)) +
                    num_cell(plain_int(g.t_ms)) + cell(html_escape(glitch_kind_name(g.kind))) +
                    cell(html_escape(g.detail)) + cell(picture) + QStringLiteral("</tr>");
    }
    out += table(QStringLiteral("glitch-table"),
                 {QStringLiteral("#"), QStringLiteral("row"), QStringLiteral("time (s)"),
                  QStringLiteral("stamp (ms)"), QStringLiteral("kind"), QStringLiteral("around it"),
                  QString()},
                 rows, QStringLiteral("Time: capture time, rising through every restart."));
    // Three counts go in: rows shown here, entries the report holds, and all that were found. They
    // differ once a limit cuts the list.
    out += more_note(qint64(listed), qint64(r.glitches.size()), all_glitches(r),
                     QStringLiteral("glitches"));
    // Not bounded by `listed`: a pictured glitch past the table's end still gets its figure,
    // though no row links to it. Adding 1 to the index gives the number in the table's first
    // column.
    for (size_t k = 0; k < pics.size(); ++k)
        out += figure(pics[k], QStringLiteral("Glitch %1, \u00b120 ms: the angle above, the "
                                              "speed below; the glitch row circled.")
                                   .arg(pictured[k] + 1));
    return out;
}

// Restarts and gaps are decided apart, so one can be a plain sentence while the other is a table.
QString restarts_gaps_section(const Report &r)
{
    QString out = QStringLiteral("<h2>Restarts and gaps</h2>");
    if (all_restarts(r) == 0) {
        out += QStringLiteral("<p>No restart.</p>");
    } else {
        QStringList rows;
        const size_t listed = std::min<size_t>(r.restarts.size(), MAX_LISTED_ROWS);
        for (size_t i = 0; i < listed; ++i)
            rows << QStringLiteral("<tr>") + num_cell(plain_int(r.restarts[i].row)) +
                        num_cell(format_number(r.restarts[i].t_s, 6)) +
                        num_cell(plain_int(r.restarts[i].t_ms)) + QStringLiteral("</tr>");
        out += table(
            QStringLiteral("restart-table"),
            {QStringLiteral("row"), QStringLiteral("time (s)"), QStringLiteral("stamp (ms)")}, rows,
            QStringLiteral("Restarts: the stamp went back. Each row is the first "
                           "after it."));
        out += more_note(qint64(listed), qint64(r.restarts.size()), all_restarts(r),
                         QStringLiteral("restarts"));
    }
    if (all_gaps(r) == 0) {
        out += QStringLiteral("<p>No gap.</p>");
    } else {
        QStringList rows;
        const size_t listed = std::min<size_t>(r.gaps.size(), MAX_LISTED_ROWS);
        // Five cells to match the five headings; a cell added or moved here needs the same change
        // there.
        for (size_t i = 0; i < listed; ++i)
            rows << QStringLiteral("<tr>") + num_cell(plain_int(r.gaps[i].row)) +
                        num_cell(format_number(r.gaps[i].t_s, 6)) +
                        num_cell(plain_int(r.gaps[i].t_ms)) +
                        num_cell(format_number(r.gaps[i].missing_ms, 1)) +
                        num_cell(count_text(r.gaps[i].rows_missing)) + QStringLiteral("</tr>");
        out +=
            table(QStringLiteral("gap-table"),
                  {QStringLiteral("row"), QStringLiteral("time (s)"), QStringLiteral("stamp (ms)"),
                   QStringLiteral("missing (ms)"), QStringLiteral("rows missing")},
                  rows,
                  QStringLiteral("Gaps: samples lost on the way. Each row is the first "
                                 "after it."));
        out +=
            more_note(qint64(listed), qint64(r.gaps.size()), all_gaps(r), QStringLiteral("gaps"));
    }
    return out;
}

// Rows are named by their line in the file, not by a capture time.
QString malformed_section(const Report &r)
{
    QString out = QStringLiteral("<h2>Malformed rows</h2>");
    if (r.malformed_count == 0)
        return out + QStringLiteral("<p>None.</p>");
    QStringList rows;
    const size_t listed = std::min<size_t>(r.malformed.size(), MAX_LISTED_ROWS);
    for (size_t i = 0; i < listed; ++i)
        rows << QStringLiteral("<tr>") + num_cell(plain_int(r.malformed[i].line)) +
                    cell(html_escape(r.malformed[i].why)) + QStringLiteral("</tr>");
    out += table(QStringLiteral("malformed-table"),
                 {QStringLiteral("line"), QStringLiteral("what is wrong")}, rows,
                 QStringLiteral("Skipped; lines of the file, the header being line 1."));
    out += more_note(qint64(listed), qint64(r.malformed.size()), r.malformed_count,
                     QStringLiteral("malformed rows"));
    return out;
}

QString rules_section(const Report &r)
{
    QString out = QStringLiteral("<h2>Rules</h2>");
    // Either bound alone is enough for the paragraph. The test asks whether a bound is present,
    // not what it is, so a start of 0 still counts as given.
    if (r.window_from_s || r.window_to_s) {
        const QString from =
            r.window_from_s ? format_number(*r.window_from_s, 3) : QStringLiteral("the start");
        const QString to =
            r.window_to_s ? format_number(*r.window_to_s, 3) : QStringLiteral("the end");
        // The bounds are joined as plain text and escaped once; the code tags stay outside that
        // call, or they would show as text.
        out += QStringLiteral("<p class=\"window\">One window analysed, given with "
                              "<code>--from</code>/<code>--to</code>: ") +
               html_escape(from + EN_DASH + to + QStringLiteral(" s of capture time.")) +
               QStringLiteral("</p>");
        // Already HTML, so it is appended unescaped; asked for only when a window was given.
        out += warnings_beside(r, QStringLiteral("window"));
    }
    // Leaves after the window's paragraph, which is kept, and avoids an empty list.
    if (r.rules.isEmpty())
        return out;
    // The browser numbers the items, so their numbers follow the order of r.rules.
    out += QStringLiteral("<ol class=\"rules\">");
    for (const QString &rule : r.rules)
        out += QStringLiteral("<li>") + html_escape(rule) + QStringLiteral("</li>");
    return out + QStringLiteral("</ol>");
}

} // namespace report::page
