/*
 * Condenses the reports of many units into one lot summary and writes it as JSON and as an HTML
 * page with histograms. read_report_json loads a unit through report_from_json, make_lot measures
 * and judges the units and gathers the spreads and pass rates, and write_lot renders the result,
 * with lot_json for the data file. A unit's figures carry no names: their position follows
 * lot_figure_names, and make_lot, lot_json and the unit table of write_lot all index by that
 * order.
 */
#include "report/lot.h"

#include "report/report_output.h"
#include "report/report_page.h"
#include "report/verdict.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <qcustomplot.h>

#include <algorithm>
#include <cmath>

namespace report
{

namespace
{

// Gives NaN for a null or absent number, so that a figure without a measurement stays distinct
// from a measured 0.
double num(const QJsonValue &v)
{
    return v.isDouble() ? v.toDouble() : std::nan("");
}

// The unit is part of the JSON keys: with "arcsec" the amplitude comes from "arcsec", the
// uncertainty from "u_arcsec" and the threshold from "threshold_arcsec".
std::vector<OrderAmplitude> orders_from(const QJsonArray &a, const QString &unit)
{
    std::vector<OrderAmplitude> out;
    for (const QJsonValue &v : a) {
        const QJsonObject o = v.toObject();
        OrderAmplitude x;
        x.order = o.value(QStringLiteral("order")).toInt();
        x.amplitude = num(o.value(unit));
        x.phase_deg = o.value(QStringLiteral("phase_deg")).toDouble();
        x.uncertainty = o.value(QStringLiteral("u_") + unit).toDouble();
        x.threshold = o.value(QStringLiteral("threshold_") + unit).toDouble();
        // An order without the flag counts as detected.
        x.detected = o.value(QStringLiteral("detected")).toBool(true);
        out.push_back(x);
    }
    return out;
}

// Needs a figure that at least one unit measures, since otherwise there are no bins and the bin
// width is 0; write_lot skips such figures. QCustomPlot is a widget, so a QApplication must exist.
QByteArray histogram_png(const FigureSpread &f)
{
    QCustomPlot plot;
    plot.setBackground(Qt::white);
    const QFont font = plot_font(9);
    const QFont bold = plot_font(9, true);
    // The axis rectangle sits in cell 0,0 at first. The new row moves it down and frees that cell
    // for the title.
    plot.plotLayout()->insertRow(0);
    plot.plotLayout()->addElement(
        0, 0,
        new QCPTextElement(&plot, QStringLiteral("%1 across %2 units").arg(f.name).arg(f.units),
                           bold));
    plot.xAxis->setLabel(f.name);
    plot.yAxis->setLabel(QStringLiteral("units"));
    for (QCPAxis *a : {plot.xAxis, plot.yAxis}) {
        a->setLabelFont(font);
        a->setTickLabelFont(font);
    }
    // The plot owns the bars through its axes, so nothing deletes them here.
    auto *bars = new QCPBars(plot.xAxis, plot.yAxis);
    bars->setWidth(f.bin_width * 0.92);
    bars->setPen(Qt::NoPen);
    bars->setBrush(QColor(0x1f, 0x5f, 0xa8));
    QVector<double> x, y;
    // Starting at 1 keeps the vertical range from collapsing to nothing.
    int top = 1;
    for (size_t b = 0; b < f.bins.size(); ++b) {
        // Bars are placed by their centre: with a first edge of 2 and a width of 0.5, bin 0 is
        // drawn at 2.25.
        x << f.first_edge + (double(b) + 0.5) * f.bin_width;
        y << f.bins[b];
        top = std::max(top, f.bins[b]);
    }
    // The last argument promises keys in ascending order, which holds because b only rises.
    bars->setData(x, y, true);
    plot.xAxis->setRange(f.first_edge - f.bin_width * 0.5,
                         f.first_edge + f.bin_width * (double(f.bins.size()) + 0.5));
    plot.yAxis->setRange(0, top * 1.15);
    return plot_png(plot, ORDERS_PICTURE_HEIGHT);
}

// Replaces the dots of a limit's name, so order.1 becomes lot-order-1.png and the only dot left
// starts the extension.
QString file_of(const FigureSpread &f)
{
    QString name = f.name;
    name.replace(QLatin1Char('.'), QLatin1Char('-'));
    return QStringLiteral("lot-%1.png").arg(name);
}

// JSON has no NaN or infinity, so an unmeasured or non-finite figure is written as null.
QJsonValue optional_number(const std::optional<double> &v)
{
    return v && std::isfinite(*v) ? QJsonValue(*v) : QJsonValue();
}

} // namespace

// Absent keys never make this fail; they read as 0, empty text, an empty list or, through num,
// NaN. The caller has to decide beforehand whether the object is a report at all, as
// read_report_json does.
Report report_from_json(const QJsonObject &json)
{
    Report r;
    const QJsonObject source = json.value(QStringLiteral("source")).toObject();
    r.source = source.value(QStringLiteral("path")).toString();
    // Counts go through double because toInt covers just the int range; a double holds whole
    // numbers exactly up to 2^53.
    r.rows = qint64(json.value(QStringLiteral("rows")).toDouble());
    r.duration_s = json.value(QStringLiteral("duration_s")).toDouble();
    r.glitch_count = qint64(json.value(QStringLiteral("glitch_count")).toDouble());
    r.gap_count = qint64(json.value(QStringLiteral("gap_count")).toDouble());
    r.restart_count = qint64(json.value(QStringLiteral("restart_count")).toDouble());
    const QJsonArray gaps = json.value(QStringLiteral("gaps")).toArray();
    // Only the missing time of a gap is read back; its other fields keep their defaults.
    for (const QJsonValue &v : gaps) {
        Gap g;
        g.missing_ms = v.toObject().value(QStringLiteral("missing_ms")).toDouble();
        r.gaps.push_back(g);
    }
    const QJsonArray still = json.value(QStringLiteral("standstill")).toArray();
    for (const QJsonValue &v : still) {
        const QJsonObject o = v.toObject();
        Standstill s;
        s.samples = qint64(o.value(QStringLiteral("samples")).toDouble());
        s.sigma_counts = num(o.value(QStringLiteral("sigma_counts")));
        s.effective_bits = num(o.value(QStringLiteral("effective_bits")));
        r.standstill.push_back(s);
    }
    const QJsonArray constant = json.value(QStringLiteral("constant_speed")).toArray();
    for (const QJsonValue &v : constant) {
        const QJsonObject o = v.toObject();
        ConstantSpeed c;
        c.samples = qint64(o.value(QStringLiteral("samples")).toDouble());
        c.revolutions = o.value(QStringLiteral("revolutions")).toDouble();
        c.rpm_mean = o.value(QStringLiteral("rpm_mean")).toDouble();
        c.systematic_pp_arcsec = num(o.value(QStringLiteral("systematic_pp_arcsec")));
        c.angle_error_pp_arcsec = num(o.value(QStringLiteral("angle_error_pp_arcsec")));
        c.angle_error_orders = orders_from(o.value(QStringLiteral("angle_error_orders")).toArray(),
                                           QStringLiteral("arcsec"));
        c.speed_orders =
            orders_from(o.value(QStringLiteral("speed_orders")).toArray(), QStringLiteral("rpm"));
        r.constant_speed.push_back(c);
    }
    const QJsonValue verdict = json.value(QStringLiteral("verdict"));
    // Without a verdict object r.verdict stays unset, and make_lot then counts the unit as not
    // judged instead of failed.
    if (verdict.isObject()) {
        Verdict v;
        v.pass = verdict[QStringLiteral("pass")].toBool();
        v.limits_file = verdict[QStringLiteral("limits_file")].toString();
        const QJsonArray limits = verdict[QStringLiteral("limits")].toArray();
        for (const QJsonValue &l : limits) {
            LimitCheck c;
            c.name = l[QStringLiteral("name")].toString();
            c.limit = l[QStringLiteral("limit")].toDouble();
            if (l[QStringLiteral("measured")].isDouble())
                c.measured = l[QStringLiteral("measured")].toDouble();
            c.pass = l[QStringLiteral("pass")].toBool();
            c.note = l[QStringLiteral("note")].toString();
            v.limits.push_back(c);
        }
        r.verdict = v;
    }
    return r;
}

// Accepts a file or a folder. The resolved path is stored in *json_path before the file is opened,
// so the caller has it on failure too, while *out is written only on success.
bool read_report_json(const QString &path, Report *out, QString *json_path, QString *error)
{
    const QFileInfo fi(path);
    *json_path = fi.isDir() ? QDir(path).filePath(QStringLiteral("report.json")) : path;
    QFile f(*json_path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(*json_path, f.errorString());
        return false;
    }
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &parse);
    // A parse error leaves a null document, which is no object, so this test covers broken JSON as
    // well as JSON of another shape. The key "rows" serves as the mark of a report.
    if (!doc.isObject() || !doc.object().contains(QStringLiteral("rows"))) {
        *error = QStringLiteral("%1: not a report.json (%2)")
                     .arg(*json_path, parse.error != QJsonParseError::NoError
                                          ? parse.errorString()
                                          : QStringLiteral("no rows"));
        return false;
    }
    *out = report_from_json(doc.object());
    return true;
}

