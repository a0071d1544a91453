#include "report/report_page.h"

#include "report/allan.h"
#include "report/exports.h"
#include "report/verdict.h"

#include <QBuffer>
#include <QDir>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSaveFile>
#include <QVector>

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace report
{

namespace
{

// One palette for every picture, readable in colour and on a grey printer.
const QColor COLOUR_SPEED(0x1f, 0x5f, 0xa8);
const QColor COLOUR_ANGLE(0x2e, 0x7d, 0x32);
const QColor COLOUR_FIT(0xc6, 0x28, 0x28);
const QColor COLOUR_STANDSTILL(0x1f, 0x5f, 0xa8, 40);
const QColor COLOUR_CONSTANT(0xe0, 0x8a, 0x00, 50);
const QColor COLOUR_GRID(0xdd, 0xdd, 0xdd);
const QColor COLOUR_MARK(0x90, 0x90, 0x90);

const QChar MINUS(0x2212);
const QChar NARROW_SPACE(0x202f);
const QString EN_DASH = QStringLiteral("\u2013");
const QString ARCSEC = QStringLiteral("\u2033");

struct Picture {
    QString file;
    QString id;
    QString alt;
    int height = PICTURE_HEIGHT;
    std::shared_future<QByteArray> pending;
    QByteArray png;
};

QVector<double> to_vector(const std::vector<double> &v)
{
    return QVector<double>(v.begin(), v.end());
}

QFont plot_font(int point_size, bool bold = false)
{
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setStyleHint(QFont::SansSerif);
    f.setPointSize(point_size);
    f.setBold(bold);
    return f;
}

void style_axis(QCPAxis *axis, const QString &label)
{
    axis->setLabel(label);
    axis->setLabelFont(plot_font(9));
    axis->setTickLabelFont(plot_font(8));
    axis->grid()->setPen(QPen(COLOUR_GRID, 0));
    axis->grid()->setZeroLinePen(QPen(COLOUR_MARK, 0));
}

void add_title(QCustomPlot &plot, const QString &title)
{
    plot.plotLayout()->insertRow(0);
    plot.plotLayout()->addElement(0, 0, new QCPTextElement(&plot, title, plot_font(10, true)));
}

// A range that shows its data with a margin, also when every value is the same.
QCPRange padded(QCPRange r, double least_half_span)
{
    if (r.size() < 2 * least_half_span) {
        const double c = r.center();
        return QCPRange(c - least_half_span, c + least_half_span);
    }
    const double pad = r.size() * 0.06;
    return QCPRange(r.lower - pad, r.upper + pad);
}

QCPRange range_of(const QVector<double> &a, const QVector<double> &b = {})
{
    bool any = false;
    QCPRange r(0, 0);
    for (const QVector<double> *v : {&a, &b}) {
        for (double x : *v) {
            if (!std::isfinite(x))
                continue;
            if (!any) {
                r = QCPRange(x, x);
                any = true;
            }
            r.expand(x);
        }
    }
    return r;
}

// The plot drawn at the picture's size in pixels. The painter is scaled, not the plot, so
// that thin lines keep the raster engine's fast path.
QImage render(QCustomPlot &plot, int height)
{
    QImage image(picture_pixels(height), QImage::Format_RGB32);
    image.fill(Qt::white);
    QCPPainter painter(&image);
    painter.scale(PICTURE_SCALE, PICTURE_SCALE);
    plot.toPainter(&painter, PICTURE_WIDTH, height);
    painter.end();
    return image;
}

// Every colour a picture is drawn in, as it falls on white: greys for text, axes and grid, and
// each data colour blended with white (what smoothing and translucent fills make of it).
QVector<QRgb> picture_palette()
{
    QVector<QRgb> table;
    constexpr int GREYS = 88;
    for (int i = 0; i < GREYS; ++i) {
        const int v = (255 * i) / (GREYS - 1);
        table << qRgb(v, v, v);
    }
    const QColor ramps[] = {
        COLOUR_SPEED,
        COLOUR_SPEED.darker(130),
        COLOUR_ANGLE,
        COLOUR_ANGLE.darker(130),
        COLOUR_FIT,
        QColor(COLOUR_CONSTANT.red(), COLOUR_CONSTANT.green(), COLOUR_CONSTANT.blue())};
    constexpr int STEPS = 28;
    for (const QColor &c : ramps)
        for (int i = 0; i < STEPS; ++i) {
            const double a = double(STEPS - i) / STEPS; // 1: the colour itself
            table << qRgb(int(std::lround(c.red() * a + 255 * (1 - a))),
                          int(std::lround(c.green() * a + 255 * (1 - a))),
                          int(std::lround(c.blue() * a + 255 * (1 - a))));
        }
    return table;
}

// In the 256 colours of the palette a picture's PNG is a quarter of the size and is written
// several times faster, its colours kept.
QByteArray encode_png(const QImage &image)
{
    static const QVector<QRgb> palette = picture_palette();
    const QImage indexed = image.convertToFormat(QImage::Format_Indexed8, palette,
                                                 Qt::ThresholdDither | Qt::AvoidDither);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!indexed.save(&buffer, "PNG"))
        return {};
    return bytes;
}

// Encodes the pictures on other threads while the next is drawn (a plot draws on the GUI
// thread only). A few at a time: each image waiting holds several megabytes.
class PngEncoder
{
public:
    std::shared_future<QByteArray> encode(QImage image)
    {
        while (m_pending.size() >= m_limit) {
            m_pending.front().wait();
            m_pending.pop_front();
        }
        // The task's state lives as long as its result is wanted: the image leaves it to be
        // encoded. Where no thread can be had, it is encoded when the result is asked for.
        auto task = [image = std::move(image)]() mutable {
            return encode_png(std::exchange(image, QImage()));
        };
        std::shared_future<QByteArray> png =
            std::async(std::launch::async | std::launch::deferred, std::move(task)).share();
        m_pending.push_back(png);
        return png;
    }

private:
    std::deque<std::shared_future<QByteArray>> m_pending;
    const size_t m_limit = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
};

// A small disc for single samples, drawn once and stamped: drawn as a shape at each of a
// couple of thousand points it costs most of a picture's time.
QCPScatterStyle dot(const QColor &colour)
{
    const double diameter = 2.5;
    const int pixels = int(std::ceil(diameter * PICTURE_SCALE)) + 1;
    QPixmap disc(pixels, pixels);
    disc.fill(Qt::transparent);
    {
        QPainter p(&disc);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        const double r = diameter * PICTURE_SCALE / 2;
        p.drawEllipse(QPointF(pixels / 2.0, pixels / 2.0), r, r);
    }
    disc.setDevicePixelRatio(PICTURE_SCALE);
    return QCPScatterStyle(disc);
}

void prepare(QCustomPlot &plot)
{
    plot.setBackground(Qt::white);
    plot.setAntialiasedElements(QCP::aePlottables | QCP::aeItems);
    plot.legend->setFont(plot_font(8));
    plot.legend->setBorderPen(QPen(COLOUR_GRID));
}

QImage draw_overview(const Report &r)
{
    QCustomPlot plot;
    prepare(plot);
    const Overview &o = r.overview;
    const QVector<double> t = to_vector(o.t_s);
    const QVector<double> lo = to_vector(o.rpm_min);
    const QVector<double> hi = to_vector(o.rpm_max);

    plot.addLayer(QStringLiteral("segments"), plot.layer(QStringLiteral("grid")),
                  QCustomPlot::limAbove);
    auto shade = [&](double from_s, double to_s, const QColor &colour) {
        auto *rect = new QCPItemRect(&plot);
        rect->setLayer(QStringLiteral("segments"));
        rect->topLeft->setTypeY(QCPItemPosition::ptAxisRectRatio);
        rect->bottomRight->setTypeY(QCPItemPosition::ptAxisRectRatio);
        rect->topLeft->setCoords(from_s, 0);
        rect->bottomRight->setCoords(to_s, 1);
        rect->setPen(Qt::NoPen);
        rect->setBrush(colour);
    };
    for (const Standstill &s : r.standstill)
        shade(s.from_s, s.to_s, COLOUR_STANDSTILL);
    for (const ConstantSpeed &c : r.constant_speed)
        shade(c.from_s, c.to_s, COLOUR_CONSTANT);

    QCPGraph *g_hi = plot.addGraph();
    QCPGraph *g_lo = plot.addGraph();
    g_hi->setData(t, hi, true);
    g_lo->setData(t, lo, true);
    g_hi->setPen(QPen(COLOUR_SPEED, 1));
    g_lo->setPen(QPen(COLOUR_SPEED, 1));
    g_hi->setBrush(QColor(COLOUR_SPEED.red(), COLOUR_SPEED.green(), COLOUR_SPEED.blue(), 90));
    g_hi->setChannelFillGraph(g_lo);
    g_hi->setName(QStringLiteral("speed (lowest to highest in each time step)"));
    g_lo->removeFromLegend();
    // Entries for the shaded spans; the graphs hold no data.
    if (!r.standstill.empty()) {
        QCPGraph *key = plot.addGraph();
        key->setPen(Qt::NoPen);
        key->setBrush(QColor(COLOUR_STANDSTILL.red(), COLOUR_STANDSTILL.green(),
                             COLOUR_STANDSTILL.blue(), 90));
        key->setName(QStringLiteral("standstill"));
    }
    if (!r.constant_speed.empty()) {
        QCPGraph *key = plot.addGraph();
        key->setPen(Qt::NoPen);
        key->setBrush(
            QColor(COLOUR_CONSTANT.red(), COLOUR_CONSTANT.green(), COLOUR_CONSTANT.blue(), 110));
        key->setName(QStringLiteral("constant speed"));
    }

    style_axis(plot.xAxis, QStringLiteral("time (s)"));
    style_axis(plot.yAxis, QStringLiteral("speed (rpm)"));
    QCPRange tr = range_of(t);
    if (tr.size() <= 0)
        tr = QCPRange(tr.lower, tr.lower + 1);
    plot.xAxis->setRange(tr);
    plot.yAxis->setRange(padded(range_of(lo, hi), 1.0));
    plot.legend->setVisible(true);
    plot.axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignRight);
    add_title(plot, QStringLiteral("The whole capture"));
    return render(plot, PICTURE_HEIGHT);
}

