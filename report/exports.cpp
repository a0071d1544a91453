/*
 * Builds a report's tables as CSV text, writes them to a directory and describes them in JSON and
 * HTML. export_files decides which tables a report has and pairs each file name with the function
 * that builds its text. The writer, the JSON and the page's section go through that same list, so
 * for one report they name the same files. The report is only read, and its segments must be in
 * place before any of these calls, as a table without rows is left out of the list.
 */
#include "report/exports.h"

#include "report/allan.h"
#include "report/correction.h"
#include "report/order_drift.h"
#include "report/precision.h"
#include "report/report_output.h"
#include "report/report_page.h"
#include "report/summary.h"

#include <QDir>
#include <QJsonArray>

#include <cmath>

namespace report
{

namespace
{

// A figure as a CSV field: empty where there is none.
QByteArray field(double v, int decimals)
{
    // NaN and infinity become an empty field rather than a word, and the commas around it keep the
    // row's column count.
    return std::isfinite(v) ? QByteArray::number(v, 'f', decimals) : QByteArray();
}

// Lower and upper edge in degrees, as two fields. Both come from the bin number and not from
// adding widths up, so the upper edge of one bin prints exactly as the lower edge of the next.
QByteArray bin_edges(int b)
{
    const double width = 360.0 / double(TURN_BINS);
    return QByteArray::number(double(b) * width, 'f', 7) + ',' +
           QByteArray::number(double(b + 1) * width, 'f', 7);
}

// Appends a row for each order, detected or not; the last column tells them apart. The series and
// unit are written without quotes, so they must hold no comma or line break.
void order_rows(QByteArray &out, size_t segment, const char *series, const char *unit,
                const std::vector<OrderAmplitude> &orders)
{
    for (const OrderAmplitude &o : orders)
        out += QByteArray::number(qulonglong(segment) + 1) + ',' + series + ',' +
               QByteArray::number(o.order) + ',' + field(o.amplitude, 6) + ',' + unit + ',' +
               field(o.phase_deg, 3) + ',' + field(o.uncertainty, 6) + ',' + field(o.threshold, 6) +
               ',' + (o.detected ? "true" : "false") + '\n';
}

} // namespace

QByteArray error_curve_csv(const Report &r)
{
    QByteArray out("segment,bin,from_deg,to_deg,mean_arcsec,sigma_arcsec,samples\n");
    for (size_t s = 0; s < r.constant_speed.size(); ++s) {
        const TurnCurve &c = r.constant_speed[s].error_curve;
        // Segments count from 1 and bins from 0. The samples set the number of rows, so mean and
        // sigma must be at least as long.
        for (size_t b = 0; b < c.samples.size(); ++b)
            out += QByteArray::number(qulonglong(s) + 1) + ',' + QByteArray::number(qulonglong(b)) +
                   ',' + bin_edges(int(b)) + ',' + field(c.mean[b], 4) + ',' +
                   field(c.sigma[b], 4) + ',' + QByteArray::number(c.samples[b]) + '\n';
    }
    return out;
}

QByteArray orders_csv(const Report &r)
{
    QByteArray out(
        "segment,series,order,amplitude,unit,phase_deg,uncertainty,threshold,detected\n");
    for (size_t s = 0; s < r.constant_speed.size(); ++s) {
        order_rows(out, s, "angle_error", "arcsec", r.constant_speed[s].angle_error_orders);
        order_rows(out, s, "speed", "rpm", r.constant_speed[s].speed_orders);
    }
    return out;
}

QByteArray histogram_csv(const Report &r)
{
    QByteArray out("standstill,from_counts,to_counts,samples\n");
    for (size_t s = 0; s < r.standstill.size(); ++s) {
        const Histogram &h = r.standstill[s].histogram;
        // Each edge is reckoned from the first one: with a first edge of -2.5 and a width of 1,
        // bin 2 runs from -0.5 to 0.5.
        for (size_t b = 0; b < h.bins.size(); ++b)
            out += QByteArray::number(qulonglong(s) + 1) + ',' +
                   field(h.first_edge + double(b) * h.bin_width, 4) + ',' +
                   field(h.first_edge + double(b + 1) * h.bin_width, 4) + ',' +
                   QByteArray::number(h.bins[b]) + '\n';
    }
    return out;
}

QByteArray correction_csv(const Report &r)
{
    QByteArray out("segment,bin,from_deg,to_deg,correction_arcsec,correction_counts\n");
    // The segment number comes from the correction itself, not from its place in this list: a
    // segment without angle-error orders has no correction, so the two can differ.
    for (const Correction &c : r.corrections)
        for (size_t b = 0; b < c.arcsec.size(); ++b)
            out += QByteArray::number(qulonglong(c.segment) + 1) + ',' +
                   QByteArray::number(qulonglong(b)) + ',' + bin_edges(int(b)) + ',' +
                   field(c.arcsec[b], 4) + ',' + field(c.arcsec[b] / ARCSEC_PER_COUNT, 4) + '\n';
    return out;
}

std::vector<ExportFile> export_files(const Report &r)
{
    std::vector<ExportFile> out;
    if (!r.constant_speed.empty()) {
        out.push_back({QStringLiteral("error-curve.csv"),
                       QStringLiteral("the angle error over a turn in %1 bins of the angle, per "
                                      "constant-speed segment: mean, σ and samples")
                           .arg(TURN_BINS),
                       &error_curve_csv});
        out.push_back({QStringLiteral("orders.csv"),
                       QStringLiteral("the orders of the angle error and of the speed, with "
                                      "their phase, uncertainty and detection threshold"),
                       &orders_csv});
    }
    if (has_order_drift(r))
        out.push_back({QStringLiteral("order-drift.csv"),
                       QStringLiteral("each constant-speed segment's orders block by block of "
                                      "revolutions: amplitude and phase"),
                       &order_drift_csv});
    if (!r.standstill.empty()) {
        out.push_back({QStringLiteral("standstill-histogram.csv"),
                       QStringLiteral("each standstill's histogram of the angle about its trend"),
                       &histogram_csv});
        out.push_back({QStringLiteral("allan.csv"),
                       QStringLiteral("each standstill's Allan deviation against averaging time, "
                                      "with the noise-free bits"),
                       &allan_csv});
    }
    // The corrections are a list of their own in the report, so the test is on them and not on the
    // constant-speed segments.
    if (!r.corrections.empty())
        out.push_back({QStringLiteral("correction.csv"),
                       QStringLiteral("the correction to add to the angle in each of %1 bins, "
                                      "from the orders above their detection threshold")
                           .arg(TURN_BINS),
                       &correction_csv});
    return out;
}

bool write_exports(const Report &r, const QString &dir, QString *error)
{
    // The first file that fails ends the loop. Files written before it stay in the directory, and
    // those after it are not tried.
    for (const ExportFile &f : export_files(r))
        if (!write_whole_file(QDir(dir).filePath(f.name), f.csv(r), error))
            return false;
    return true;
}

namespace
{

// A correction's peak-to-peaks, before and after, rest on the segment's orders: to the digits
// their uncertainties leave the segment's systematic figure.
int correction_decimals(const Report &r, const Correction &c)
{
    // An index past the segments gives two decimals instead of a read beyond the list.
    return c.segment < r.constant_speed.size()
               ? decimals_for(systematic_pp_uncertainty(r.constant_speed[c.segment]), 2)
               : 2;
}

} // namespace

QJsonArray repeatability_json(const Report &r)
{
    QJsonArray out;
    for (size_t i = 0; i < r.constant_speed.size(); ++i) {
        const TurnCurve &curve = r.constant_speed[i].error_curve;
        const Repeatability q = repeatability(curve);
        // No bin had enough samples here, and the zeros in q would otherwise read as perfect
        // repetition. Since such a segment is skipped, a reader must match entries by their
        // segment number and not by position.
        if (q.bins == 0)
            continue;
        // Each bin's σ is known to its own samples: the worst bin's to its, the root mean
        // square over the bins to all the bins' together.
        qint64 pooled = 0;
        // Pools the samples of just those bins the figure rests on: bins of 2, 5 and 8 samples
        // give 13, the first being under the minimum of 3.
        for (const qint64 n : curve.samples)
            if (n >= REPEATABILITY_MIN_SAMPLES)
                pooled += n;
        // worst_bin is -1 where there is none, so its sign is tested before the cast to an
        // unsigned index.
        const qint64 worst = q.worst_bin >= 0 && size_t(q.worst_bin) < curve.samples.size()
                                 ? curve.samples[size_t(q.worst_bin)]
                                 : 0;
        const int d_rms = decimals_for(sigma_uncertainty(q.rms_2sigma_arcsec, pooled), 3);
        const int d_max = decimals_for(sigma_uncertainty(q.max_2sigma_arcsec, worst), 3);
        out.append(
            QJsonObject{{QStringLiteral("segment"), int(i + 1)},
                        {QStringLiteral("bins"), q.bins},
                        {QStringLiteral("rms_2sigma_arcsec"), rounded(q.rms_2sigma_arcsec, d_rms)},
                        {QStringLiteral("max_2sigma_arcsec"), rounded(q.max_2sigma_arcsec, d_max)},
                        {QStringLiteral("worst_bin"), q.worst_bin}});
    }
    return out;
}

QJsonObject exports_json(const Report &r)
{
    QJsonArray files, corrections;
    // Names come from the list write_exports uses; the tables themselves are not built here.
    for (const ExportFile &f : export_files(r))
        files.append(f.name);
    for (const Correction &c : r.corrections) {
        QJsonArray orders;
        for (int k : c.orders)
            orders.append(k);
        corrections.append(
            QJsonObject{{QStringLiteral("segment"), int(c.segment + 1)},
                        {QStringLiteral("orders"), orders},
                        {QStringLiteral("systematic_pp_arcsec"),
                         rounded(c.systematic_pp_arcsec, correction_decimals(r, c))},
                        {QStringLiteral("predicted_pp_arcsec"),
                         rounded(c.predicted_pp_arcsec, correction_decimals(r, c))}});
    }
    return QJsonObject{{QStringLiteral("files"), files},
                       {QStringLiteral("corrections"), corrections}};
}

QString exports_section_html(const Report &r)
{
    const std::vector<ExportFile> files = export_files(r);
    QString out = QStringLiteral("<section id=\"exports\"><h2>Exports</h2>");
    if (files.empty())
        return out + QStringLiteral("<p>No segment, so no table to export.</p></section>");
    out += QStringLiteral("<p>Beside report.json, as CSV with a header:</p><ul>");
    // Passing both strings to one arg() call replaces them in a single pass, so a percent sign
    // followed by a digit in the first text is not taken for the second's place.
    for (const ExportFile &f : files)
        out += QStringLiteral("<li><span class=\"file\">%1</span>: %2</li>")
                   .arg(html_escape(f.name), html_escape(f.what));
    out += QStringLiteral("</ul>");
    if (!r.corrections.empty()) {
        out += QStringLiteral("<table id=\"corrections\"><caption>What each correction "
                              "predicts once added: the orders not detected and the step of a "
                              "bin remain.</caption><thead><tr><th>Constant speed</th><th>Orders "
                              "corrected</th><th>Systematic accuracy</th><th>Predicted "
                              "after</th></tr></thead><tbody>");
        for (const Correction &c : r.corrections) {
            // One number of decimals serves both columns, so the figures before and after can be
            // compared digit for digit.
            const int d = correction_decimals(r, c);
            QStringList orders;
            for (int k : c.orders)
                orders << QString::number(k);
            // The number goes in first; the three texts then follow in one call. An empty list of
            // orders is spelled out, as a blank cell would look like a missing value.
            out += QStringLiteral("<tr><td>%1</td><td>%2</td><td class=\"num\">%3</td><td "
                                  "class=\"num\">%4</td></tr>")
                       .arg(c.segment + 1)
                       .arg(orders.isEmpty() ? QStringLiteral("none detected")
                                             : html_escape(orders.join(QStringLiteral(", "))),
                            html_escape(format_number(c.systematic_pp_arcsec, d) +
                                        QStringLiteral("\u2033")),
                            html_escape(format_number(c.predicted_pp_arcsec, d) +
                                        QStringLiteral("\u2033")));
        }
        out += QStringLiteral("</tbody></table>");
    }
    return out + QStringLiteral("</section>");
}

} // namespace report