// Each name must be one that limit_named knows, because make_lot dereferences its result
// unchecked. Adding or moving a name changes the columns of the unit table and the order of the
// spreads together.
QStringList lot_figure_names()
{
    return {QStringLiteral("noise_sigma_counts"),
            QStringLiteral("effective_bits_min"),
            QStringLiteral("systematic_pp_arcsec"),
            QStringLiteral("order.1"),
            QStringLiteral("order.2"),
            QStringLiteral("speed_ripple_rpm"),
            QStringLiteral("glitches_per_hour")};
}

// Works in three passes: first each unit's figures and verdict, then the spread of each figure
// across the units, then the pass rate of each limit. The later passes read just what the first
// one stored in lot.units.
Lot make_lot(const std::vector<std::pair<QString, Report>> &units,
             const std::optional<std::vector<Limit>> &limits, const QString &limits_file)
{
    Lot lot;
    const QStringList names = lot_figure_names();
    // These limits have the value 0 and exist to make evaluate_limits measure the headline
    // figures; whether they pass is ignored.
    std::vector<Limit> probes;
    for (const QString &n : names)
        probes.push_back(*limit_named(n));
    for (const auto &[path, r] : units) {
        LotUnit u;
        u.report = path;
        u.source = r.source;
        // The figures are taken by position, so this relies on one check coming back for each
        // probe, in the order of the probes.
        for (const LimitCheck &c : evaluate_limits(r, probes).limits)
            u.figures.push_back(c.measured);
        // Given limits replace the stored verdict, and they also judge a unit whose report holds
        // none.
        std::optional<Verdict> v = r.verdict;
        if (limits)
            v = evaluate_limits(r, *limits, limits_file);
        if (v) {
            // A unit without a verdict keeps pass unset and stays out of with_verdict, the
            // denominator of the lot's pass rate.
            u.pass = v->pass;
            u.checks = v->limits;
            ++lot.with_verdict;
            lot.passed += v->pass ? 1 : 0;
        }
        lot.units.push_back(u);
    }
    for (int k = 0; k < names.size(); ++k) {
        FigureSpread f;
        f.name = names[k];
        const bool low_is_worse = limit_is_minimum(probes[size_t(k)].kind);
        std::vector<double> values;
        for (const LotUnit &u : lot.units) {
            // Non-finite values are dropped along with missing ones, because a single NaN would
            // spoil the mean and the search for the extremes.
            const std::optional<double> &v = u.figures[size_t(k)];
            if (!v || !std::isfinite(*v))
                continue;
            values.push_back(*v);
            // The first measured unit is taken as the worst whatever its value. After that the
            // comparison is strict, so in a tie the earlier unit keeps the place. f.units must be
            // raised after this test, not before.
            const bool worse = f.units == 0 || (low_is_worse ? *v < f.worst : *v > f.worst);
            if (worse) {
                f.worst = *v;
                f.worst_unit = u.source.isEmpty() ? u.report : u.source;
            }
            ++f.units;
        }
        if (!values.empty()) {
            double sum = 0, sum2 = 0;
            for (double v : values)
                sum += v;
            f.mean = sum / double(values.size());
            for (double v : values)
                sum2 += (v - f.mean) * (v - f.mean);
            // Sample deviation, dividing by one less than the number of values: 2, 4 and 6 have
            // the mean 4 and squares summing to 8, so sigma is 2. A single value gets 0, as the
            // division would be by zero.
            f.sigma = values.size() > 1 ? std::sqrt(sum2 / double(values.size() - 1)) : 0;
            const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
            f.min = *lo;
            f.max = *hi;
            // When all values are equal the span comes from their size, with a floor of 1e-9, so
            // the bin width is never 0. Units that all read 5 get a span of 5, bins 0.5 wide and a
            // first edge of 2.5, which puts them in bin 5, near the middle.
            const double span = f.max > f.min ? f.max - f.min : std::max(1e-9, std::abs(f.max));
            f.bin_width = span / LOT_HISTOGRAM_BINS;
            f.first_edge = f.max > f.min ? f.min : f.min - span / 2;
            f.bins.assign(LOT_HISTOGRAM_BINS, 0);
            for (double v : values) {
                // The largest value falls on the upper edge, one past the last bin, and the clamp
                // pulls it back: for values from 2 to 7, the 7 gives (7 - 2) / 0.5 = 10 and is
                // counted in bin 9.
                const int b =
                    std::clamp(int((v - f.first_edge) / f.bin_width), 0, LOT_HISTOGRAM_BINS - 1);
                ++f.bins[size_t(b)];
            }
        }
        // Added even when no unit measures the figure, so lot.figures keeps one entry per name;
        // its units of 0 tell the writers that the other numbers mean nothing.
        lot.figures.push_back(f);
    }
    // Limits are matched by name and listed in the order they first appear. The value shown for a
    // limit is that of the first unit holding it.
    for (const LotUnit &u : lot.units)
        for (const LimitCheck &c : u.checks) {
            auto it = std::find_if(lot.limits.begin(), lot.limits.end(),
                                   [&](const LimitRate &l) { return l.name == c.name; });
            if (it == lot.limits.end()) {
                lot.limits.push_back({c.name, c.limit, 0, 0});
                // push_back may move the elements and invalidate the old iterator, so it is taken
                // again.
                it = lot.limits.end() - 1;
            }
            ++it->units;
            it->passed += c.pass ? 1 : 0;
        }
    return lot;
}