QImage draw_histogram(const Standstill &s, int number)
{
    QCustomPlot plot;
    prepare(plot);
    const Histogram &h = s.histogram;
    QVector<double> keys, values;
    for (size_t i = 0; i < h.bins.size(); ++i) {
        keys << h.first_edge + (double(i) + 0.5) * h.bin_width;
        values << double(h.bins[i]);
    }
    auto *bins = new QCPBars(plot.xAxis, plot.yAxis);
    bins->setData(keys, values, true);
    bins->setWidth(h.bin_width);
    bins->setPen(QPen(COLOUR_SPEED.darker(130), 0));
    bins->setBrush(QColor(COLOUR_SPEED.red(), COLOUR_SPEED.green(), COLOUR_SPEED.blue(), 150));

    style_axis(plot.xAxis, QStringLiteral("angle less its mean (counts)"));
    style_axis(plot.yAxis, QStringLiteral("samples"));
    const double lower = h.first_edge;
    const double upper = h.first_edge + double(h.bins.size()) * h.bin_width;
    const QCPRange xr = padded(QCPRange(lower, upper), 1.0);
    plot.xAxis->setRange(xr);
    // The same axis in arcseconds along the top.
    plot.xAxis2->setVisible(true);
    style_axis(plot.xAxis2, QStringLiteral("angle less its mean (") + ARCSEC + QLatin1Char(')'));
    plot.xAxis2->grid()->setVisible(false);
    plot.xAxis2->setRange(xr.lower * ARCSEC_PER_COUNT, xr.upper * ARCSEC_PER_COUNT);
    const QCPRange yr = range_of(values);
    plot.yAxis->setRange(0, std::max(1.0, yr.upper * 1.08));
    add_title(plot, QStringLiteral("Standstill %1: the angle's spread at rest").arg(number));
    return render(plot, PICTURE_HEIGHT);
}

