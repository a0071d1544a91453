// The page: one template whose sections are filled by the page's parts (page_parts.h), its
// pictures drawn, encoded and written beside it.

#include "report/report_page.h"

#include "report/allan.h"
#include "report/exports.h"
#include "report/order_drift.h"
#include "report/page_parts.h"
#include "report/repeatability.h"
#include "report/report_output.h"
#include "report/speed_table.h"
#include "report/verdict.h"

#include <QBuffer>
#include <QDir>
#include <QHash>

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

namespace report
{

using namespace page;

namespace
{

// The page: one template, its slots filled in one pass so that no filled text is read as a slot.
const char PAGE_TEMPLATE[] = R"(<!DOCTYPE html>
<html lang="en" data-pictures="{{PICTURES}}">
<head>
<meta charset="utf-8"/>
<meta name="viewport" content="width=device-width, initial-scale=1"/>
<title>Encoder report {{DASH}} {{SOURCE}}</title>
<style>
:root { --ink: #1d2530; --muted: #5b6573; --rule: #d5dae1; --band: #f3f5f8; --alert: #b3261e; --ok: #2e7d32; }
* { box-sizing: border-box; }
body { margin: 0 auto; max-width: 980px; padding: 24px 28px 48px; color: var(--ink);
  font: 15px/1.45 "DejaVu Sans", "Segoe UI", Helvetica, Arial, sans-serif; }
header { border-bottom: 3px solid var(--ink); margin-bottom: 12px; }
h1 { font-size: 26px; margin: 0 0 4px; }
.source { font-family: "DejaVu Sans Mono", Consolas, monospace; color: var(--muted); margin: 0 0 10px; word-break: break-all; }
nav { font-size: 13px; margin: 0 0 16px; color: var(--muted); }
nav a { color: inherit; margin-right: 12px; }
h2 { font-size: 19px; margin: 28px 0 8px; padding-bottom: 3px; border-bottom: 1px solid var(--rule); }
h3 { font-size: 16px; margin: 20px 0 6px; }
.verdict { font-weight: bold; font-size: 16px; padding: 8px 12px; border-radius: 4px; margin: 8px 0 12px; }
.verdict.clean { background: #e8f3e9; color: var(--ok); }
.verdict.found { background: #fbeaea; color: var(--alert); }
p.clean { color: var(--ok); }
.headline { display: grid; grid-template-columns: repeat(3, 1fr); gap: 8px; margin: 0; }
.headline div { background: var(--band); border-radius: 4px; padding: 8px 12px; }
.headline dt { font-size: 12px; color: var(--muted); }
.headline dd { margin: 0; font-size: 18px; font-weight: bold; font-variant-numeric: tabular-nums; }
.headline .alert dd { color: var(--alert); }
.headline dd.sub { font-size: 12px; font-weight: normal; color: var(--muted); }
.headline.key { grid-template-columns: repeat(3, 1fr); margin-bottom: 8px; }
.headline.key dd { font-size: 20px; }
.headline.key dd.sub { font-size: 12px; }
.integrity { margin: 4px 0 10px; }
.integrity .verdict { margin: 4px 0; }
.warning-count { margin: 4px 0 0; font-size: 14px; }
.warning-count.alert { color: var(--alert); font-weight: bold; }
ul.warnings { margin: 6px 0 12px; padding: 6px 12px 6px 28px; background: #fff6e5; border-left: 4px solid #e08a00; font-size: 13px; }
ul.warnings li { margin: 2px 0; }
p.drive { border-left: 4px solid var(--rule); padding: 4px 10px; font-size: 13px; }
table { border-collapse: collapse; margin: 8px 0 14px; font-size: 13px; width: 100%; }
caption { caption-side: bottom; text-align: left; font-size: 12px; color: var(--muted); padding-top: 4px; }
th, td { border-bottom: 1px solid var(--rule); padding: 3px 6px; text-align: left; vertical-align: top; }
thead th { background: var(--band); font-weight: bold; }
td.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
figure { margin: 10px 0 18px; break-inside: avoid; page-break-inside: avoid; }
figure img { display: block; width: 100%; max-width: 900px; height: auto; border: 1px solid var(--rule); }
figcaption { font-size: 12px; color: var(--muted); margin-top: 4px; }
.file { font-family: "DejaVu Sans Mono", Consolas, monospace; }
.note { font-size: 12px; color: var(--muted); }
ol.rules li { margin-bottom: 4px; }
footer { margin-top: 32px; font-size: 12px; color: var(--muted); border-top: 1px solid var(--rule); padding-top: 6px; }
@page { size: A4; margin: 14mm 12mm 16mm; }
@media print {
  body { max-width: none; padding: 0; font-size: 10pt; }
  nav { display: none; }
  h2 { break-after: avoid; page-break-after: avoid; }
  h3 { break-after: avoid; page-break-after: avoid; }
  .headline { grid-template-columns: repeat(3, 1fr); }
  .headline dd { font-size: 13pt; }
  table { font-size: 8pt; }
  thead { display: table-header-group; }
  tr { break-inside: avoid; page-break-inside: avoid; }
  figure img { max-width: 100%; border: none; }
  .verdict, .headline div, thead th, ul.warnings { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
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
<header>
<h1>Encoder report</h1>
<p class="source">{{SOURCE}}</p>
</header>
<nav><a href="#summary">Summary</a><a href="#overview">Overview</a><a href="#standstill">Standstill</a><a href="#constant-speed">Constant speed</a><a href="#glitches">Glitches</a><a href="#restarts-gaps">Restarts and gaps</a><a href="#malformed">Malformed rows</a><a href="#rules">Rules</a></nav>
{{VERDICT}}
<section id="summary">
<h2>Summary</h2>
{{HEADLINE}}
</section>
<section id="overview">
{{OVERVIEW}}
</section>
<section id="standstill">
{{STANDSTILL}}
</section>
{{ALLAN}}
<section id="constant-speed">
{{CONSTANT_SPEED}}
</section>
{{SPEED}}
{{REPEATABILITY}}
{{ORDER_DRIFT}}
<section id="glitches">
{{GLITCHES}}
</section>
<section id="restarts-gaps">
{{RESTARTS_GAPS}}
</section>
<section id="malformed">
{{MALFORMED}}
</section>
{{EXPORTS}}
<section id="rules">
{{RULES}}
</section>
<footer>Written by encoder_report from {{SOURCE}}; the figures are in report.json beside this page.</footer>
</body>
</html>
)";

// The page's text goes to its file in pieces of about this many bytes.
constexpr int PAGE_PIECE_BYTES = 1 << 20;

using Fill = std::function<void(const Put &)>;

// The template written with its slots filled in one pass, so that no filled text is read as a
// slot; each slot's text is made when its place is reached and written out with the rest.
void fill_template(const QString &tpl, const QHash<QString, Fill> &fills, const Put &put)
{
    // `pos` is the end of the template text already dealt with. Only the template is searched for
    // slots, never what a fill puts out, so a capture name containing "{{RULES}}" is printed as it
    // stands.
    int pos = 0;
    while (true) {
        const int open = tpl.indexOf(QLatin1String("{{"), pos);
        // With no further "{{", or one that is never closed, the loop ends and the rest of the
        // template goes out unchanged below. The template's own CSS and script must therefore
        // never hold a double opening brace, which would be taken for a slot.
        if (open < 0)
            break;
        const int close = tpl.indexOf(QLatin1String("}}"), open + 2);
        if (close < 0)
            break;
        // The literal text goes out before the slot's fill runs, because `put` only appends and
        // the page's order is the order of the calls.
        put(tpl.mid(pos, open - pos));
        // In "a{{DASH}}b" `open` is 1 and `close` is 7, so the name is the 4 characters from 3,
        // "DASH", and the search goes on at 9, the "b".
        const auto fill = fills.constFind(tpl.mid(open + 2, close - open - 2));
        // A name without an entry in `fills` is dropped without any error: a slot added to the
        // template needs its entry in write_report_page, spelled the same.
        if (fill != fills.constEnd())
            fill.value()(put);
        pos = close + 2;
    }
    put(tpl.mid(pos));
}

// A slot whose whole text is one string.
Fill text(QString html)
{
    // The closure owns its string, so the fill stays valid after the expression that made the text
    // is gone.
    return [html = std::move(html)](const Put &put) { put(html); };
}

} // namespace

// Subtracts from each sample the value at its time of the line from the first sample to the last,
// so both ends come out as 0 and only the departure from steady motion is left.
std::vector<double> angle_less_trend(const Neighbourhood &n)
{
    std::vector<double> out(n.angle_cnt.begin(), n.angle_cnt.end());
    // The size tests come first, so that front() and back() are never called on an empty vector.
    // The time test is written as a negated "greater", which also turns away a NaN time; it keeps
    // `span` above zero for the division below.
    if (out.size() < 2 || n.t_s.size() != out.size() || !(n.t_s.back() > n.t_s.front()))
        return out;
    // The line's start and climb are read before the loop, which overwrites out.front() with 0 in
    // its first round.
    const double t0 = n.t_s.front();
    const double span = n.t_s.back() - t0;
    const double a0 = out.front();
    const double climb = out.back() - a0;
    // Angles 100, 160, 200 at 0, 0.5 and 1 s climb by 100; the line is at 100, 150, 200, so what
    // remains is 0, 10, 0. The samples need not be evenly spaced, as the line is taken at each
    // one's own time.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] -= a0 + climb * (n.t_s[i] - t0) / span;
    return out;
}

QSize picture_pixels(int height)
{
    // The default picture of 900 by 360 CSS pixels is stored as 1800 by 720. plot_image takes its
    // image size from here, so the two agree.
    return QSize(int(std::lround(PICTURE_WIDTH * PICTURE_SCALE)),
                 int(std::lround(height * PICTURE_SCALE)));
}

// Renders at the stored size while the plot is still laid out in CSS pixels, so fonts and line
// widths keep their proportions and only gain detail.
QImage plot_image(QCustomPlot &plot, int height)
{
    QImage image(picture_pixels(height), QImage::Format_RGB32);
    // A new QImage holds whatever was in its memory, so it is filled before anything is painted on
    // it.
    image.fill(Qt::white);
    QCPPainter painter(&image);
    // After this scaling one painter unit is one CSS pixel; toPainter is therefore given the
    // unscaled width and height, and the plot fills the whole image.
    painter.scale(PICTURE_SCALE, PICTURE_SCALE);
    plot.toPainter(&painter, PICTURE_WIDTH, height);
    // Painting ends before the image is returned, so that no active painter still refers to it.
    painter.end();
    return image;
}

QFont plot_font(int point_size, bool bold)
{
    QFont f(QStringLiteral("DejaVu Sans"));
    // Where DejaVu Sans is not installed, the hint makes Qt choose another sans-serif face.
    f.setStyleHint(QFont::SansSerif);
    f.setPointSize(point_size);
    f.setBold(bold);
    return f;
}

QByteArray plot_png(QCustomPlot &plot, int height)
{
    // Draws and encodes in one call, whereas write_report_page hands its images to a PngEncoder
    // and collects the bytes later.
    const QImage image = plot_image(plot, height);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QString html_escape(const QString &text)
{
    // One pass over the input, building a new string: the "&" of an entity just added is never
    // seen again, so "<" becomes "&lt;" and not "&amp;lt;".
    QString out;
    // An eighth more than the input leaves room for some entities; a text with more of them merely
    // makes the string grow.
    out.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        case '\'':
            // The numeric form is used for the apostrophe; with both kinds of quote replaced, the
            // result fits an attribute value in either.
            out += QLatin1String("&#39;");
            break;
        default:
            // Tab and newline are the only characters below 0x20 that pass; a carriage return is
            // replaced as well. DEL and the noncharacters U+FFFE and U+FFFF go the same way.
            if ((c.unicode() < 0x20 && c != QLatin1Char('\t') && c != QLatin1Char('\n')) ||
                c.unicode() == 0x7f || c.unicode() == 0xfffe || c.unicode() == 0xffff)
                out += QChar(0xfffd);
            else
                out += c;
        }
    }
    return out;
}

QString format_number(double value, int decimals)
{
    // NaN and infinity are answered first, as they have no digits for the grouping below to work
    // on.
    if (std::isnan(value))
        return EN_DASH;
    if (std::isinf(value))
        return value < 0 ? MINUS + QStringLiteral("\u221e") : QStringLiteral("\u221e");
    // The digits are made from the absolute value, so that the grouping has no sign to step over
    // and the minus can be put in front at the end.
    QString digits = QString::number(std::fabs(value), 'f', decimals);
    // A value that rounds to zero shows no sign.
    const bool negative = value < 0 && std::any_of(digits.cbegin(), digits.cend(), [](QChar c) {
                              // Looks at the rounded digits, not at the value: -0.004 with 2
                              // decimals gives "0.00", which has no digit from 1 to 9, so it
                              // prints without a minus.
                              return c >= QLatin1Char('1') && c <= QLatin1Char('9');
                          });
    // Only the whole part is grouped; without a decimal point that is the entire string.
    const int point = digits.indexOf(QLatin1Char('.'));
    int end = point < 0 ? digits.size() : point;
    // Goes from right to left, so an insertion never shifts a place still to come. For
    // "1234567.89" `end` is 7 and spaces go in at 4 and then 1, giving "1 234 567.89"; stopping
    // above 0 keeps "123" free of a leading space.
    for (int i = end - 3; i > 0; i -= 3)
        digits.insert(i, NARROW_SPACE);
    return negative ? MINUS + digits : digits;
}

// Works in three stages: draw the images and hand them to the encoder, collect and write the PNGs,
// then write index.html with the sections that use them. The page comes last because its picture
// count and embedded data need the finished PNGs.
bool write_report_page(const Report &r, const QString &dir, QString *error)
{
    // mkpath also succeeds on a folder that is already there, as when write_report passes its
    // staging folder.
    if (!QDir().mkpath(dir)) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(dir);
        return false;
    }
    const QDir out(dir);

    // Declared ahead of the pictures, so it is destroyed after them.
    PngEncoder encoder;
    // Stays null for a capture without overview samples; overview_section is then given a null
    // pointer.
    std::unique_ptr<Picture> overview;
    if (!r.overview.t_s.empty()) {
        overview = std::make_unique<Picture>();
        overview->file = QStringLiteral("overview.png");
        overview->id = QStringLiteral("fig-overview");
        overview->alt = QStringLiteral("Speed over the whole capture");
        overview->pending = encoder.encode(draw_overview(r));
    }
    // The first segments of each kind are pictured; the page lists the rest.
    std::vector<Picture> standstill;
    for (size_t i = 0; i < std::min(r.standstill.size(), PICTURED_SEGMENTS); ++i) {
        Picture p;
        // Numbers in file names, ids and titles start at 1, while the report's vectors are indexed
        // from 0.
        p.file = QStringLiteral("standstill-%1.png").arg(i + 1);
        p.id = QStringLiteral("fig-standstill-%1").arg(i + 1);
        p.alt = QStringLiteral("Standstill %1: histogram of the angle").arg(i + 1);
        p.pending = encoder.encode(draw_histogram(r.standstill[i], int(i + 1)));
        standstill.push_back(std::move(p));
    }
    std::vector<Picture> constant;
    for (size_t i = 0; i < std::min(r.constant_speed.size(), PICTURED_SEGMENTS); ++i) {
        // Each segment adds three pictures in a fixed order: speed spectrum, angle error, angle
        // error by order. Segment i is thus at 3i to 3i + 2 of `constant`, which
        // constant_speed_section receives without a separate index.
        const ConstantSpeed &c = r.constant_speed[i];
        const int n = int(i + 1);
        Picture spectrum;
        spectrum.file = QStringLiteral("speed-spectrum-%1.png").arg(n);
        spectrum.id = QStringLiteral("fig-speed-spectrum-%1").arg(n);
        spectrum.alt = QStringLiteral("Constant speed %1: speed spectrum").arg(n);
        spectrum.height = ORDERS_PICTURE_HEIGHT;
        spectrum.pending = encoder.encode(draw_orders(
            c.speed_orders, QStringLiteral("Constant speed %1: speed ripple by order").arg(n),
            OrdersOf::Speed));
        Picture error;
        error.file = QStringLiteral("angle-error-%1.png").arg(n);
        error.id = QStringLiteral("fig-angle-error-%1").arg(n);
        error.alt = QStringLiteral("Constant speed %1: angle error against the angle").arg(n);
        error.pending = encoder.encode(draw_angle_error(c, n));
        Picture orders;
        orders.file = QStringLiteral("angle-error-orders-%1.png").arg(n);
        orders.id = QStringLiteral("fig-angle-error-orders-%1").arg(n);
        orders.alt = QStringLiteral("Constant speed %1: angle error by order").arg(n);
        orders.height = ORDERS_PICTURE_HEIGHT;
        orders.pending = encoder.encode(draw_orders(
            c.angle_error_orders, QStringLiteral("Constant speed %1: angle error by order").arg(n),
            OrdersOf::AngleError));
        constant.push_back(std::move(spectrum));
        constant.push_back(std::move(error));
        constant.push_back(std::move(orders));
    }
    // Each pictured segment's error over the turn with its band, each standstill's Allan
    // deviation: encoded with the rest, embedded by their own sections.
    std::vector<Picture> repeat, allan;
    // A segment whose image is null gets no picture, so a place in `repeat` or `allan` does not
    // tell the segment. These lists run alongside and hold the segment's index for each picture.
    std::vector<size_t> repeat_of, allan_of;
    const size_t banded = std::min(r.constant_speed.size(), PICTURED_SEGMENTS),
                 averaged = std::min(r.standstill.size(), PICTURED_SEGMENTS);
    for (size_t i = 0; i < banded; ++i) {
        QImage image = repeatability_image(r.constant_speed[i], int(i + 1));
        if (image.isNull())
            continue;
        Picture p;
        // The number is the segment's own: if segment 2 has no image, the files are
        // repeatability-1.png and repeatability-3.png.
        p.file = QStringLiteral("repeatability-%1.png").arg(i + 1);
        p.pending = encoder.encode(std::move(image));
        repeat.push_back(std::move(p));
        repeat_of.push_back(i);
    }
    for (size_t i = 0; i < averaged; ++i) {
        QImage image = allan_image(r.standstill[i], int(i + 1));
        if (image.isNull())
            continue;
        Picture p;
        p.file = QStringLiteral("allan-%1.png").arg(i + 1);
        p.pending = encoder.encode(std::move(image));
        allan.push_back(std::move(p));
        allan_of.push_back(i);
    }
    std::vector<Picture> glitches;
    std::vector<int> pictured;
    // The limit counts pictures, not glitches: one without samples around it is passed over and
    // uses up none of the limit. If the first glitch has none, the first picture is glitch-02.png
    // and pictured[0] is 1.
    for (size_t i = 0; i < r.glitches.size() && glitches.size() < size_t(MAX_GLITCH_PICTURES);
         ++i) {
        const Glitch &g = r.glitches[i];
        if (g.around.t_s.empty())
            continue;
        Picture p;
        p.file = QStringLiteral("glitch-%1.png").arg(i + 1, 2, 10, QLatin1Char('0'));
        p.id = QStringLiteral("fig-glitch-%1").arg(i + 1);
        p.alt = QStringLiteral("Glitch %1: %2 at row %3")
                    .arg(i + 1)
                    .arg(glitch_kind_name(g.kind))
                    .arg(g.row);
        p.height = GLITCH_PICTURE_HEIGHT;
        p.pending = encoder.encode(draw_glitch(g, int(i + 1)));
        glitches.push_back(std::move(p));
        pictured.push_back(int(i));
    }

    // Pointers into the vectors are taken only now that these are filled; a later push_back could
    // move the pictures and leave the pointers dangling.
    std::vector<Picture *> all;
    if (overview)
        all.push_back(overview.get());
    for (auto *group : {&standstill, &constant, &glitches, &repeat, &allan})
        for (Picture &p : *group)
            all.push_back(&p);
    for (Picture *p : all) {
        // The bytes stay in the picture after the file is written, because the sections embed the
        // same PNG in the page.
        p->png = p->pending.get();
        // Empty bytes mean there is no picture; the whole report fails here rather than go out
        // with a broken image.
        if (p->png.isEmpty()) {
            if (error)
                *error = QStringLiteral("cannot draw %1").arg(p->file);
            return false;
        }
        if (!write_whole_file(out.filePath(p->file), p->png, error))
            return false;
    }

    // By segment: an empty file where a segment has no picture.
    const auto by_segment = [](const std::vector<Picture> &pics, const std::vector<size_t> &of) {
        std::vector<PagePng> out;
        for (size_t j = 0; j < pics.size(); ++j) {
            // `of` rises strictly, so resize only ever adds entries. With `of` holding 0 and 2 the
            // result has 3 entries, the middle one empty; segments after the last pictured one
            // have no entry at all.
            out.resize(of[j] + 1);
            out[of[j]] = {pics[j].file, pics[j].png};
        }
        return out;
    };
    // Must come after the loop above, since it copies PNG bytes that are empty until then.
    const std::vector<PagePng> repeat_png = by_segment(repeat, repeat_of),
                               allan_png = by_segment(allan, allan_of);

    QByteArray speed_png;
    // Made ahead of the other sections because it yields both the HTML and its PNG, and whether
    // there is a PNG must be known for the PICTURES count. Empty bytes here mean no picture, not a
    // failure.
    const QString speed = speed_section_html(speed_table(r), &speed_png);
    if (!speed_png.isEmpty() &&
        !write_whole_file(out.filePath(QLatin1String(SPEED_PICTURE)), speed_png, error))
        return false;

    // Entries made with text() are ready now; the lambdas build their section when fill_template
    // reaches the slot. They refer to locals of this function and must not outlive it. PICTURES is
    // every collected picture plus the speed picture if there is one: 6 and that one give 7.
    const QHash<QString, Fill> fills{
        {QStringLiteral("PICTURES"),
         text(QString::number(all.size() + (speed_png.isEmpty() ? 0 : 1)))},
        {QStringLiteral("SPEED"), text(speed)},
        {QStringLiteral("REPEATABILITY"),
         [&](const Put &put) { put(repeatability_section_html(r, repeat_png)); }},
        {QStringLiteral("ORDER_DRIFT"), [&](const Put &put) { put(order_drift_section_html(r)); }},
        {QStringLiteral("DASH"), text(EN_DASH)},
        {QStringLiteral("SOURCE"), text(html_escape(r.source))},
        {QStringLiteral("VERDICT"),
         [&](const Put &put) {
             // A report without a verdict leaves the slot empty.
             if (r.verdict)
                 put(verdict_section_html(*r.verdict));
         }},
        {QStringLiteral("HEADLINE"), [&](const Put &put) { put(summary_section(r)); }},
        {QStringLiteral("OVERVIEW"),
         [&](const Put &put) { put(overview_section(overview.get())); }},
        {QStringLiteral("STANDSTILL"),
         [&](const Put &put) { standstill_section(r, standstill, put); }},
        {QStringLiteral("CONSTANT_SPEED"),
         [&](const Put &put) { constant_speed_section(r, constant, put); }},
        {QStringLiteral("GLITCHES"),
         [&](const Put &put) { put(glitch_section(r, glitches, pictured)); }},
        {QStringLiteral("RESTARTS_GAPS"), [&](const Put &put) { put(restarts_gaps_section(r)); }},
        {QStringLiteral("MALFORMED"), [&](const Put &put) { put(malformed_section(r)); }},
        {QStringLiteral("RULES"), [&](const Put &put) { put(rules_section(r)); }},
        {QStringLiteral("EXPORTS"), [&](const Put &put) { put(exports_section_html(r)); }},
        {QStringLiteral("ALLAN"), [&](const Put &put) { put(allan_section_html(r, allan_png)); }},
    };
    // Written as it is made: a long capture's page is never held whole.
    FileWriter file(out.filePath(QStringLiteral("index.html")));
    // `file` remembers its first failure, so the later calls can pass `error` on without checking
    // whether it was given.
    if (!file.open(error))
        return false;
    QByteArray piece;
    piece.reserve(PAGE_PIECE_BYTES + PAGE_PIECE_BYTES / 4);
    bool ok = true;
    const Put put = [&](const QString &html) {
        // `put` returns nothing, so a failed write is kept in `ok`. The remaining sections are
        // still built, but their text is dropped.
        if (!ok)
            return;
        piece += html.toUtf8();
        // Tested after appending, so a piece can exceed 1 << 20 = 1048576 bytes by the length of
        // the last text, and a single longer text goes out in one write.
        if (piece.size() >= PAGE_PIECE_BYTES) {
            ok = file.write(piece, error);
            piece.clear();
        }
    };
    fill_template(QString::fromUtf8(PAGE_TEMPLATE), fills, put);
    // Writes what is left below the piece size, then flushes and closes. After an earlier failure
    // neither is tried, and *error still holds that failure's sentence. An empty last piece is
    // fine, as writing 0 bytes succeeds.
    return ok && file.write(piece, error) && file.finish(error);
}

} // namespace report