// Keeps the keys in place when there is no value and writes null for them, so a reader can tell
// not measured from 0 and not judged from failed.
QJsonObject lot_json(const Lot &lot)
{
    const QStringList names = lot_figure_names();
    QJsonArray units, figures, limits;
    for (const LotUnit &u : lot.units) {
        QJsonObject f;
        for (int k = 0; k < names.size(); ++k)
            f.insert(names[k], optional_number(u.figures[size_t(k)]));
        units.append(
            QJsonObject{{QStringLiteral("report"), u.report},
                        {QStringLiteral("source"), u.source},
                        {QStringLiteral("pass"), u.pass ? QJsonValue(*u.pass) : QJsonValue()},
                        {QStringLiteral("figures"), f}});
    }
    for (const FigureSpread &f : lot.figures) {
        QJsonArray bins;
        for (int b : f.bins)
            bins.append(b);
        figures.append(QJsonObject{
            {QStringLiteral("name"), f.name},
            {QStringLiteral("units"), f.units},
            {QStringLiteral("mean"), f.units ? QJsonValue(f.mean) : QJsonValue()},
            {QStringLiteral("sigma"), f.units ? QJsonValue(f.sigma) : QJsonValue()},
            {QStringLiteral("min"), f.units ? QJsonValue(f.min) : QJsonValue()},
            {QStringLiteral("max"), f.units ? QJsonValue(f.max) : QJsonValue()},
            {QStringLiteral("worst"), f.units ? QJsonValue(f.worst) : QJsonValue()},
            {QStringLiteral("worst_unit"), f.worst_unit},
            {QStringLiteral("histogram"), QJsonObject{{QStringLiteral("first_edge"), f.first_edge},
                                                      {QStringLiteral("bin_width"), f.bin_width},
                                                      {QStringLiteral("bins"), bins}}}});
    }
    // The pass rate is a fraction here, so 3 of 4 is 0.75; the page shows the same rate as a
    // percentage.
    for (const LimitRate &l : lot.limits)
        limits.append(
            QJsonObject{{QStringLiteral("name"), l.name},
                        {QStringLiteral("limit"), l.limit},
                        {QStringLiteral("passed"), l.passed},
                        {QStringLiteral("units"), l.units},
                        {QStringLiteral("pass_rate"),
                         l.units ? QJsonValue(double(l.passed) / l.units) : QJsonValue()}});
    return QJsonObject{
        {QStringLiteral("units"), units},
        {QStringLiteral("figures"), figures},
        {QStringLiteral("limits"), limits},
        {QStringLiteral("passed"), lot.passed},
        {QStringLiteral("with_verdict"), lot.with_verdict},
        {QStringLiteral("pass_rate"),
         lot.with_verdict ? QJsonValue(double(lot.passed) / lot.with_verdict) : QJsonValue()}};
}

