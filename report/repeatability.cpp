/*
 * Turns a constant-speed segment's error curve into a band of mean ± 2σ, a plot of that band and
 * the HTML section that shows it beside a table. repeatability_band() picks the usable bins and
 * repeatability_image() draws them as a QImage. The section does not draw: it takes PNGs made
 * beforehand, matched to segments by index, and computes its table from the report itself.
 * embedded_figure() writes the PNG bytes into the page as base64, so the page needs no separate
 * image file to show them.
 */
#include "report/repeatability.h"

#include "report/correction.h"
#include "report/report_page.h"

#include <qcustomplot.h>

#include <cmath>
#include <limits>

namespace report
{

RepeatabilityBand repeatability_band(const TurnCurve &curve)
{
    RepeatabilityBand out;
    const size_t n = curve.samples.size();
    for (size_t b = 0; b < n; ++b) {
        // A skipped bin leaves no placeholder, so the four vectors stay equal in length but their
        // index is no longer the bin number; deg carries the position. Dropping non-finite values
        // here also keeps NaN out of the axis limits computed later.
        if (curve.samples[b] < REPEATABILITY_MIN_SAMPLES || !std::isfinite(curve.sigma[b]) ||
            !std::isfinite(curve.mean[b]))
            continue;
        // The half puts the point at the bin's centre: with 360 bins, bin 0 lies at 0.5° and bin
        // 359 at 359.5°.
        out.deg.push_back((double(b) + 0.5) * 360.0 / double(n));
        const double two = 2 * curve.sigma[b];
        out.mean.push_back(curve.mean[b]);
        out.lower.push_back(curve.mean[b] - two);
        out.upper.push_back(curve.mean[b] + two);
    }
    return out;
}

QImage repeatability_image(const ConstantSpeed &c, int number)
{
    const RepeatabilityBand band = repeatability_band(c.error_curve);
    // Starting from an empty range, +infinity down to -infinity, lets the first bin set both ends;
    // without a bin hi stays below lo, and the test after the loop returns a null image.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (size_t b = 0; b < band.deg.size(); ++b) {
        lo = std::min(lo, band.lower[b]);
        hi = std::max(hi, band.upper[b]);
    }
    if (!(hi >= lo))
        return QImage();
    QCustomPlot plot;
    plot.setBackground(Qt::white);
    plot.setAntialiasedElements(QCP::aePlottables);
    const QFont font = plot_font(9);
    const QFont bold = plot_font(10, true);
    // The new first row pushes the axes down a row and makes room for the title, which would
    // otherwise meet an occupied cell.
    plot.plotLayout()->insertRow(0);
    plot.plotLayout()->addElement(
        0, 0,
        new QCPTextElement(&plot,
                           QStringLiteral("Constant speed %1: angle error over the turn, 2\u03c3 "
                                          "across %2 revolutions")
                               .arg(number)
                               .arg(format_number(c.revolutions, 0)),
                           bold));
    for (QCPAxis *a : {plot.xAxis, plot.yAxis}) {
        a->setLabelFont(font);
        a->setTickLabelFont(font);
        a->grid()->setPen(QPen(QColor(0xdd, 0xdd, 0xdd), 0));
    }
    plot.xAxis->setLabel(QStringLiteral("angle within the turn (\u00b0)"));
    plot.yAxis->setLabel(QStringLiteral("angle error (\u2033)"));
    const auto series = [&](const std::vector<double> &v) {
        return QVector<double>(v.begin(), v.end());
    };
    const QVector<double> x = series(band.deg);
    const QColor line(0x1f, 0x5f, 0xa8);
    QCPGraph *upper = plot.addGraph();
    upper->setPen(QPen(QColor(0x9d, 0xb9, 0xe0), 1));
    // The true tells QCustomPlot that the keys are already sorted, which holds because
    // repeatability_band() walks the bins upwards. Anything that reorders deg must drop it.
    upper->setData(x, series(band.upper), true);
    upper->setName(QStringLiteral("mean \u00b1 2\u03c3"));
    QCPGraph *lower = plot.addGraph();
    lower->setPen(QPen(QColor(0x9d, 0xb9, 0xe0), 1));
    lower->setData(x, series(band.lower), true);
    // The band is two graphs but one thing to the reader, so only the upper edge keeps a legend
    // entry and its name stands for both.
    lower->removeFromLegend();
    upper->setBrush(QColor(0x1f, 0x5f, 0xa8, 0x40));
    // Without a channel partner the brush would fill from the upper edge to the zero line; with it
    // the fill stops at the lower edge. Both graphs must belong to the same plot.
    upper->setChannelFillGraph(lower);
    // Added last so that the mean line is drawn over the band's fill.
    QCPGraph *mean = plot.addGraph();
    mean->setPen(QPen(line, 1.4));
    mean->setData(x, series(band.mean), true);
    mean->setName(QStringLiteral("mean"));
    plot.legend->setVisible(true);
    plot.legend->setFont(font);
    plot.xAxis->setRange(0, 360);
    // The margin is 5 % of the band's height but at least 0.5″. A band from -10 to 30 gets 2 and
    // shows -12 to 32; a flat one at 1 gets 0.5 and shows 0.5 to 1.5, where a range of no height
    // could not be drawn.
    const double pad = std::max(0.05 * (hi - lo), 0.5);
    plot.yAxis->setRange(lo - pad, hi + pad);
    return plot_image(plot, PICTURE_HEIGHT);
}

