// The page's pictures: each drawn with QCustomPlot offscreen at its size, and encoded as PNG in
// the page's palette.

#include "report/page_parts.h"

#include <QBuffer>
#include <QFont>
#include <QPainter>
#include <QPixmap>
#include <QVector>

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace report::page
{

namespace
{

// One palette for every picture, readable in colour and on a grey printer.
// One palette for every picture, readable in colour and on a grey printer.
const QColor COLOUR_SPEED(0x1f, 0x5f, 0xa8);
const QColor COLOUR_ANGLE(0x2e, 0x7d, 0x32);
const QColor COLOUR_FIT(0xc6, 0x28, 0x28);
const QColor COLOUR_STANDSTILL(0x1f, 0x5f, 0xa8, 40);
const QColor COLOUR_CONSTANT(0xe0, 0x8a, 0x00, 50);
const QColor COLOUR_GRID(0xdd, 0xdd, 0xdd);
const QColor COLOUR_MARK(0x90, 0x90, 0x90);

QVector<double> to_vector(const std::vector<double> &v)
{
    return QVector<double>(v.begin(), v.end());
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

} // namespace

// In the 256 colours of the palette a picture's PNG is a quarter of the size and is written
// several times faster, its colours kept.
QImage indexed_picture(const QImage &image)
{
    static const QVector<QRgb> palette = picture_palette();
    const QImage argb =
        image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32
            ? image
            : image.convertToFormat(QImage::Format_ARGB32);
    const QRgb opaque = argb.format() == QImage::Format_RGB32 ? 0xff000000u : 0;
    // Each colour its nearest in the palette, by the sum of its channels' differences (the
    // first of equals), as Qt's conversion picks it; but found once per run of a colour along
    // a line and once per colour in a table, where Qt looks each pixel up in a hash.
    auto nearest = [](QRgb c) {
        int best = 0, best_d = std::numeric_limits<int>::max();
        for (int i = 0; i < palette.size(); ++i) {
            const QRgb q = palette[i];
            // Qt adds the alphas' difference too: the same for every colour of an opaque
            // palette, so it never changes which is nearest.
            const int d = std::abs(qRed(c) - qRed(q)) + std::abs(qGreen(c) - qGreen(q)) +
                          std::abs(qBlue(c) - qBlue(q));
            if (d < best_d) {
                best_d = d;
                best = i;
            }
        }
        return uchar(best);
    };
    // A colour's index kept in a slot by a hash of it, the colour beside it to tell which; and
    // a pixel's colour is mostly the one before it.
    constexpr int SLOT_BITS = 16;
    std::vector<QRgb> slot_colour(size_t(1) << SLOT_BITS);
    std::vector<qint16> slot_index(size_t(1) << SLOT_BITS, -1);
    auto index_of = [&](QRgb c) {
        const size_t k = size_t((c * 2654435761u) >> (32 - SLOT_BITS));
        if (slot_index[k] < 0 || slot_colour[k] != c) {
            slot_colour[k] = c;
            slot_index[k] = nearest(c);
        }
        return uchar(slot_index[k]);
    };
    const int width = argb.width(), height = argb.height();
    QImage out(argb.size(), QImage::Format_Indexed8);
    out.setColorTable(palette);
    for (int y = 0; y < height && width > 0; ++y) {
        const QRgb *from = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
        uchar *to = out.scanLine(y);
        QRgb last = from[0] | opaque;
        uchar last_index = index_of(last);
        for (int x = 0; x < width; ++x) {
            const QRgb c = from[x] | opaque;
            if (c != last) {
                last = c;
                last_index = index_of(c);
            }
            to[x] = last_index;
        }
    }
    return out;
}

QByteArray encode_png(const QImage &image)
{
    const QImage indexed = indexed_picture(image);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!indexed.save(&buffer, "PNG"))
        return {};
    return bytes;
}

// A small disc for single samples, drawn once and stamped: drawn as a shape at each of a
// couple of thousand points it costs most of a picture's time.
static QCPScatterStyle dot(const QColor &colour)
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

static void prepare(QCustomPlot &plot)
{
    plot.setBackground(Qt::white);
    plot.setAntialiasedElements(QCP::aePlottables | QCP::aeItems);
    plot.legend->setFont(plot_font(8));
    plot.legend->setBorderPen(QPen(COLOUR_GRID));
}

void overview_plot(QCustomPlot &plot, const Report &r)
{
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
    // A line at each restart and gap listed (the first of them, as the page lists them), so
    // that a stretch's end is seen where the speed alone would hide it.
    auto mark = [&](double t_s, const QPen &pen) {
        auto *line = new QCPItemStraightLine(&plot);
        line->setLayer(QStringLiteral("segments"));
        line->point1->setCoords(t_s, 0);
        line->point2->setCoords(t_s, 1);
        line->setPen(pen);
    };
    const size_t marks = std::min<size_t>(OVERVIEW_MARKS, r.restarts.size());
    for (size_t i = 0; i < marks; ++i)
        mark(r.restarts[i].t_s, QPen(COLOUR_FIT, 1.2));
    for (size_t i = 0; i < std::min<size_t>(OVERVIEW_MARKS, r.gaps.size()); ++i)
        mark(r.gaps[i].t_s, QPen(COLOUR_MARK, 1, Qt::DashLine));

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
    if (!r.restarts.empty()) {
        QCPGraph *key = plot.addGraph();
        key->setPen(QPen(COLOUR_FIT, 1.2));
        key->setName(QStringLiteral("restart"));
    }
    if (!r.gaps.empty()) {
        QCPGraph *key = plot.addGraph();
        key->setPen(QPen(COLOUR_MARK, 1, Qt::DashLine));
        key->setName(QStringLiteral("gap"));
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
}

QImage draw_overview(const Report &r)
{
    QCustomPlot plot;
    overview_plot(plot, r);
    return render(plot, PICTURE_HEIGHT);
}

void histogram_plot(QCustomPlot &plot, const Standstill &s, int number)
{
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

    style_axis(plot.xAxis, QStringLiteral("angle less its trend (counts)"));
    style_axis(plot.yAxis, QStringLiteral("samples"));
    const double lower = h.first_edge;
    const double upper = h.first_edge + double(h.bins.size()) * h.bin_width;
    const QCPRange xr = padded(QCPRange(lower, upper), 1.0);
    plot.xAxis->setRange(xr);
    // The same axis in arcseconds along the top.
    plot.xAxis2->setVisible(true);
    style_axis(plot.xAxis2, QStringLiteral("angle less its trend (") + ARCSEC + QLatin1Char(')'));
    plot.xAxis2->grid()->setVisible(false);
    plot.xAxis2->setRange(xr.lower * ARCSEC_PER_COUNT, xr.upper * ARCSEC_PER_COUNT);
    const QCPRange yr = range_of(values);
    plot.yAxis->setRange(0, std::max(1.0, yr.upper * 1.08));
    add_title(plot, QStringLiteral("Standstill %1: the angle's spread at rest").arg(number));
}

QImage draw_histogram(const Standstill &s, int number)
{
    QCustomPlot plot;
    histogram_plot(plot, s, number);
    return render(plot, PICTURE_HEIGHT);
}

QImage draw_orders(const std::vector<OrderAmplitude> &orders, const QString &title, OrdersOf of)
{
    const QColor colour = of == OrdersOf::Speed ? COLOUR_SPEED : COLOUR_ANGLE;
    const QString unit = of == OrdersOf::Speed ? QStringLiteral("rpm") : ARCSEC;
    QCustomPlot plot;
    prepare(plot);
    // Detected orders in the data's colour; an order below its threshold, which noise alone
    // could make, in grey.
    QVector<double> keys, values, quiet_keys, quiet_values;
    int highest = 1;
    for (const OrderAmplitude &o : orders) {
        highest = std::max(highest, o.order);
        (o.detected ? keys : quiet_keys) << double(o.order);
        (o.detected ? values : quiet_values) << o.amplitude;
    }
    // Over many orders a bar is a few pixels: wide enough to be seen.
    const double width = highest > 32 ? 0.9 : 0.6;
    auto *bars = new QCPBars(plot.xAxis, plot.yAxis);
    bars->setData(keys, values, true);
    bars->setWidth(width);
    bars->setPen(QPen(colour.darker(130), 0));
    bars->setBrush(QColor(colour.red(), colour.green(), colour.blue(), 170));
    if (!quiet_keys.isEmpty()) {
        auto *quiet = new QCPBars(plot.xAxis, plot.yAxis);
        quiet->setData(quiet_keys, quiet_values, true);
        quiet->setWidth(width);
        quiet->setPen(QPen(COLOUR_MARK, 0));
        quiet->setBrush(COLOUR_GRID);
    }
    if (highest <= 32) {
        QSharedPointer<QCPAxisTickerFixed> ticker(new QCPAxisTickerFixed);
        ticker->setTickStep(1);
        ticker->setScaleStrategy(QCPAxisTickerFixed::ssNone);
        plot.xAxis->setTicker(ticker);
    }
    plot.xAxis->setSubTicks(false);
    style_axis(plot.xAxis, QStringLiteral("order of the revolution"));
    style_axis(plot.yAxis, QStringLiteral("amplitude (%1, peak)").arg(unit));
    plot.xAxis->grid()->setVisible(false);
    plot.xAxis->setRange(0.4, highest + 0.6);
    const QCPRange yr = range_of(values, quiet_values);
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
    sum->setName(QStringLiteral("sum of the orders"));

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

static void mark_zero(QCustomPlot &plot, QCPAxisRect *rect)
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

} // namespace report::page