QImage draw_orders(const std::vector<OrderAmplitude> &orders, const QString &title,
                   const QString &unit, const QColor &colour)
{
    QCustomPlot plot;
    prepare(plot);
    QVector<double> keys, values;
    for (const OrderAmplitude &o : orders) {
        keys << double(o.order);
        values << o.amplitude;
    }
    auto *bars = new QCPBars(plot.xAxis, plot.yAxis);
    bars->setData(keys, values, true);
    bars->setWidth(0.6);
    bars->setPen(QPen(colour.darker(130), 0));
    bars->setBrush(QColor(colour.red(), colour.green(), colour.blue(), 170));
    QSharedPointer<QCPAxisTickerFixed> ticker(new QCPAxisTickerFixed);
    ticker->setTickStep(1);
    ticker->setScaleStrategy(QCPAxisTickerFixed::ssNone);
    plot.xAxis->setTicker(ticker);
    plot.xAxis->setSubTicks(false);
    style_axis(plot.xAxis, QStringLiteral("order of the revolution"));
    style_axis(plot.yAxis, QStringLiteral("amplitude (%1, peak)").arg(unit));
    plot.xAxis->grid()->setVisible(false);
    plot.xAxis->setRange(0.4, MAX_ORDER + 0.6);
    const QCPRange yr = range_of(values);
    const double top = yr.upper > 0 ? yr.upper * 1.1 : 1.0;
    plot.yAxis->setRange(std::min(0.0, yr.lower * 1.1), top);
    add_title(plot, title);
    return render(plot, ORDERS_PICTURE_HEIGHT);
}

QImage draw_angle_error(const ConstantSpeed &c, int number)
{
    QCustomPlot plot;
    prepare(plot);
    const QVector<double> angle = to_vector(c.error_angle_deg);
    const QVector<double> error = to_vector(c.error_arcsec);
    const QVector<double> fit = to_vector(c.error_fit_arcsec);

    QCPGraph *measured = plot.addGraph();
    measured->setData(angle, error);
    measured->setLineStyle(QCPGraph::lsNone);
    measured->setScatterStyle(dot(COLOUR_ANGLE));
    measured->setName(QStringLiteral("measured"));
    QCPGraph *sum = plot.addGraph();
    sum->setData(angle, fit);
    sum->setPen(QPen(COLOUR_FIT, 1.6));
    sum->setName(QStringLiteral("sum of orders 1%1%2").arg(EN_DASH).arg(MAX_ORDER));

    QSharedPointer<QCPAxisTickerFixed> ticker(new QCPAxisTickerFixed);
    ticker->setTickStep(45);
    ticker->setScaleStrategy(QCPAxisTickerFixed::ssNone);
    plot.xAxis->setTicker(ticker);
    style_axis(plot.xAxis, QStringLiteral("angle within the turn (\u00b0)"));
    style_axis(plot.yAxis, QStringLiteral("angle error (") + ARCSEC + QLatin1Char(')'));
    plot.xAxis->setRange(0, 360);
    plot.yAxis->setRange(padded(range_of(error, fit), 1.0));
    plot.legend->setVisible(true);
    plot.axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignRight);
    add_title(plot, QStringLiteral("Constant speed %1: angle error over the turn").arg(number));
    return render(plot, PICTURE_HEIGHT);
}

