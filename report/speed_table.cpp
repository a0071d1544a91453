/*
 * Compares the angle error of a report's constant-speed segments across speeds, as a table, as
 * JSON and as an HTML section with a picture. speed_table picks the orders and builds the rows;
 * the two output functions only read its result. They depend on each row holding one entry for
 * each of the table's orders, in the same sequence. With fewer than two comparable segments the
 * table is empty, and so is the HTML.
 */
#include "report/speed_table.h"

#include "report/correction.h"
#include "report/precision.h"
#include "report/report_page.h"
#include "report/summary.h"

#include <QJsonArray>
#include <qcustomplot.h>

#include <algorithm>
#include <map>

namespace report
{

// An order is ranked by its largest detected amplitude in any segment, the strongest are kept, and
// the rows are then sorted by signed speed, reverse first.
SpeedTable speed_table(const Report &r)
{
    SpeedTable t;
    std::vector<size_t> with_orders;
    std::map<int, double> largest;
    for (size_t i = 0; i < r.constant_speed.size(); ++i) {
        const ConstantSpeed &c = r.constant_speed[i];
        if (c.angle_error_orders.empty())
            continue;
        with_orders.push_back(i);
        // Undetected orders take no part in the ranking, though they can still appear in a row
        // when another segment detected them.
        for (const OrderAmplitude &o : c.angle_error_orders)
            if (o.detected)
                largest[o.order] = std::max(largest[o.order], o.amplitude);
    }
    if (with_orders.size() < 2)
        return t;
    std::vector<std::pair<double, int>> ranked;
    ranked.reserve(largest.size());
    for (const auto &[k, a] : largest)
        ranked.emplace_back(a, k);
    // Equal amplitudes go to the lower order, which makes the choice definite: amplitudes 5, 8, 5
    // for orders 1, 2, 3 rank as 2, 1, 3.
    std::sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    for (size_t i = 0; i < ranked.size() && int(i) < SPEED_TABLE_ORDERS; ++i)
        t.orders.push_back(ranked[i].second);
    // The ranking only decides which orders are shown; the columns run by order number.
    std::sort(t.orders.begin(), t.orders.end());
    for (const size_t i : with_orders) {
        const ConstantSpeed &c = r.constant_speed[i];
        SpeedRow row;
        row.segment = i;
        // The rotor's speed from the angle's travel: the reading's mean keeps its whole counts'
        // rounding, its saturation and any scale of its own.
        row.rpm = c.angle_rpm != 0 ? c.angle_rpm : c.rpm_mean;
        // The uncertainty has to come from the same source as the speed chosen above, because the
        // JSON rounds one by the other.
        row.u_rpm = c.angle_rpm != 0 ? angle_rpm_uncertainty(r, c) : reading_rpm_uncertainty(c);
        row.systematic_pp_arcsec = systematic_pp(c);
        row.u_systematic_pp_arcsec = systematic_pp_uncertainty(c);
        // An order missing from this segment still gets an entry, marked undetected. Without it
        // the later columns would shift, and draw() would index past the end of the row.
        for (const int k : t.orders) {
            OrderAmplitude o;
            o.order = k;
            o.detected = false;
            for (const OrderAmplitude &x : c.angle_error_orders)
                if (x.order == k)
                    o = x;
            row.orders.push_back(o);
        }
        t.rows.push_back(row);
    }
    // Segments at the same speed keep their order in the report.
    std::stable_sort(t.rows.begin(), t.rows.end(),
                     [](const SpeedRow &a, const SpeedRow &b) { return a.rpm < b.rpm; });
    return t;
}

// Values are rounded according to their own uncertainty, so the digits written follow what was
// measured. An empty table gives two empty arrays.
QJsonObject speed_table_json(const SpeedTable &t)
{
    QJsonArray orders, rows;
    for (const int k : t.orders)
        orders.append(k);
    for (const SpeedRow &row : t.rows) {
        QJsonArray o;
        for (const OrderAmplitude &x : row.orders)
            o.append(QJsonObject{
                {QStringLiteral("order"), x.order},
                {QStringLiteral("arcsec"), rounded(x.amplitude, decimals_for(x.uncertainty, 3))},
                {QStringLiteral("phase_deg"),
                 rounded_phase(x.phase_deg, phase_decimals(x.amplitude, x.uncertainty))},
                {QStringLiteral("detected"), x.detected}});
        rows.append(QJsonObject{
            {QStringLiteral("segment"), int(row.segment + 1)},
            {QStringLiteral("rpm"), rounded(row.rpm, decimals_for(row.u_rpm, 4))},
            {QStringLiteral("systematic_pp_arcsec"),
             rounded(row.systematic_pp_arcsec, decimals_for(row.u_systematic_pp_arcsec, 2))},
            {QStringLiteral("orders"), o}});
    }
    return QJsonObject{{QStringLiteral("orders"), orders}, {QStringLiteral("rows"), rows}};
}

namespace
{

// Rows stand at equal steps 0, 1, 2 along the x axis with their speeds as tick labels, so the
// spacing does not show the size of a speed difference and close speeds stay apart.
QByteArray draw(const SpeedTable &t)
{
    QCustomPlot plot;
    plot.setBackground(Qt::white);
    plot.setAntialiasedElements(QCP::aePlottables);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(9);
    QFont bold = font;
    bold.setBold(true);
    // Makes a free row above the axes for the title; the layout then owns the text element, and
    // the plot owns the graphs added below.
    plot.plotLayout()->insertRow(0);
    plot.plotLayout()->addElement(
        0, 0,
        new QCPTextElement(&plot, QStringLiteral("Angle error by order against the speed"), bold));
    for (QCPAxis *a : {plot.xAxis, plot.yAxis}) {
        a->setLabelFont(font);
        a->setTickLabelFont(font);
    }
    plot.xAxis->setLabel(QStringLiteral("constant-speed segment, by signed speed (rpm)"));
    plot.yAxis->setLabel(QStringLiteral("amplitude (\u2033, a sine's peak)"));
    QSharedPointer<QCPAxisTickerText> ticker(new QCPAxisTickerText);
    for (size_t i = 0; i < t.rows.size(); ++i)
        ticker->addTick(double(i), format_number(t.rows[i].rpm, 0));
    plot.xAxis->setTicker(ticker);
    const QColor colours[] = {QColor(0x1f, 0x5f, 0xa8), QColor(0xc6, 0x28, 0x28),
                              QColor(0x2e, 0x7d, 0x32), QColor(0xe0, 0x8a, 0x00)};
    // Starting at 1 keeps the y axis from collapsing when all amplitudes are tiny or zero.
    double top = 1;
    for (size_t j = 0; j < t.orders.size(); ++j) {
        QVector<double> x, y;
        for (size_t i = 0; i < t.rows.size(); ++i) {
            x << double(i);
            y << t.rows[i].orders[j].amplitude;
            top = std::max(top, t.rows[i].orders[j].amplitude);
        }
        QCPGraph *g = plot.addGraph();
        g->setName(QStringLiteral("order %1").arg(t.orders[j]));
        // The colours repeat from the fifth order on.
        g->setPen(QPen(colours[j % 4], 1.5));
        g->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, 6));
        // The last argument promises that x is already ascending, which the loop above ensures.
        g->setData(x, y, true);
    }
    plot.legend->setVisible(true);
    plot.legend->setFont(font);
    // Half a step of margin keeps the end points off the frame: three rows give -0.5 to 2.5.
    plot.xAxis->setRange(-0.5, double(t.rows.size()) - 0.5);
    plot.yAxis->setRange(0, top * 1.1);
    return plot_png(plot, PICTURE_HEIGHT);
}

} // namespace

