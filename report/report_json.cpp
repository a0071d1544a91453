/*
 * Turns a finished Report into JSON, either as one document in memory or written piece by piece to
 * a file. Small helpers turn each figure into a JSON value, taking most decimals from the figure's
 * own uncertainty, and the segment builders assemble these into objects. One function builds the
 * top-level object for both routes; for the file it leaves a placeholder where the constant-speed
 * segments belong. The writer finds that placeholder in the indented text, writes what comes
 * before it, then the segments one at a time, then the rest, and finishes the file last.
 */
#include "report/report_json.h"

#include "device/line_protocol.h"
#include "report/allan.h"
#include "report/exports.h"
#include "report/noise.h"
#include "report/order_drift.h"
#include "report/precision.h"
#include "report/report_output.h"
#include "report/speed_table.h"
#include "report/summary.h"
#include "report/verdict.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

#include <cmath>

namespace report
{

namespace
{

// JSON holds no infinity or NaN: such a figure is written as null. Every figure is written to
// the decimals it holds.
QJsonValue number(double v, int decimals)
{
    return std::isfinite(v) ? QJsonValue(rounded(v, decimals)) : QJsonValue();
}

QJsonValue phase(double degrees, int decimals)
{
    return std::isfinite(degrees) ? QJsonValue(rounded_phase(degrees, decimals)) : QJsonValue();
}

// JSON numbers are held as doubles here, which are exact for whole numbers up to 2^53, so rows,
// bytes and millisecond stamps below that lose nothing.
QJsonValue count(qint64 v)
{
    return QJsonValue(double(v));
}

// Capture times: a sample at the line rate is 28.6 µs; microseconds hold it.
constexpr int TIME_DECIMALS = 6;

// `unit` becomes part of the keys: "rpm" gives rpm, u_rpm and threshold_rpm. Orders under their
// threshold are listed too, with `detected` false, so a reader must check that flag before using
// an amplitude.
QJsonArray orders(const std::vector<OrderAmplitude> &list, const QString &unit, int fallback)
{
    QJsonArray a;
    for (const OrderAmplitude &o : list) {
        // One number of decimals, taken from the order's own uncertainty, serves amplitude,
        // uncertainty and threshold alike, so the three can be compared digit for digit.
        const int d = decimals_for(o.uncertainty, fallback);
        a.append(QJsonObject{{QStringLiteral("order"), o.order},
                             {unit, number(o.amplitude, d)},
                             {QStringLiteral("u_") + unit, number(o.uncertainty, d)},
                             {QStringLiteral("threshold_") + unit, number(o.threshold, d)},
                             {QStringLiteral("detected"), o.detected},
                             {QStringLiteral("phase_deg"),
                              phase(o.phase_deg, phase_decimals(o.amplitude, o.uncertainty))}});
    }
    return a;
}

QJsonObject standstill_json(const Standstill &s)
{
    const double u_sigma = sigma_uncertainty(s.sigma_counts, s.samples);
    const int d_sigma = decimals_for(u_sigma, 3);
    // The bits are log2(2^20 / 6σ), so a small change in σ moves them by that change over σ·ln 2:
    // σ = 2 counts known to 0.1 gives 0.1 / (2 · 0.693), about 0.07 bit. A σ of zero would divide
    // by zero and takes 0 instead.
    const double u_bits = s.sigma_counts > 0 ? u_sigma / (s.sigma_counts * std::log(2.0)) : 0;
    return QJsonObject{
        {QStringLiteral("from_row"), count(s.from_row)},
        {QStringLiteral("to_row"), count(s.to_row)},
        {QStringLiteral("from_s"), number(s.from_s, TIME_DECIMALS)},
        {QStringLiteral("to_s"), number(s.to_s, TIME_DECIMALS)},
        {QStringLiteral("samples"), count(s.samples)},
        {QStringLiteral("sigma_counts"), number(s.sigma_counts, d_sigma)},
        {QStringLiteral("sigma_arcsec"),
         number(s.sigma_arcsec, decimals_for(u_sigma * ARCSEC_PER_COUNT, 3))},
        // The extremes are whole counts less a trend: a tenth of a count is what they hold.
        {QStringLiteral("pp_counts"), number(s.pp_counts, 1)},
        {QStringLiteral("pp_arcsec"), number(s.pp_arcsec, 1)},
        // Below a count's rounding the resolution bounds the bits: the bound, marked as one.
        {QStringLiteral("effective_bits"), noise_below_resolution(s)
                                               ? number(bits_at_least(), 1)
                                               : number(s.effective_bits, decimals_for(u_bits, 2))},
        {QStringLiteral("effective_bits_at_least"), noise_below_resolution(s)},
        {QStringLiteral("trend_counts_per_s"),
         number(s.trend_counts_per_s,
                decimals_for(slope_uncertainty(s.sigma_counts, s.to_s - s.from_s, s.samples), 3))}};
}

QJsonObject constant_json(const Report &r, const ConstantSpeed &c)
{
    // This uncertainty only sets the decimals of rpm_mean and is not written itself, while the one
    // of the angle's speed is also written, as u_rpm_from_angle.
    const double u_mean = reading_rpm_uncertainty(c);
    const double u_angle = angle_rpm_uncertainty(r, c);
    return QJsonObject{
        {QStringLiteral("from_row"), count(c.from_row)},
        {QStringLiteral("to_row"), count(c.to_row)},
        {QStringLiteral("from_s"), number(c.from_s, TIME_DECIMALS)},
        {QStringLiteral("to_s"), number(c.to_s, TIME_DECIMALS)},
        {QStringLiteral("samples"), count(c.samples)},
        {QStringLiteral("revolutions"), number(c.revolutions, 1)},
        // The rotor's speed from the angle's travel; rpm_mean is the speed reading's mean.
        {QStringLiteral("rpm_from_angle"), number(c.angle_rpm, decimals_for(u_angle, 4))},
        {QStringLiteral("u_rpm_from_angle"), number(u_angle, decimals_for(u_angle, 4))},
        {QStringLiteral("rpm_mean"), number(c.rpm_mean, decimals_for(u_mean, 4))},
        {QStringLiteral("rpm_sigma"),
         number(c.rpm_sigma, decimals_for(sigma_uncertainty(c.rpm_sigma, c.samples), 4))},
        {QStringLiteral("speed_orders"), orders(c.speed_orders, QStringLiteral("rpm"), 4)},
        {QStringLiteral("angle_error_pp_arcsec"),
         number(c.angle_error_pp_arcsec, decimals_for(measured_pp_uncertainty(c), 2))},
        {QStringLiteral("systematic_pp_arcsec"),
         number(c.systematic_pp_arcsec, decimals_for(systematic_pp_uncertainty(c), 2))},
        {QStringLiteral("angle_error_orders"),
         orders(c.angle_error_orders, QStringLiteral("arcsec"), 3)}};
}

QJsonObject source_json(const Report &r)
{
    const SourceInfo &s = r.source_info;
    return QJsonObject{{QStringLiteral("tool_version"), s.tool_version},
                       {QStringLiteral("written_utc"), s.written_utc},
                       {QStringLiteral("options"), QJsonArray::fromStringList(s.options)},
                       {QStringLiteral("path"), s.path.isEmpty() ? r.source : s.path},
                       {QStringLiteral("bytes"), count(s.bytes)},
                       {QStringLiteral("sha256"), s.sha256}};
}

} // namespace

namespace
{

// Where the segments' figures go in the document report.json is written from: each segment is
// made into text on its own and written in this place. No text of the capture's own can be
// this line, whose newline and indent a string's own text cannot hold.
const char SEGMENTS_KEY[] = "constant_speed";
// Must match byte for byte what Indented writes for the placeholder: a newline, four spaces for a
// top-level key, the key, and U+0001 in its escaped form. The key is spelled out again here, so a
// change to SEGMENTS_KEY has to be made in both; otherwise the search misses and the writer falls
// back to building the whole document in memory.
const QByteArray SEGMENTS_PLACE = QByteArrayLiteral("\n    \"constant_speed\": \"\\u0001\"");

// With `with_segments` false no segment is converted at all, and the key holds the one-character
// placeholder string instead of an array. Every other key comes out the same either way.
QJsonObject report_object(const Report &r, bool with_segments)
{
    // This list and those of restarts, gaps and glitches may be shorter than the matching counts
    // written beside them, since the Report keeps only the first entries.
    QJsonArray malformed;
    for (const Malformed &m : r.malformed)
        malformed.append(
            QJsonObject{{QStringLiteral("line"), count(m.line)}, {QStringLiteral("why"), m.why}});
    QJsonArray restarts;
    for (const Restart &x : r.restarts)
        restarts.append(QJsonObject{{QStringLiteral("row"), count(x.row)},
                                    {QStringLiteral("t_ms"), count(x.t_ms)},
                                    {QStringLiteral("t_s"), number(x.t_s, TIME_DECIMALS)}});
    QJsonArray gaps;
    for (const Gap &g : r.gaps)
        gaps.append(QJsonObject{{QStringLiteral("row"), count(g.row)},
                                {QStringLiteral("t_ms"), count(g.t_ms)},
                                {QStringLiteral("t_s"), number(g.t_s, TIME_DECIMALS)},
                                {QStringLiteral("missing_ms"), number(g.missing_ms, 3)},
                                {QStringLiteral("rows_missing"), count(g.rows_missing)}});
    QJsonArray glitches;
    for (const Glitch &g : r.glitches)
        glitches.append(QJsonObject{{QStringLiteral("row"), count(g.row)},
                                    {QStringLiteral("t_ms"), count(g.t_ms)},
                                    {QStringLiteral("t_s"), number(g.t_s, TIME_DECIMALS)},
                                    {QStringLiteral("kind"), glitch_kind_name(g.kind)}});
    QJsonArray standstill;
    for (const Standstill &s : r.standstill)
        standstill.append(standstill_json(s));
    QJsonArray constant;
    if (with_segments)
        for (const ConstantSpeed &c : r.constant_speed)
            constant.append(constant_json(r, c));
    QJsonArray warnings;
    for (const Warning &w : r.warnings)
        warnings.append(QJsonObject{{QStringLiteral("code"), w.code},
                                    {QStringLiteral("where"), w.where},
                                    {QStringLiteral("text"), w.text}});
    // Stays null unless both ends are set; the key is written in either case.
    QJsonValue window;
    if (r.window_from_s && r.window_to_s)
        window = QJsonObject{{QStringLiteral("from_s"), number(*r.window_from_s, TIME_DECIMALS)},
                             {QStringLiteral("to_s"), number(*r.window_to_s, TIME_DECIMALS)}};
    // The rate is counted over the longest stretch's whole milliseconds: about a sample at
    // each end over its length.
    const double u_rate = r.rate_hz * rate_relative_uncertainty(r.rate_samples);
    // QJsonObject keeps its keys sorted, so neither the order here nor that of the inserts below
    // shows in the file.
    QJsonObject top{{QStringLiteral("source"), source_json(r)},
                    {QStringLiteral("rows"), count(r.rows)},
                    {QStringLiteral("rate_hz"), number(r.rate_hz, decimals_for(u_rate, 3))},
                    {QStringLiteral("rate_samples"), count(r.rate_samples)},
                    {QStringLiteral("duration_s"), number(r.duration_s, 3)},
                    {QStringLiteral("malformed_count"), count(r.malformed_count)},
                    {QStringLiteral("restart_count"), count(r.restart_count)},
                    {QStringLiteral("gap_count"), count(r.gap_count)},
                    {QStringLiteral("glitch_count"), count(r.glitch_count)},
                    {QStringLiteral("warnings"), warnings},
                    {QStringLiteral("window"), window},
                    {QStringLiteral("malformed"), malformed},
                    {QStringLiteral("restarts"), restarts},
                    {QStringLiteral("gaps"), gaps},
                    {QStringLiteral("glitches"), glitches},
                    {QStringLiteral("standstill"), standstill},
                    {QLatin1String(SEGMENTS_KEY),
                     with_segments ? QJsonValue(constant) : QJsonValue(QStringLiteral("\u0001"))}};
    // This key and `verdict` are left out when there is nothing to say, unlike `window`, so a
    // script must test for their presence.
    if (!r.no_segment_reason.isEmpty())
        top.insert(QStringLiteral("no_segment_reason"), r.no_segment_reason);
    top.insert(QStringLiteral("exports"), exports_json(r));
    top.insert(QStringLiteral("allan"), allan_json(r));
    top.insert(QStringLiteral("speed_by_speed"), speed_table_json(speed_table(r)));
    top.insert(QStringLiteral("repeatability"), repeatability_json(r));
    top.insert(QStringLiteral("order_drift"), order_drift_json(r));
    if (r.verdict)
        top.insert(QStringLiteral("verdict"), verdict_json(*r.verdict));
    return top;
}

} // namespace

QJsonDocument report_json(const Report &r)
{
    return QJsonDocument(report_object(r, true));
}

// The text without segments is made before the file is opened. The pieces must then go out in file
// order, and the first one that fails ends the writing with false.
bool write_report_json(const Report &r, const QString &dir, QString *error)
{
    // The segments' figures grow with the capture: the rest of the document is made whole, and
    // each segment's object written into its place as Indented would write it, one at a time.
    const QByteArray rest = QJsonDocument(report_object(r, false)).toJson(QJsonDocument::Indented);
    const int place = rest.indexOf(SEGMENTS_PLACE);
    FileWriter file(QDir(dir).filePath(QString::fromLatin1(REPORT_JSON_NAME)));
    if (!file.open(error))
        return false;
    if (place < 0) // cannot be: the key is always there
        return file.write(report_json(r).toJson(QJsonDocument::Indented), error) &&
               file.finish(error);
    // First byte past the placeholder's closing quote. What follows the value, such as the comma
    // before the next key, is therefore kept from the original text.
    const int after = place + SEGMENTS_PLACE.size();
    // The colon is byte 21 of the placeholder, so this is 23: the first write ends just after the
    // key, colon and space, where the array's bracket belongs.
    const int value = SEGMENTS_PLACE.indexOf(": ") + 2; // the placeholder's own text from here
    if (!file.write(rest.constData(), place + value, error))
        return false;
    // The opening bracket waits in the buffer and goes out with the first segment, or with the
    // closing bracket when there are none.
    QByteArray items = QByteArrayLiteral("[");
    for (size_t i = 0; i < r.constant_speed.size(); ++i) {
        const QByteArray one =
            QJsonDocument(constant_json(r, r.constant_speed[i])).toJson(QJsonDocument::Indented);
        // The comma comes before each object but the first, so none is left trailing after the
        // last.
        items += i == 0 ? "\n" : ",\n";
        // Two levels in: each line indented by eight spaces, the last line's feed left off.
        int from = 0;
        // For "{\n}\n", four bytes, the passes start at 0 and 2 and add the two braces, each
        // indented, with a newline between them; `from` is then 4 and the loop ends before the
        // final feed is copied.
        while (from < one.size()) {
            int end = one.indexOf('\n', from);
            if (end < 0)
                end = one.size();
            if (from > 0)
                items += '\n';
            items += "        ";
            items.append(one.constData() + from, end - from);
            from = end + 1;
        }
        if (!file.write(items, error))
            return false;
        // Emptied after each write, so the buffer never holds more than one segment's text.
        items.clear();
    }
    // Four spaces put the bracket level with its key. Without segments the array becomes "[", a
    // newline and the indented "]".
    items += "\n    ]";
    // The file is finished only if both writes succeeded.
    return file.write(items, error) &&
           file.write(rest.constData() + after, rest.size() - after, error) && file.finish(error);
}

} // namespace report