void mark_zero(QCustomPlot &plot, QCPAxisRect *rect)
{
    auto *line = new QCPItemStraightLine(&plot);
    line->setClipAxisRect(rect);
    for (QCPItemPosition *p : {line->point1, line->point2})
        p->setAxes(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
    line->point1->setCoords(0, 0);
    line->point2->setCoords(0, 1);
    line->setPen(QPen(COLOUR_MARK, 1, Qt::DashLine));
}

QImage draw_glitch(const Glitch &g, int number)
{
    QCustomPlot plot;
    prepare(plot);
    const Neighbourhood &n = g.around;
    const int count = int(n.t_s.size());
    const double t0 = (n.centre >= 0 && n.centre < count) ? n.t_s[size_t(n.centre)] : 0.0;
    QVector<double> ms, rpm;
    for (int i = 0; i < count; ++i) {
        ms << (n.t_s[size_t(i)] - t0) * 1000.0;
        if (size_t(i) < n.rpm.size())
            rpm << n.rpm[size_t(i)];
    }
    const QVector<double> angle = to_vector(angle_less_trend(n));
    const bool detrend = n.angle_cnt.size() >= 2 && n.angle_cnt.size() == n.t_s.size() &&
                         n.t_s.back() > n.t_s.front();

    plot.plotLayout()->clear();
    auto *top = new QCPAxisRect(&plot);
    auto *bottom = new QCPAxisRect(&plot);
    const QString kind = glitch_kind_name(g.kind);
    plot.plotLayout()->addElement(
        0, 0,
        new QCPTextElement(&plot,
                           QStringLiteral("Glitch %1: %2 at row %3 (t_ms %4)")
                               .arg(number)
                               .arg(kind)
                               .arg(g.row)
                               .arg(g.t_ms),
                           plot_font(10, true)));
    plot.plotLayout()->addElement(1, 0, top);
    plot.plotLayout()->addElement(2, 0, bottom);
    auto *margins = new QCPMarginGroup(&plot);
    top->setMarginGroup(QCP::msLeft | QCP::msRight, margins);
    bottom->setMarginGroup(QCP::msLeft | QCP::msRight, margins);

    auto panel = [&](QCPAxisRect *rect, const QVector<double> &values, const QColor &colour,
                     const QString &label, double least_half_span) {
        QCPAxis *x = rect->axis(QCPAxis::atBottom);
        QCPAxis *y = rect->axis(QCPAxis::atLeft);
        style_axis(x, QStringLiteral("time from the glitch row (ms)"));
        style_axis(y, label);
        QCPGraph *graph = plot.addGraph(x, y);
        graph->setData(ms.mid(0, values.size()), values, true);
        // A hairline of one device pixel, unsmoothed: the raster engine draws it directly, where
        // a wider or smoothed line through some 1,400 noisy samples is filled as a path at
        // several times a whole picture's cost.
        QPen pen(colour, 1);
        pen.setCosmetic(true);
        graph->setPen(pen);
        graph->setAntialiased(false);
        // Dots show single samples where there are few enough to tell apart.
        if (values.size() <= 400)
            graph->setScatterStyle(dot(colour));
        if (n.centre >= 0 && n.centre < values.size()) {
            QCPGraph *here = plot.addGraph(x, y);
            here->setData({ms[n.centre]}, {values[n.centre]});
            here->setLineStyle(QCPGraph::lsNone);
            here->setScatterStyle(
                QCPScatterStyle(QCPScatterStyle::ssCircle, QPen(COLOUR_FIT, 1.6), Qt::NoBrush, 9));
        }
        QCPRange xr = range_of(ms);
        if (xr.size() <= 0)
            xr = QCPRange(-20, 20);
        x->setRange(xr);
        y->setRange(padded(range_of(values), least_half_span));
        mark_zero(plot, rect);
    };
    panel(top, angle, COLOUR_ANGLE,
          detrend ? QStringLiteral("angle less trend (counts)") : QStringLiteral("angle (counts)"),
          2.0);
    panel(bottom, rpm, COLOUR_SPEED, QStringLiteral("speed (rpm)"), 0.5);
    return render(plot, GLITCH_PICTURE_HEIGHT);
}

// ---- text --------------------------------------------------------------------------------

QString plain_int(qint64 v)
{
    return v < 0 ? MINUS + QString::number(-v) : QString::number(v);
}

QString count_text(qint64 v)
{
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
    if (!std::isfinite(s) || s < 60)
        return format_number(s, 1) + QStringLiteral(" s");
    const qint64 whole = qint64(std::floor(s));
    const qint64 h = whole / 3600;
    const qint64 m = (whole % 3600) / 60;
    const double rest = s - double(h * 3600 + m * 60);
    QString text;
    if (h > 0)
        text = QStringLiteral("%1 h ").arg(h);
    return text + QStringLiteral("%1 min %2 s").arg(m).arg(format_number(rest, 0));
}

QString cell(const QString &escaped, const char *cls = nullptr)
{
    if (cls)
        return QStringLiteral("<td class=\"%1\">%2</td>").arg(QLatin1String(cls), escaped);
    return QStringLiteral("<td>") + escaped + QStringLiteral("</td>");
}

QString num_cell(const QString &text)
{
    return cell(html_escape(text), "num");
}

// A table with a header row of already-escaped cells; `rows` are whole <tr> elements.
QString table(const QString &id, const QStringList &header, const QStringList &rows,
              const QString &caption = {})
{
    QString out = QStringLiteral("<table id=\"%1\">").arg(id);
    if (!caption.isEmpty())
        out += QStringLiteral("<caption>") + caption + QStringLiteral("</caption>");
    out += QStringLiteral("<thead><tr>");
    for (const QString &h : header)
        out += QStringLiteral("<th>") + h + QStringLiteral("</th>");
    out += QStringLiteral("</tr></thead><tbody>");
    out += rows.join(QString());
    out += QStringLiteral("</tbody></table>");
    return out;
}

// Said under a listing the page cuts short: how much is left out, and where to find more.
QString more_note(qint64 listed, qint64 in_json, qint64 all, const QString &what)
{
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
    return QStringLiteral("<figure id=\"%1\"><img src=\"data:image/png;base64,%2\" alt=\"%3\" "
                          "width=\"%4\" height=\"%5\"/><figcaption>%6 <span "
                          "class=\"file\">%7</span></figcaption></figure>")
        .arg(p.id, QString::fromLatin1(p.png.toBase64()), html_escape(p.alt))
        .arg(PICTURE_WIDTH)
        .arg(p.height)
        .arg(caption_html, html_escape(p.file));
}

QString headline_item(const QString &label, const QString &value, const QString &cls = {})
{
    return QStringLiteral("<div%1><dt>%2</dt><dd>%3</dd></div>")
        .arg(cls.isEmpty() ? QString() : QStringLiteral(" class=\"%1\"").arg(cls),
             html_escape(label), html_escape(value));
}

// What a listing holds in all: the analysis lists the first entries and counts them all.
qint64 all_glitches(const Report &r)
{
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

QString headline(const Report &r)
{
    const qint64 glitch_count = all_glitches(r);
    QStringList found;
    if (glitch_count > 0)
        found << plural(glitch_count, QStringLiteral("glitch"), QStringLiteral("glitches"));
    if (all_restarts(r) > 0)
        found << plural(all_restarts(r), QStringLiteral("restart"), QStringLiteral("restarts"));
    if (all_gaps(r) > 0)
        found << plural(all_gaps(r), QStringLiteral("gap"), QStringLiteral("gaps"));
    if (r.malformed_count > 0)
        found << plural(r.malformed_count, QStringLiteral("malformed row"),
                        QStringLiteral("malformed rows"));
    QString verdict;
    if (found.isEmpty())
        verdict = QStringLiteral("<p class=\"verdict clean\">Clean: no glitch, restart, gap or "
                                 "malformed row.</p>");
    else
        verdict = QStringLiteral("<p class=\"verdict found\">Found: ") +
                  html_escape(found.join(QStringLiteral(", "))) + QStringLiteral(".</p>");

    // By kind only when every glitch is listed: the tally of a first part would mislead.
    qint64 by_kind[3] = {0, 0, 0};
    for (const Glitch &g : r.glitches)
        ++by_kind[int(g.kind)];
    QString glitches = count_text(glitch_count);
    if (glitch_count > 0 && glitch_count == qint64(r.glitches.size()))
        glitches += QStringLiteral(" (turns %1, position %2, speed %3)")
                        .arg(count_text(by_kind[int(GlitchKind::Turns)]),
                             count_text(by_kind[int(GlitchKind::Position)]),
                             count_text(by_kind[int(GlitchKind::Speed)]));
    QString out = verdict + QStringLiteral("<dl class=\"headline\">");
    out += headline_item(QStringLiteral("Valid rows"), count_text(r.rows));
    out += headline_item(QStringLiteral("Sample rate"),
                         format_number(r.rate_hz, 1) + QStringLiteral(" Hz"));
    out += headline_item(QStringLiteral("Duration"), duration_text(r.duration_s));
    out += headline_item(QStringLiteral("Glitches"), glitches,
                         glitch_count == 0 ? QString() : QStringLiteral("alert"));
    out += headline_item(QStringLiteral("Restarts"), count_text(all_restarts(r)));
    out += headline_item(QStringLiteral("Gaps"), count_text(all_gaps(r)));
    out += headline_item(QStringLiteral("Malformed rows"), count_text(r.malformed_count));
    out += headline_item(QStringLiteral("Standstills"), count_text(qint64(r.standstill.size())));
    out += headline_item(QStringLiteral("Constant-speed segments"),
                         count_text(qint64(r.constant_speed.size())));
    out += QStringLiteral("</dl>");
    return out;
}

QString overview_section(const Picture *pic)
{
    QString out = QStringLiteral("<h2>Overview</h2>");
    if (!pic)
        return out + QStringLiteral("<p>No sample to draw.</p>");
    return out + figure(*pic, QStringLiteral("Speed over the whole capture; shaded: the "
                                             "standstills and constant-speed segments below."));
}

QString standstill_section(const Report &r, const std::vector<Picture> &pics)
{
    QString out = QStringLiteral("<h2>Standstill: the angle's noise</h2>");
    if (r.standstill.empty())
        return out + QStringLiteral("<p>No standstill was found.</p>");
    QStringList rows;
    for (size_t i = 0; i < r.standstill.size(); ++i) {
        const Standstill &s = r.standstill[i];
        rows << QStringLiteral("<tr>") + num_cell(QString::number(i + 1)) +
                    num_cell(rows_range(s.from_row, s.to_row)) +
                    num_cell(seconds_range(s.from_s, s.to_s)) + num_cell(count_text(s.samples)) +
                    num_cell(format_number(s.sigma_counts, 3)) +
                    num_cell(format_number(s.sigma_arcsec, 3)) +
                    num_cell(format_number(s.pp_counts, 0)) +
                    num_cell(format_number(s.pp_arcsec, 2)) +
                    num_cell(format_number(s.effective_bits, 2)) + QStringLiteral("</tr>");
    }
    out += table(QStringLiteral("standstill-table"),
                 {QStringLiteral("#"), QStringLiteral("rows"), QStringLiteral("time"),
                  QStringLiteral("samples"), QStringLiteral("\u03c3 (counts)"),
                  QStringLiteral("\u03c3 (") + ARCSEC + QLatin1Char(')'),
                  QStringLiteral("peak-to-peak (counts)"),
                  QStringLiteral("peak-to-peak (") + ARCSEC + QLatin1Char(')'),
                  QStringLiteral("effective resolution (bits)")},
                 rows,
                 QStringLiteral("The angle unwrapped with the turns; effective resolution "
                                "log<sub>2</sub>(2<sup>20</sup> / 6\u03c3)."));
    for (size_t i = 0; i < pics.size(); ++i)
        out += figure(pics[i], QStringLiteral("Standstill %1: histogram of the angle about its "
                                              "mean, rows %2.")
                                   .arg(i + 1)
                                   .arg(html_escape(rows_range(r.standstill[i].from_row,
                                                               r.standstill[i].to_row))));
    return out;
}

QString orders_table(const ConstantSpeed &c, size_t number)
{
    QStringList header{QStringLiteral("order")};
    for (int k = 1; k <= MAX_ORDER; ++k)
        header << QString::number(k);
    auto row = [&](const QString &label, const std::vector<OrderAmplitude> &orders, int decimals) {
        QString tr = QStringLiteral("<tr><th scope=\"row\">") + label + QStringLiteral("</th>");
        for (int k = 1; k <= MAX_ORDER; ++k) {
            const auto it = std::find_if(orders.begin(), orders.end(),
                                         [k](const OrderAmplitude &o) { return o.order == k; });
            tr += num_cell(it == orders.end() ? EN_DASH : format_number(it->amplitude, decimals));
        }
        return tr + QStringLiteral("</tr>");
    };
    return table(
        QStringLiteral("orders-%1").arg(number), header,
        {row(QStringLiteral("speed (rpm)"), c.speed_orders, 3),
         row(QStringLiteral("angle error (") + ARCSEC + QLatin1Char(')'), c.angle_error_orders, 2)},
        QStringLiteral("Amplitudes of a sine's peak, in orders of the revolution."));
}

QString constant_speed_section(const Report &r, const std::vector<Picture> &pics)
{
    QString out = QStringLiteral("<h2>Constant speed: ripple and angle error</h2>");
    if (r.constant_speed.empty())
        return out + QStringLiteral("<p>No constant-speed segment was found.</p>");
    QStringList rows;
    for (size_t i = 0; i < r.constant_speed.size(); ++i) {
        const ConstantSpeed &c = r.constant_speed[i];
        rows << QStringLiteral("<tr>") + num_cell(QString::number(i + 1)) +
                    num_cell(rows_range(c.from_row, c.to_row)) +
                    num_cell(seconds_range(c.from_s, c.to_s)) + num_cell(count_text(c.samples)) +
                    num_cell(format_number(c.revolutions, 1)) +
                    num_cell(format_number(c.rpm_mean, 3)) +
                    num_cell(format_number(c.rpm_sigma, 3)) +
                    num_cell(format_number(c.angle_error_pp_arcsec, 2)) + QStringLiteral("</tr>");
    }
    out += table(QStringLiteral("constant-speed-table"),
                 {QStringLiteral("#"), QStringLiteral("rows"), QStringLiteral("time"),
                  QStringLiteral("samples"), QStringLiteral("revolutions analysed"),
                  QStringLiteral("mean speed (rpm)"), QStringLiteral("\u03c3 speed (rpm)"),
                  QStringLiteral("angle error peak-to-peak (") + ARCSEC + QLatin1Char(')')},
                 rows,
                 QStringLiteral("Angle error: the unwrapped angle less a polynomial of "
                                "sample time (the drive's slow drift), fitted with the orders."));
    // Three pictures per segment: its speed spectrum, its angle error, its angle error's orders.
    for (size_t i = 0; i < r.constant_speed.size(); ++i) {
        const ConstantSpeed &c = r.constant_speed[i];
        out += QStringLiteral("<section class=\"segment\"><h3>Constant speed %1: %2 rpm, rows "
                              "%3</h3>")
                   .arg(i + 1)
                   .arg(html_escape(format_number(c.rpm_mean, 1)),
                        html_escape(rows_range(c.from_row, c.to_row)));
        out += orders_table(c, i + 1);
        if (3 * i + 2 < pics.size()) {
            out += figure(pics[3 * i], QStringLiteral("Speed spectrum: each order's amplitude "
                                                      "in rpm."));
            out += figure(pics[3 * i + 1],
                          QStringLiteral("Angle error against the angle within the turn: dots "
                                         "measured, line the sum of orders 1%1%2.")
                              .arg(EN_DASH)
                              .arg(MAX_ORDER));
            out += figure(pics[3 * i + 2], QStringLiteral("Angle error by order, in "
                                                          "arcseconds."));
        }
        out += QStringLiteral("</section>");
    }
    return out;
}

QString glitch_section(const Report &r, const std::vector<Picture> &pics,
                       const std::vector<int> &pictured)
{
    QString out = QStringLiteral("<h2>Glitches</h2>");
    if (all_glitches(r) == 0)
        return out + QStringLiteral("<p class=\"clean\">No glitch.</p>");
    QStringList rows;
    const size_t listed = std::min<size_t>(r.glitches.size(), MAX_LISTED_ROWS);
    for (size_t i = 0; i < listed; ++i) {
        const Glitch &g = r.glitches[i];
        const auto it = std::find(pictured.begin(), pictured.end(), int(i));
        const QString picture = it == pictured.end()
                                    ? QString()
                                    : QStringLiteral("<a href=\"#%1\">picture</a>")
                                          .arg(pics[size_t(it - pictured.begin())].id);
        rows << QStringLiteral("<tr>") + num_cell(QString::number(i + 1)) +
                    num_cell(plain_int(g.row)) + num_cell(plain_int(g.t_ms)) +
                    cell(html_escape(glitch_kind_name(g.kind))) + cell(html_escape(g.detail)) +
                    cell(picture) + QStringLiteral("</tr>");
    }
    out += table(QStringLiteral("glitch-table"),
                 {QStringLiteral("#"), QStringLiteral("row"), QStringLiteral("stamp (ms)"),
                  QStringLiteral("kind"), QStringLiteral("around it"), QString()},
                 rows);
    out += more_note(qint64(listed), qint64(r.glitches.size()), all_glitches(r),
                     QStringLiteral("glitches"));
    for (size_t k = 0; k < pics.size(); ++k)
        out += figure(pics[k], QStringLiteral("Glitch %1, \u00b120 ms: the angle above, the "
                                              "speed below; the glitch row circled.")
                                   .arg(pictured[k] + 1));
    return out;
}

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
                        num_cell(plain_int(r.restarts[i].t_ms)) + QStringLiteral("</tr>");
        out += table(QStringLiteral("restart-table"),
                     {QStringLiteral("row"), QStringLiteral("stamp (ms)")}, rows,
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
        for (size_t i = 0; i < listed; ++i)
            rows << QStringLiteral("<tr>") + num_cell(plain_int(r.gaps[i].row)) +
                        num_cell(plain_int(r.gaps[i].t_ms)) +
                        num_cell(format_number(r.gaps[i].missing_ms, 1)) + QStringLiteral("</tr>");
        out += table(
            QStringLiteral("gap-table"),
            {QStringLiteral("row"), QStringLiteral("stamp (ms)"), QStringLiteral("missing (ms)")},
            rows,
            QStringLiteral("Gaps: samples lost on the way. Each row is the first "
                           "after it."));
        out +=
            more_note(qint64(listed), qint64(r.gaps.size()), all_gaps(r), QStringLiteral("gaps"));
    }
    return out;
}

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
    if (r.window_from_s || r.window_to_s) {
        const QString from =
            r.window_from_s ? format_number(*r.window_from_s, 3) : QStringLiteral("the start");
        const QString to =
            r.window_to_s ? format_number(*r.window_to_s, 3) : QStringLiteral("the end");
        out += QStringLiteral("<p class=\"window\">One window analysed, given with "
                              "<code>--from</code>/<code>--to</code>: ") +
               html_escape(from + EN_DASH + to + QStringLiteral(" s of t_s.")) +
               QStringLiteral("</p>");
    }
    if (r.rules.isEmpty())
        return out;
    out += QStringLiteral("<ol class=\"rules\">");
    for (const QString &rule : r.rules)
        out += QStringLiteral("<li>") + html_escape(rule) + QStringLiteral("</li>");
    return out + QStringLiteral("</ol>");
}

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
  .verdict, .headline div, thead th { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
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

QString fill_template(const QString &tpl, const QHash<QString, QString> &fills)
{
    QString out;
    out.reserve(tpl.size() * 2);
    int pos = 0;
    while (true) {
        const int open = tpl.indexOf(QLatin1String("{{"), pos);
        if (open < 0)
            break;
        const int close = tpl.indexOf(QLatin1String("}}"), open + 2);
        if (close < 0)
            break;
        out += QStringView(tpl).mid(pos, open - pos);
        out += fills.value(tpl.mid(open + 2, close - open - 2));
        pos = close + 2;
    }
    out += QStringView(tpl).mid(pos);
    return out;
}

bool write_file(const QString &path, const QByteArray &bytes, QString *error)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
        return false;
    }
    return true;
}

} // namespace