// `png` must not be null. It is cleared first, so after an early return the caller finds it empty
// and knows there is no picture to store; otherwise it receives the same image that the HTML
// embeds.
QString speed_section_html(const SpeedTable &t, QByteArray *png)
{
    png->clear();
    if (t.rows.empty())
        return {};
    QString out = QStringLiteral(
        "<section id=\"speed-by-speed\"><h2>Speed by speed</h2><p>Each constant-speed segment "
        "by its signed speed (negative in reverse): the systematic accuracy and the largest "
        "orders, amplitude and phase. The encoder's own error stays the same at every speed and "
        "in either direction; a lag of the angle (a filter) lowers a high order and turns its "
        "phase as the speed rises.</p><table id=\"speed-table\"><thead><tr><th>Segment</th>"
        "<th>Speed</th><th>Systematic</th>");
    for (const int k : t.orders)
        out += QStringLiteral("<th>Order %1</th><th>Phase</th>").arg(k);
    out += QStringLiteral("</tr></thead><tbody>");
    for (const SpeedRow &row : t.rows) {
        out += QStringLiteral("<tr><td>%1</td><td class=\"num\">%2</td><td class=\"num\">%3</td>")
                   .arg(row.segment + 1)
                   .arg(html_escape(format_number(row.rpm, 1) + QStringLiteral(" rpm")),
                        html_escape(format_number(row.systematic_pp_arcsec, 2) +
                                    QStringLiteral("\u2033")));
        // An undetected order is shown as a bound, the larger of its amplitude and threshold: 0.4
        // against a threshold of 0.9 reads as less than 0.9. The "<" is one reason the text has to
        // be escaped.
        for (const OrderAmplitude &o : row.orders)
            out +=
                QStringLiteral("<td class=\"num\">%1</td><td class=\"num\">%2</td>")
                    .arg(html_escape((o.detected ? QString() : QStringLiteral("< ")) +
                                     format_number(o.detected ? o.amplitude
                                                              : std::max(o.amplitude, o.threshold),
                                                   2) +
                                     QStringLiteral("\u2033")),
                         html_escape(format_number(o.phase_deg, 1) + QStringLiteral("\u00b0")));
        out += QStringLiteral("</tr>");
    }
    out += QStringLiteral("</tbody></table>");
    *png = draw(t);
    // The image goes in as base64, which contains no percent sign, so the later arg() calls find
    // only their own placeholders.
    out += QStringLiteral("<figure id=\"speed-picture\"><img src=\"data:image/png;base64,%1\" "
                          "alt=\"The largest orders against the speed\" width=\"%2\" "
                          "height=\"%3\"/><figcaption>The largest orders against the speed. "
                          "<span class=\"file\">%4</span></figcaption></figure>")
               .arg(QString::fromLatin1(png->toBase64()))
               .arg(PICTURE_WIDTH)
               .arg(PICTURE_HEIGHT)
               .arg(QLatin1String(SPEED_PICTURE));
    return out + QStringLiteral("</section>");
}

} // namespace report