QString repeatability_section_html(const Report &r, const std::vector<PagePng> &pictures)
{
    QString rows, figures;
    for (size_t i = 0; i < r.constant_speed.size(); ++i) {
        const Repeatability q = repeatability(r.constant_speed[i].error_curve);
        // A segment without a usable bin gets neither row nor picture, but the numbering does not
        // close up: the next one keeps its own i + 1, the number its picture is also looked up by.
        if (q.bins == 0)
            continue;
        const double width = 360.0 / TURN_BINS;
        rows +=
            QStringLiteral("<tr><td>%1</td><td class=\"num\">%2</td><td class=\"num\">%3</td>"
                           "<td class=\"num\">%4</td><td class=\"num\">%5</td></tr>")
                .arg(i + 1)
                .arg(html_escape(format_number(r.constant_speed[i].revolutions, 0)),
                     html_escape(format_number(q.rms_2sigma_arcsec, 2) + QStringLiteral("\u2033")),
                     html_escape(format_number(q.max_2sigma_arcsec, 2) + QStringLiteral("\u2033")),
                     html_escape(format_number(q.worst_bin * width, 1) + QStringLiteral("\u2013") +
                                 format_number((q.worst_bin + 1) * width, 1) +
                                 QStringLiteral("\u00b0")));
        // The row is already in the table by now, so a segment past the end of pictures, or with
        // an empty PNG, is still listed and lacks only its figure.
        if (i >= pictures.size() || pictures[i].png.isEmpty())
            continue;
        figures += embedded_figure(
            QStringLiteral("fig-repeatability-%1").arg(i + 1), pictures[i],
            QStringLiteral("Constant speed %1: angle error over the turn with its 2\u03c3 band")
                .arg(i + 1),
            PICTURE_HEIGHT,
            QStringLiteral("Constant speed %1: each bin's mean over the revolutions and the band "
                           "2\u03c3 each side.")
                .arg(i + 1));
    }
    // No row means that no segment had a usable bin, and the whole section, heading included, is
    // left out.
    if (rows.isEmpty())
        return {};
    return QStringLiteral(
               "<section id=\"repeatability\"><h2>Repeatability</h2><p>How closely the angle "
               "error repeats turn after turn: twice the \u03c3 of each of the %1 bins of the "
               "curve over a turn, across the revolutions analysed (the noise with it), as the "
               "root mean square over the bins and the largest; each bin's in "
               "error-curve.csv.</p><table id=\"repeatability-table\"><thead><tr><th>Constant "
               "speed</th><th>Revolutions</th><th>2\u03c3, RMS</th><th>2\u03c3, largest</th><th>"
               "At</th></tr></thead><tbody>")
               .arg(TURN_BINS) +
           rows + QStringLiteral("</tbody></table>") + figures +
           (r.constant_speed.size() > PICTURED_SEGMENTS
                ? QStringLiteral("<p>The first %1 segments pictured.</p>")
                      .arg(qulonglong(PICTURED_SEGMENTS))
                : QString()) +
           QStringLiteral("</section>");
}

QString embedded_figure(const QString &id, const PagePng &p, const QString &alt, int height,
                        const QString &caption_html)
{
    // id, alt text and file name are escaped here, so callers pass them plain. The caption is
    // inserted as markup and must arrive escaped where it needs to be.
    return QStringLiteral("<figure id=\"%1\"><img src=\"data:image/png;base64,%2\" alt=\"%3\" "
                          "width=\"%4\" height=\"%5\"/><figcaption>%6 <span class=\"file\">%7"
                          "</span></figcaption></figure>")
        .arg(html_escape(id), QString::fromLatin1(p.png.toBase64()), html_escape(alt))
        .arg(PICTURE_WIDTH)
        .arg(height)
        .arg(caption_html, html_escape(p.file));
}

} // namespace report