std::vector<double> angle_less_trend(const Neighbourhood &n)
{
    std::vector<double> out(n.angle_cnt.begin(), n.angle_cnt.end());
    if (out.size() < 2 || n.t_s.size() != out.size() || !(n.t_s.back() > n.t_s.front()))
        return out;
    const double t0 = n.t_s.front();
    const double span = n.t_s.back() - t0;
    const double a0 = out.front();
    const double climb = out.back() - a0;
    for (size_t i = 0; i < out.size(); ++i)
        out[i] -= a0 + climb * (n.t_s[i] - t0) / span;
    return out;
}

QSize picture_pixels(int height)
{
    return QSize(int(std::lround(PICTURE_WIDTH * PICTURE_SCALE)),
                 int(std::lround(height * PICTURE_SCALE)));
}

QString html_escape(const QString &text)
{
    QString out;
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
            out += QLatin1String("&#39;");
            break;
        default:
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
    if (std::isnan(value))
        return EN_DASH;
    if (std::isinf(value))
        return value < 0 ? MINUS + QStringLiteral("\u221e") : QStringLiteral("\u221e");
    QString digits = QString::number(std::fabs(value), 'f', decimals);
    // A value that rounds to zero shows no sign.
    const bool negative = value < 0 && std::any_of(digits.cbegin(), digits.cend(), [](QChar c) {
                              return c >= QLatin1Char('1') && c <= QLatin1Char('9');
                          });
    const int point = digits.indexOf(QLatin1Char('.'));
    int end = point < 0 ? digits.size() : point;
    for (int i = end - 3; i > 0; i -= 3)
        digits.insert(i, NARROW_SPACE);
    return negative ? MINUS + digits : digits;
}

