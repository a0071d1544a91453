// The comparison's page: two captures' figures side by side, their orders and their error
// curves over the turn overlaid, each capture's verdict when limits were given.

#include "report/compare.h"

#include "report/precision.h"
#include "report/report_output.h"
#include "report/report_page.h"
#include "report/verdict.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <qcustomplot.h>

#include <cmath>

namespace report
{

namespace
{

// Both pictures share these two colours, so a reader can carry blue for before and red for after
// from one to the other.
const QColor COLOUR_BEFORE(0x1f, 0x5f, 0xa8);
const QColor COLOUR_AFTER(0xc6, 0x28, 0x28);

void style(QCustomPlot &plot, const QString &title, const QString &x, const QString &y)
{
    plot.setBackground(Qt::white);
    plot.setAntialiasedElements(QCP::aePlottables);
    // The new top row pushes the axes down and leaves an empty cell for the title. Without it, the
    // cell at row 0 is already taken by the axes. The layout then owns the title element.
    plot.plotLayout()->insertRow(0);
    plot.plotLayout()->addElement(0, 0, new QCPTextElement(&plot, title, plot_font(10, true)));
    for (QCPAxis *a : {plot.xAxis, plot.yAxis}) {
        a->setLabelFont(plot_font(9));
        a->setTickLabelFont(plot_font(8));
        // A pen of width 0 is cosmetic in Qt: it stays one pixel wide at whatever scale the plot
        // is drawn.
        a->grid()->setPen(QPen(QColor(0xdd, 0xdd, 0xdd), 0));
    }
    plot.xAxis->setLabel(x);
    plot.yAxis->setLabel(y);
    plot.legend->setVisible(true);
    plot.legend->setFont(plot_font(8));
}

// The error curves' bin means, each less its own mean, against the angle.
QByteArray draw_curves(const ConstantSpeed *before, const ConstantSpeed *after)
{
    // QCustomPlot is a widget, so a QApplication must exist before this runs, even though nothing
    // is shown on screen.
    QCustomPlot plot;
    style(plot, QStringLiteral("Angle error over the turn, before and after"),
          QStringLiteral("angle within the turn (\u00b0)"), QStringLiteral("angle error (\u2033)"));
    auto add = [&](const ConstantSpeed *c, const QColor &colour, const QString &name) {
        // A capture without a curve adds no graph, and so no legend entry; the other is still
        // drawn.
        if (!c || c->error_curve.mean.empty())
            return;
        QVector<double> x, y;
        double sum = 0;
        int n = 0;
        // A bin that no sample fell into holds NaN, and a single one would turn the whole sum into
        // NaN. The mean gives each filled bin the same weight, however many samples it holds.
        for (double v : c->error_curve.mean)
            if (std::isfinite(v)) {
                sum += v;
                ++n;
            }
        // Taking out each curve's own mean puts both around zero, so they differ by shape and not
        // by a constant offset. Bin means of 10, NaN and 14 have the mean 12 and are drawn as -2
        // and +2, with no point for the empty bin.
        const double mean = n > 0 ? sum / n : 0;
        for (size_t b = 0; b < c->error_curve.mean.size(); ++b) {
            if (!std::isfinite(c->error_curve.mean[b]))
                continue;
            // The point sits in the middle of its bin: with 360 bins, bin 0 is drawn at 0.5° and
            // the last at 359.5°.
            x << (double(b) + 0.5) * 360.0 / double(c->error_curve.mean.size());
            y << c->error_curve.mean[b] - mean;
        }
        QCPGraph *g = plot.addGraph();
        g->setName(name);
        g->setPen(QPen(colour, 1.4));
        // The last argument promises that the angles are already in ascending order, which the
        // loop over the bins ensures. Data in another order would need the plot to sort it.
        g->setData(x, y, true);
    };
    add(before, COLOUR_BEFORE, QStringLiteral("before"));
    add(after, COLOUR_AFTER, QStringLiteral("after"));
    plot.xAxis->setRange(0, 360);
    // This fits the error axis to the curves, but moves the angle axis to the first and last
    // points as well, so the full turn is set again afterwards.
    plot.rescaleAxes(true);
    plot.xAxis->setRange(0, 360);
    QCPRange y = plot.yAxis->range();
    // A range under 1″ is widened to 1″ about its centre, so that a nearly flat curve isn't blown
    // up to fill the picture: 0.2 to 0.4 becomes -0.2 to 0.8. The margin of 5 % at each end is
    // added after that, from the widened range.
    if (y.size() < 1)
        y = QCPRange(y.center() - 0.5, y.center() + 0.5);
    plot.yAxis->setRange(y.lower - 0.05 * y.size(), y.upper + 0.05 * y.size());
    return plot_png(plot, PICTURE_HEIGHT);
}

// Each compared order gets a slot by its place in the list, not by its number, so orders 1, 2 and
// 64 stand evenly spaced; the tick labels carry the real numbers. Undetected sides are drawn too,
// at the amplitude they hold.
QByteArray draw_orders(const Comparison &c)
{
    QCustomPlot plot;
    style(plot, QStringLiteral("Angle error by order, before and after"),
          QStringLiteral("order of the revolution"),
          QStringLiteral("amplitude (\u2033, a sine's peak)"));
    QVector<double> kb, ka, vb, va;
    QSharedPointer<QCPAxisTickerText> ticker(new QCPAxisTickerText);
    for (size_t i = 0; i < c.orders.size(); ++i) {
        // A pair is centred on its slot. With a width of 0.34 the left bar covers -0.35 to -0.01
        // and the right one 0.01 to 0.35, so they don't overlap, and 0.3 is left before the next
        // pair. A wider bar needs a larger offset.
        kb << double(i) - 0.18;
        ka << double(i) + 0.18;
        vb << c.orders[i].before.amplitude;
        va << c.orders[i].after.amplitude;
        ticker->addTick(double(i), QString::number(c.orders[i].order));
    }
    auto bars = [&](const QVector<double> &k, const QVector<double> &v, const QColor &colour,
                    const QString &name) {
        // The plot takes ownership of the bars through their axes, so they are not deleted here.
        auto *b = new QCPBars(plot.xAxis, plot.yAxis);
        b->setName(name);
        b->setWidth(0.34);
        b->setPen(Qt::NoPen);
        b->setBrush(colour);
        b->setData(k, v, true);
    };
    bars(kb, vb, COLOUR_BEFORE, QStringLiteral("before"));
    bars(ka, va, COLOUR_AFTER, QStringLiteral("after"));
    plot.xAxis->setTicker(ticker);
    // Three orders give -0.7 to 2.7, which leaves the same space at both ends. Counting at least
    // one slot keeps the range from turning over when the list is empty.
    plot.xAxis->setRange(-0.7, double(std::max<size_t>(1, c.orders.size())) - 0.3);
    // Starting at 1″ gives the axis a height even with no orders, and keeps very small amplitudes
    // looking small.
    double top = 1;
    for (const QVector<double> *side : {&vb, &va})
        for (double v : *side)
            top = std::max(top, v);
    plot.yAxis->setRange(0, top * 1.1);
    return plot_png(plot, ORDERS_PICTURE_HEIGHT);
}

QString number_or_dash(const std::optional<double> &v, int decimals)
{
    return v ? format_number(*v, decimals) : QStringLiteral("\u2014");
}

// The page uses fixed places for each figure, while the JSON takes its digits from the
// uncertainties, so the two can show the same value with different digits. A new count has to be
// named here: its empty unit is not looked at.
int decimals_for(const FigureChange &f)
{
    if (f.key == QLatin1String("glitches") || f.key == QLatin1String("gaps"))
        return 0;
    if (f.key.endsWith(QLatin1String("rpm")))
        return 3;
    return 2;
}

QString figures_table(const Comparison &c)
{
    QString out = QStringLiteral("<table id=\"figures\"><thead><tr><th>Figure</th><th>Before</th>"
                                 "<th>After</th><th>Change</th></tr></thead><tbody>");
    for (const FigureChange &f : c.figures) {
        const int d = decimals_for(f);
        // The arcsecond sign stands directly against the number and other units follow a space. A
        // count has no unit and gets neither.
        const QString unit = f.unit.isEmpty() || f.unit == QStringLiteral("\u2033")
                                 ? f.unit
                                 : QStringLiteral(" ") + f.unit;
        QString change = QStringLiteral("\u2014");
        if (f.before && f.after) {
            const double delta = *f.after - *f.before;
            change = (delta > 0 ? QStringLiteral("+") : QString()) + format_number(delta, d) + unit;
            // No percentage is given from a start of zero, which would divide by zero, nor for the
            // counts, which are the figures with no decimals. Noise going from 2 to 2.5 counts
            // reads as +0.50 counts (25 %).
            if (*f.before != 0 && d > 0)
                change += QStringLiteral(" (%1 %)").arg(format_number(100 * delta / *f.before, 0));
        }
        // All four strings go in with one call, which fills the places in a single pass. The per
        // cent sign in the change is therefore not taken for another place, as it could be with
        // chained calls.
        out += QStringLiteral("<tr><td>%1</td><td class=\"num\">%2</td><td class=\"num\">%3</td>"
                              "<td class=\"num\">%4</td></tr>")
                   .arg(html_escape(f.name),
                        html_escape(number_or_dash(f.before, d) + (f.before ? unit : QString())),
                        html_escape(number_or_dash(f.after, d) + (f.after ? unit : QString())),
                        html_escape(change));
    }
    return out + QStringLiteral("</tbody></table>");
}

QString orders_table(const Comparison &c)
{
    if (c.orders.empty())
        return QStringLiteral("<p>No orders to compare: each capture needs a constant-speed "
                              "segment of a whole revolution.</p>");
    QString out = QStringLiteral(
        "<table id=\"orders\"><thead><tr><th>Order</th><th>Before</th><th>Phase before</th>"
        "<th>After</th><th>Phase after</th><th>Change</th><th>Phase change</th></tr></thead>"
        "<tbody>");
    const QString sec = QStringLiteral("\u2033"), deg = QStringLiteral("\u00b0");
    // An undetected order is shown as an upper limit, the larger of its amplitude and its
    // threshold: 1″ measured under a threshold of 3″ reads as < 3.00″.
    auto amp = [&](const OrderAmplitude &o) {
        return o.detected ? format_number(o.amplitude, 2) + sec
                          : QStringLiteral("< ") +
                                format_number(std::max(o.amplitude, o.threshold), 2) + sec;
    };
    for (const OrderChange &o : c.orders) {
        const double delta = o.amplitude_change();
        // This text stands only when both sides are detected; the cases below replace it
        // otherwise.
        QString change =
            (delta > 0 ? QStringLiteral("+") : QString()) + format_number(delta, 2) + sec;
        if (o.before.amplitude > 0)
            change +=
                QStringLiteral(" (%1 %)").arg(format_number(100 * delta / o.before.amplitude, 0));
        // Below its threshold an order's amplitude is a bound and its phase the noise's: no
        // change is measured against it.
        // Below its threshold an order's amplitude is a bound and its phase the noise's: a
        // change against it is a bound too, and none is measured between two bounds.
        const QString dash = QStringLiteral("\u2014");
        const auto bound = [](const OrderAmplitude &x) {
            return std::max(x.amplitude, x.threshold);
        };
        const bool both = o.before.detected && o.after.detected;
        // The order has dropped out of sight, so it fell by at least the difference to the bound.
        // From 12″ to an undetected order with a bound of 3″, the change reads < -9.00″ (< -75 %).
        if (o.before.detected && !o.after.detected) {
            const double at_most = bound(o.after) - o.before.amplitude;
            change = QStringLiteral("< ") + format_number(at_most, 2) + sec;
            if (o.before.amplitude > 0)
                change += QStringLiteral(" (< %1 %)")
                              .arg(format_number(100 * at_most / o.before.amplitude, 0));
        } else if (!o.before.detected && o.after.detected) {
            // The reverse case: from a bound of 3″ to a detected 12″ the rise is more than 9″. No
            // percentage follows, because the amplitude it would be taken from is itself only a
            // bound.
            change =
                QStringLiteral("> +") + format_number(o.after.amplitude - bound(o.before), 2) + sec;
        } else if (!both) {
            change = dash;
        }
        const auto phase = [&](const OrderAmplitude &x) {
            return x.detected ? format_number(rounded_phase(x.phase_deg, 1), 1) + deg : dash;
        };
        // The order's number goes in first and takes the lowest place; the six strings then fill
        // the other six in one pass. A new column has to keep the places, the arguments and the
        // table's head in step.
        out += QStringLiteral("<tr><td class=\"num\">%1</td><td class=\"num\">%2</td><td "
                              "class=\"num\">%3</td><td class=\"num\">%4</td><td "
                              "class=\"num\">%5</td><td class=\"num\">%6</td><td "
                              "class=\"num\">%7</td></tr>")
                   .arg(o.order)
                   .arg(html_escape(amp(o.before)), html_escape(phase(o.before)),
                        html_escape(amp(o.after)), html_escape(phase(o.after)), html_escape(change),
                        html_escape(both ? format_number(o.phase_change_deg(), 1) + deg : dash));
    }
    return out + QStringLiteral("</tbody></table>");
}

// The picture is embedded as base64, so the page shows it without the PNG beside it; the file name
// is only printed in the caption. The caption fills two places, the alternative text and the
// visible line. It is in the string before the later calls look for their places, so it must not
// itself contain a marker such as %4.
QString figure_html(const QString &id, const QByteArray &png, int height, const QString &file,
                    const QString &caption)
{
    return QStringLiteral("<figure id=\"%1\"><img src=\"data:image/png;base64,%2\" alt=\"%3\" "
                          "width=\"%4\" height=\"%5\"/><figcaption>%3 <span "
                          "class=\"file\">%6</span></figcaption></figure>")
        .arg(id, QString::fromLatin1(png.toBase64()), html_escape(caption))
        .arg(PICTURE_WIDTH)
        .arg(height)
        .arg(html_escape(file));
}

// Counts from 1, as the JSON's segments do: index 0 of the standstills is "standstill 1".
QString segment_name(const char *kind, int i)
{
    return i >= 0 ? QStringLiteral("%1 %2").arg(QLatin1String(kind)).arg(i + 1)
                  : QStringLiteral("none");
}

// The page up to its open body, which write_comparison closes after the footer. It is added as it
// stands and not through arg(), because the style sheet is full of per cent signs. The
// data-pictures count must match the figures that write_comparison adds. Once the page has loaded,
// the script records how many images really decoded, such as "2 of 2", in an attribute that a
// program can read; a broken image has a natural width of 0 and is not counted.
const char PAGE_HEAD[] = R"(<!DOCTYPE html>
<html lang="en" data-pictures="2">
<head>
<meta charset="utf-8"/>
<meta name="viewport" content="width=device-width, initial-scale=1"/>
<title>Encoder comparison</title>
<style>
body { margin: 0 auto; max-width: 980px; padding: 24px 28px 48px; color: #1d2530;
  font: 15px/1.45 "DejaVu Sans", "Segoe UI", Helvetica, Arial, sans-serif; }
h1 { font-size: 26px; margin: 0 0 4px; }
h2 { font-size: 19px; margin: 28px 0 8px; padding-bottom: 3px; border-bottom: 1px solid #d5dae1; }
.source { font-family: "DejaVu Sans Mono", Consolas, monospace; color: #5b6573; word-break: break-all; margin: 2px 0; }
.verdict { font-weight: bold; padding: 8px 12px; border-radius: 4px; }
table { border-collapse: collapse; margin: 8px 0 14px; font-size: 13px; width: 100%; }
th, td { border-bottom: 1px solid #d5dae1; padding: 3px 6px; text-align: left; vertical-align: top; }
thead th { background: #f3f5f8; }
td.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
figure { margin: 10px 0 18px; break-inside: avoid; page-break-inside: avoid; }
figure img { display: block; width: 100%; max-width: 900px; height: auto; border: 1px solid #d5dae1; }
figcaption { font-size: 12px; color: #5b6573; margin-top: 4px; }
.file { font-family: "DejaVu Sans Mono", Consolas, monospace; }
.note { font-size: 12px; color: #5b6573; }
@page { size: A4; margin: 14mm 12mm 16mm; }
@media print {
  body { max-width: none; padding: 0; font-size: 10pt; }
  table { font-size: 8pt; }
  thead { display: table-header-group; }
  tr { break-inside: avoid; page-break-inside: avoid; }
  h2 { break-after: avoid; page-break-after: avoid; }
  figure img { max-width: 100%; border: none; }
}
</style>
<script>
window.addEventListener('load', function () {
  var all = Array.prototype.slice.call(document.images);
  var shown = all.filter(function (img) { return img.complete ? img.naturalWidth > 0 : false; });
  document.documentElement.setAttribute('data-pictures-loaded', shown.length + ' of ' + all.length);
});
</script>
</head>
<body>
)";

bool save(const QString &path, const QByteArray &bytes, QString *error)
{
    return write_whole_file(path, bytes, error);
}

} // namespace

// The indices in c must come from compare_reports on these same two reports, as they are used here
// without a check against the vectors' sizes. The error pointer must not be null: a failed drawing
// writes through it.
bool write_comparison(const Report &before, const Report &after, const Comparison &c,
                      const QString &dir, QString *error)
{
    const QDir out(dir);
    const ConstantSpeed *cb =
        c.before_constant >= 0 ? &before.constant_speed[size_t(c.before_constant)] : nullptr;
    const ConstantSpeed *ca =
        c.after_constant >= 0 ? &after.constant_speed[size_t(c.after_constant)] : nullptr;
    // Both pictures are drawn before anything is written, so a failure to draw leaves the
    // directory as it was.
    const QByteArray curves = draw_curves(cb, ca);
    const QByteArray orders = draw_orders(c);
    if (curves.isEmpty() || orders.isEmpty()) {
        *error = QStringLiteral("cannot draw the comparison's pictures");
        return false;
    }

    QString page = QString::fromUtf8(PAGE_HEAD);
    page += QStringLiteral("<h1>Encoder comparison: before and after</h1>");
    page += QStringLiteral("<p class=\"source\">before: %1</p><p class=\"source\">after: %2</p>")
                .arg(html_escape(before.source), html_escape(after.source));
    page += QStringLiteral("<p class=\"note\">Compared: before %1 and %2, after %3 and %4 (the "
                           "longest of each kind).</p>")
                .arg(segment_name("standstill", c.before_standstill),
                     segment_name("constant speed", c.before_constant),
                     segment_name("standstill", c.after_standstill),
                     segment_name("constant speed", c.after_constant));
    if (before.verdict || after.verdict) {
        page += QStringLiteral("<h2>Verdicts</h2>");
        for (const auto &[name, r] :
             {std::pair<const char *, const Report *>{"Before", &before}, {"After", &after}}) {
            if (!r->verdict)
                continue;
            // Both verdicts come from the same function with the same ids, which must be unique
            // within a page, so each gets its side's name: verdict-before, verdict-limits-before.
            // The first search includes the closing quote and so doesn't touch the limits' id. The
            // heading drops one level to sit under "Verdicts". These searches need the exact text
            // that verdict_section_html produces; if that changes, they silently replace nothing.
            QString v = verdict_section_html(*r->verdict);
            const QString key = QString::fromLatin1(name).toLower();
            v.replace(QStringLiteral("id=\"verdict\""),
                      QStringLiteral("id=\"verdict-%1\"").arg(key));
            v.replace(QStringLiteral("id=\"verdict-limits\""),
                      QStringLiteral("id=\"verdict-limits-%1\"").arg(key));
            v.replace(QStringLiteral("<h2>Verdict</h2>"),
                      QStringLiteral("<h3>%1</h3>").arg(QLatin1String(name)));
            page += v;
        }
    }
    page += QStringLiteral("<h2>Figures</h2>") + figures_table(c);
    page += QStringLiteral("<h2>Orders of the angle error</h2>") + orders_table(c);
    page += QStringLiteral("<p class=\"note\">Each order detected in either capture. An "
                           "order's phase is that of its sine against the angle: the encoder's "
                           "own error keeps its phase in either direction of turning, while a "
                           "lag of the angle (a filter) turns it with the direction and grows "
                           "with the speed.</p>");
    // The height must be the one draw_orders rendered with, or the page would state the wrong
    // proportions for the image.
    page += figure_html(QStringLiteral("orders-picture"), orders, ORDERS_PICTURE_HEIGHT,
                        QStringLiteral("compare-orders.png"),
                        QStringLiteral("The angle error's orders before and after."));
    page += QStringLiteral("<h2>Error over the turn</h2>");
    page += figure_html(QStringLiteral("curves-picture"), curves, PICTURE_HEIGHT,
                        QStringLiteral("compare-error.png"),
                        QStringLiteral("The angle error over the turn, before and after, each "
                                       "the mean of its bin less the curve's own mean."));
    page += QStringLiteral("<footer class=\"note\">Written by encoder_report; the figures are "
                           "in comparison.json beside this page.</footer></body></html>\n");

    const QByteArray json =
        QJsonDocument(comparison_json(before, after, c)).toJson(QJsonDocument::Indented);
    // The chain stops at the first failure and returns false, leaving the files already written in
    // place. The page goes last, so a new index.html appears only once the pictures and the JSON
    // it names are there.
    return save(out.filePath(QStringLiteral("compare-orders.png")), orders, error) &&
           save(out.filePath(QStringLiteral("compare-error.png")), curves, error) &&
           save(out.filePath(QString::fromLatin1(COMPARISON_JSON_NAME)), json, error) &&
           save(out.filePath(QStringLiteral("index.html")), page.toUtf8(), error);
}

} // namespace report