// Builds the page and draws the pictures in memory before it writes a file, so a picture that
// fails to draw leaves the folder untouched. A write that fails later can leave some of the files
// behind.
bool write_lot(const Lot &lot, const QString &dir, QString *error)
{
    const QDir out(dir);
    const QStringList names = lot_figure_names();
    // Once the page has loaded, its script records on the root element how many pictures were
    // decoded, for example "7 of 7", so a program driving a browser can check the page.
    QString html = QStringLiteral(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n<title>Encoder "
        "lot</title>\n<style>\nbody { margin: 0 auto; max-width: 980px; padding: 24px 28px 48px; "
        "color: #1d2530; font: 15px/1.45 \"DejaVu Sans\", \"Segoe UI\", Helvetica, Arial, "
        "sans-serif; }\nh2 { font-size: 19px; border-bottom: 1px solid #d5dae1; }\ntable { "
        "border-collapse: collapse; font-size: 12px; width: 100%; margin: 8px 0 14px; }\nth, td "
        "{ border-bottom: 1px solid #d5dae1; padding: 3px 5px; text-align: left; }\nthead th { "
        "background: #f3f5f8; }\ntd.num { text-align: right; white-space: nowrap; }\n.pass { "
        "color: #2e7d32; } .fail { color: #b3261e; }\nfigure { margin: 10px 0; break-inside: "
        "avoid; }\nfigure img { width: 100%; max-width: 900px; height: auto; }\n@page { size: "
        "A4; margin: 14mm 12mm 16mm; }\n@media print { body { max-width: none; padding: 0; } "
        "thead { display: table-header-group; } tr { break-inside: avoid; } }\n</style>\n<script>\n"
        "window.addEventListener('load', function () {\n  var all = "
        "Array.prototype.slice.call(document.images);\n  var shown = all.filter(function (img) { "
        "return img.complete ? img.naturalWidth > 0 : false; });\n  "
        "document.documentElement.setAttribute('data-pictures-loaded', shown.length + ' of ' + "
        "all.length);\n});\n</script>\n</head>\n<body>\n");
    html += QStringLiteral("<h1>Encoder lot: %1 units</h1>").arg(lot.units.size());
    // The line is coloured as a pass only when all judged units pass; units without a verdict are
    // not in either number.
    if (lot.with_verdict > 0)
        html += QStringLiteral("<p class=\"%1\"><b>%2 of %3 units pass every limit.</b></p>")
                    .arg(lot.passed == lot.with_verdict ? QStringLiteral("pass")
                                                        : QStringLiteral("fail"))
                    .arg(lot.passed)
                    .arg(lot.with_verdict);
    if (!lot.limits.empty()) {
        html += QStringLiteral("<h2>Pass rate per limit</h2><table id=\"lot-limits\"><thead><tr>"
                               "<th>Limit</th><th>Value</th><th>Passed</th><th>Rate</th></tr>"
                               "</thead><tbody>");
        // make_lot gives each rate at least one unit; the lower bound of 1 on the divisor keeps a
        // Lot filled in otherwise from dividing by 0.
        for (const LimitRate &l : lot.limits)
            html +=
                QStringLiteral("<tr><td>%1</td><td class=\"num\">%2</td><td class=\"num\">%3 "
                               "of %4</td><td class=\"num\">%5 %</td></tr>")
                    .arg(html_escape(l.name), html_escape(format_number(l.limit, 2)))
                    .arg(l.passed)
                    .arg(l.units)
                    .arg(html_escape(format_number(100.0 * l.passed / std::max(1, l.units), 0)));
        html += QStringLiteral("</tbody></table>");
    }
    html += QStringLiteral("<h2>Figures across the lot</h2><table id=\"lot-figures\"><thead><tr>"
                           "<th>Figure</th><th>Units</th><th>Mean</th><th>\u03c3</th><th>Min</th>"
                           "<th>Max</th><th>Worst</th><th>Worst unit</th></tr></thead><tbody>");
    for (const FigureSpread &f : lot.figures) {
        // Shows a dash for a figure that no unit measures, where the stored zeros would look like
        // results.
        auto n = [&](double v) {
            return f.units ? html_escape(format_number(v, 3)) : QStringLiteral("\u2014");
        };
        html += QStringLiteral("<tr><td>%1</td><td class=\"num\">%2</td><td class=\"num\">%3</td>"
                               "<td class=\"num\">%4</td><td class=\"num\">%5</td><td "
                               "class=\"num\">%6</td><td class=\"num\">%7</td><td>%8</td></tr>")
                    .arg(html_escape(f.name))
                    .arg(f.units)
                    .arg(n(f.mean), n(f.sigma), n(f.min), n(f.max), n(f.worst),
                         html_escape(f.worst_unit));
    }
    html += QStringLiteral("</tbody></table>");
    std::vector<std::pair<QString, QByteArray>> pictures;
    for (const FigureSpread &f : lot.figures) {
        if (f.units == 0)
            continue;
        const QByteArray png = histogram_png(f);
        if (png.isEmpty()) {
            *error = QStringLiteral("cannot draw %1").arg(file_of(f));
            return false;
        }
        // Each picture is used twice: embedded as base64, so the page can be passed on alone, and
        // kept here to be written as a file of its own.
        pictures.emplace_back(file_of(f), png);
        html += QStringLiteral("<figure><img src=\"data:image/png;base64,%1\" alt=\"%2\" "
                               "width=\"%3\" height=\"%4\"/><figcaption>%2 "
                               "<span class=\"file\">%5</span></figcaption></figure>")
                    .arg(QString::fromLatin1(png.toBase64()),
                         html_escape(QStringLiteral("%1 across the units").arg(f.name)))
                    .arg(PICTURE_WIDTH)
                    .arg(ORDERS_PICTURE_HEIGHT)
                    .arg(html_escape(file_of(f)));
    }
    html += QStringLiteral("<h2>Units</h2><table id=\"lot-units\"><thead><tr><th>Unit</th>"
                           "<th>Verdict</th>");
    // The headings come from names and the cells below from u.figures, which match because both
    // follow lot_figure_names.
    for (const QString &name : names)
        html += QStringLiteral("<th>%1</th>").arg(html_escape(name));
    html += QStringLiteral("</tr></thead><tbody>");
    for (const LotUnit &u : lot.units) {
        // The capture names the unit, with the report's path standing in when the source is empty.
        // A unit that was not judged gets no class and a dash.
        html += QStringLiteral("<tr><td>%1</td><td class=\"%2\">%3</td>")
                    .arg(html_escape(u.source.isEmpty() ? u.report : u.source),
                         u.pass ? (*u.pass ? QStringLiteral("pass") : QStringLiteral("fail"))
                                : QString(),
                         u.pass ? (*u.pass ? QStringLiteral("pass") : QStringLiteral("fail"))
                                : QStringLiteral("\u2014"));
        for (const std::optional<double> &v : u.figures)
            html += QStringLiteral("<td class=\"num\">%1</td>")
                        .arg(v ? html_escape(format_number(*v, 2)) : QStringLiteral("\u2014"));
        html += QStringLiteral("</tr>");
    }
    html += QStringLiteral("</tbody></table><p>The figures are in lot.json beside this page."
                           "</p></body></html>\n");
    for (const auto &[name, png] : pictures)
        if (!write_whole_file(out.filePath(name), png, error))
            return false;
    // index.html goes last, and the && skips it when lot.json cannot be written, so the page is
    // not written without the data file it refers to.
    return write_whole_file(out.filePath(QString::fromLatin1(LOT_JSON_NAME)),
                            QJsonDocument(lot_json(lot)).toJson(QJsonDocument::Indented), error) &&
           write_whole_file(out.filePath(QStringLiteral("index.html")), html.toUtf8(), error);
}

} // namespace report