bool write_report_page(const Report &r, const QString &dir, QString *error)
{
    if (!QDir().mkpath(dir)) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(dir);
        return false;
    }
    const QDir out(dir);

    PngEncoder encoder;
    std::unique_ptr<Picture> overview;
    if (!r.overview.t_s.empty()) {
        overview = std::make_unique<Picture>();
        overview->file = QStringLiteral("overview.png");
        overview->id = QStringLiteral("fig-overview");
        overview->alt = QStringLiteral("Speed over the whole capture");
        overview->pending = encoder.encode(draw_overview(r));
    }
    std::vector<Picture> standstill;
    for (size_t i = 0; i < r.standstill.size(); ++i) {
        Picture p;
        p.file = QStringLiteral("standstill-%1.png").arg(i + 1);
        p.id = QStringLiteral("fig-standstill-%1").arg(i + 1);
        p.alt = QStringLiteral("Standstill %1: histogram of the angle").arg(i + 1);
        p.pending = encoder.encode(draw_histogram(r.standstill[i], int(i + 1)));
        standstill.push_back(std::move(p));
    }
    std::vector<Picture> constant;
    for (size_t i = 0; i < r.constant_speed.size(); ++i) {
        const ConstantSpeed &c = r.constant_speed[i];
        const int n = int(i + 1);
        Picture spectrum;
        spectrum.file = QStringLiteral("speed-spectrum-%1.png").arg(n);
        spectrum.id = QStringLiteral("fig-speed-spectrum-%1").arg(n);
        spectrum.alt = QStringLiteral("Constant speed %1: speed spectrum").arg(n);
        spectrum.height = ORDERS_PICTURE_HEIGHT;
        spectrum.pending = encoder.encode(draw_orders(
            c.speed_orders, QStringLiteral("Constant speed %1: speed ripple by order").arg(n),
            QStringLiteral("rpm"), COLOUR_SPEED));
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
            ARCSEC, COLOUR_ANGLE));
        constant.push_back(std::move(spectrum));
        constant.push_back(std::move(error));
        constant.push_back(std::move(orders));
    }
    std::vector<Picture> glitches;
    std::vector<int> pictured;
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

    std::vector<Picture *> all;
    if (overview)
        all.push_back(overview.get());
    for (auto *group : {&standstill, &constant, &glitches})
        for (Picture &p : *group)
            all.push_back(&p);
    for (Picture *p : all) {
        p->png = p->pending.get();
        if (p->png.isEmpty()) {
            if (error)
                *error = QStringLiteral("cannot draw %1").arg(p->file);
            return false;
        }
        if (!write_file(out.filePath(p->file), p->png, error))
            return false;
    }

    const QHash<QString, QString> fills{
        {QStringLiteral("PICTURES"), QString::number(all.size())},
        {QStringLiteral("DASH"), EN_DASH},
        {QStringLiteral("SOURCE"), html_escape(r.source)},
        {QStringLiteral("VERDICT"), r.verdict ? verdict_section_html(*r.verdict) : QString()},
        {QStringLiteral("HEADLINE"), headline(r)},
        {QStringLiteral("OVERVIEW"), overview_section(overview.get())},
        {QStringLiteral("STANDSTILL"), standstill_section(r, standstill)},
        {QStringLiteral("CONSTANT_SPEED"), constant_speed_section(r, constant)},
        {QStringLiteral("GLITCHES"), glitch_section(r, glitches, pictured)},
        {QStringLiteral("RESTARTS_GAPS"), restarts_gaps_section(r)},
        {QStringLiteral("MALFORMED"), malformed_section(r)},
        {QStringLiteral("RULES"), rules_section(r)},
        {QStringLiteral("EXPORTS"), exports_section_html(r)},
        {QStringLiteral("ALLAN"), allan_section_html(r)},
    };
    const QString page = fill_template(QString::fromUtf8(PAGE_TEMPLATE), fills);
    return write_file(out.filePath(QStringLiteral("index.html")), page.toUtf8(), error);
}

} // namespace report
