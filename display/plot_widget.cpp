#include "display/plot_widget.h"

#include "display/page_graph.h"
#include "display/partial_redraw.h"

#include <QBrush>
#include <QImage>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QPoint>
#include <QRect>
#include <QRegion>
#include <QSharedPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace
{

struct PlotDefaults {
    QColor background = Qt::white;
    QColor foreground = Qt::black;
    bool antialias = false;
};

PlotDefaults &plot_defaults()
{
    static PlotDefaults defaults;
    return defaults;
}

QCPRange limited_range(QCPRange r, double span_min, double span_max, double lowest,
                       double highest)
{
    const bool bounded = !qIsNaN(lowest) && !qIsNaN(highest) && highest > lowest;
    double span = r.size();
    if (!qIsNaN(span_min) && span < span_min)
        span = span_min;
    if (!qIsNaN(span_max) && span > span_max)
        span = span_max;
    if (bounded && span > highest - lowest)
        span = highest - lowest;
    // A range that already fits is kept bit for bit, so re-limiting never moves it.
    if (span != r.size()) {
        const double centre = r.center();
        r = QCPRange(centre - span / 2, centre + span / 2);
    }
    if (!qIsNaN(lowest) && r.lower < lowest)
        r = QCPRange(lowest, lowest + span);
    else if (!qIsNaN(highest) && r.upper > highest)
        r = QCPRange(highest - span, highest);
    return r;
}

AxisRange to_axis_range(const QCPRange &r)
{
    return AxisRange{r.lower, r.upper};
}

// The library's pixmap paint buffer, as an image, able to draw again only a region of itself:
// painting and clearing are held to the region by the device's system clip, which no clip a
// layerable sets can widen. Every pixel inside comes out exactly as a full replot draws it, and
// every pixel outside stays as it was.
class RegionBuffer : public QCPAbstractPaintBuffer
{
public:
    RegionBuffer(const QSize &size, double ratio) : QCPAbstractPaintBuffer(size, ratio)
    {
        RegionBuffer::reallocateBuffer();
    }

    QRect device_rect() const { return _image.rect(); }

    // Until end_region(), painting and clearing change only `region`, in device pixels.
    void begin_region(const QRegion &region)
    {
        _limited = true;
        _image.paintEngine()->setSystemClip(region);
    }

    void end_region()
    {
        _image.paintEngine()->setSystemClip(QRegion());
        _limited = false;
    }

    QCPPainter *startPainting() override
    {
        auto *painter = new QCPPainter(&_image);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
        // As the library's buffer paints: in Qt 5 this smooths even lines drawn without
        // antialiasing.
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        painter->setRenderHint(QPainter::HighQualityAntialiasing);
        QT_WARNING_POP
#endif
        return painter;
    }

    void draw(QCPPainter *painter) const override
    {
        if (painter && painter->isActive())
            painter->drawImage(0, 0, _image);
    }

    void clear(const QColor &color) override
    {
        if (!_limited) {
            _image.fill(color);
            return;
        }
        QPainter painter(&_image);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(QRectF(QPointF(0, 0), QSizeF(mSize)), color);
    }

protected:
    void reallocateBuffer() override
    {
        setInvalidated();
        // A pixmap of the raster platforms, as the library's buffer is, holds this image.
        const double ratio = qFuzzyCompare(1.0, mDevicePixelRatio) ? 1.0 : mDevicePixelRatio;
        _image = QImage(mSize * ratio, QImage::Format_ARGB32_Premultiplied);
        _image.setDevicePixelRatio(ratio);
        _image.fill(Qt::transparent);
    }

private:
    QImage _image;
    bool _limited = false;
};

// The device pixels drawn again for a change within `inner`. Qt cuts a wide line to the
// bounding rectangle of the clip before it rasterises it, and the rounding of the cut end moves
// the antialiasing along the whole segment: so the region keeps the bounding rectangles of a
// full drawing's clips, the device's and the graph's, by taking in a few pixels at their
// corners, which then come out as a full drawing draws them too.
QRegion redraw_region(const QRect &inner, const QRect &device, const QRect &graph_clip)
{
    QRegion region(inner & device);
    for (const QRect &r : {device, graph_clip})
        for (const QPoint &corner : {r.topLeft(), r.topRight(), r.bottomLeft(), r.bottomRight()})
            region += QRect(corner - QPoint(2, 2), QSize(5, 5)) & device;
    return region;
}

// QCPLayer keeps drawing into its buffer to the library: reached through a member pointer
// named from a derived class, as the language allows.
struct LayerAccess : QCPLayer {
    static constexpr void (QCPLayer::*draw_to_buffer)() = &LayerAccess::drawToPaintBuffer;
};

} // namespace

class PlotWidget::Canvas : public QCustomPlot
{
public:
    explicit Canvas(PlotWidget *owner) : QCustomPlot(owner), _owner(owner)
    {
        // The library makes a buffer for its layers and one for the overlay at the first
        // replot; these take their place and can draw a region again.
        mPaintBuffers.clear();
        for (int i = 0; i < 2; ++i)
            mPaintBuffers.append(QSharedPointer<QCPAbstractPaintBuffer>(
                new RegionBuffer(viewport().size(), mBufferDevicePixelRatio)));
        connect(this, &QCustomPlot::afterReplot, this, [this] { _after_full_replot(); });
    }

    // The curves' data changed and nothing else: the next pass of the event loop draws again
    // only the pixels the change touches, unless a full replot is due anyway.
    void queue_data_redraw()
    {
        if (_data_redraw_queued)
            return;
        _data_redraw_queued = true;
        QTimer::singleShot(0, this, [this] { _redraw_data(); });
    }

    qint64 painted_pixels() const { return _painted; }
    int partial_redraws() const { return _partial_redraws; }

protected:
    void wheelEvent(QWheelEvent *event) override
    {
        // A notch zooms and replots at once; a queued replot of its range change would draw
        // it twice.
        _owner->_in_wheel = true;
        QCustomPlot::wheelEvent(event);
        _owner->_in_wheel = false;
    }

    void paintEvent(QPaintEvent *event) override
    {
        for (const QRect &r : event->region())
            _painted += qint64(r.width()) * r.height();
        QCustomPlot::paintEvent(event);
    }

private:
    QList<PageGraph *> _page_graphs() const
    {
        QList<PageGraph *> out;
        for (QCPGraph *g : mGraphs)
            if (auto *pg = dynamic_cast<PageGraph *>(g))
                out << pg;
        return out;
    }

    void _after_full_replot()
    {
        _laid_out = {viewport(), axisRect()->rect(), mBufferDevicePixelRatio};
        _shown_known = true;
        const QList<PageGraph *> graphs = _page_graphs();
        for (PageGraph *g : graphs)
            _shown_known = g->take_drawn_as_shown() && _shown_known;
    }

    // A region may be drawn again only over what the last full replot laid out, in buffers
    // of the widget's size and scale, with the line on screen known for every curve.
    bool _region_redraw_possible() const
    {
        if (!_shown_known || mGraphs.size() != _page_graphs().size() || mPaintBuffers.isEmpty())
            return false;
        if (_laid_out.viewport != viewport() || _laid_out.axis_rect != axisRect()->rect() ||
            _laid_out.ratio != mBufferDevicePixelRatio ||
            !qFuzzyCompare(mBufferDevicePixelRatio, devicePixelRatioF()))
            return false;
        for (const auto &buffer : mPaintBuffers) {
            if (!dynamic_cast<RegionBuffer *>(buffer.data()) || buffer->invalidated() ||
                buffer->size() != viewport().size() ||
                buffer->devicePixelRatio() != mBufferDevicePixelRatio)
                return false;
        }
        return true;
    }

    void _redraw_data()
    {
        _data_redraw_queued = false;
        if (mReplotQueued || mReplotting)
            return; // a full replot draws the change
        if (!_region_redraw_possible()) {
            replot(rpRefreshHint);
            return;
        }
        // A graph is drawn clipped to its axis rect, shifted up a pixel by its layer.
        const QRect graph_clip = axisRect()->rect().translated(0, -1);
        QRect dirty;
        const QList<PageGraph *> graphs = _page_graphs();
        QVector<QVector<QPointF>> lines;
        for (PageGraph *g : graphs) {
            lines << g->line_now();
            dirty |= pen_reach(changed_segments_bounds(g->shown_line(), lines.last()),
                               g->pen().widthF(), graph_clip);
        }
        if (dirty.isEmpty())
            return;
        const double ratio = mBufferDevicePixelRatio;
        const QRect device = device_pixels(dirty, ratio);
        const auto *first = static_cast<RegionBuffer *>(mPaintBuffers.first().data());
        const QRegion region =
            redraw_region(device, first->device_rect(), device_pixels(graph_clip, ratio));
        // Only the segments that can reach into the region are drawn.
        QVector<QRectF> windows;
        for (const QRect &r : region)
            windows << QRectF(logical_pixels(r, ratio));
        for (int i = 0; i < graphs.size(); ++i)
            graphs[i]->begin_window(windows, lines[i]);
        for (const auto &buffer : std::as_const(mPaintBuffers)) {
            static_cast<RegionBuffer *>(buffer.data())->begin_region(region);
            buffer->clear(Qt::transparent);
        }
        for (QCPLayer *layer : std::as_const(mLayers))
            (layer->*LayerAccess::draw_to_buffer)();
        for (const auto &buffer : std::as_const(mPaintBuffers))
            static_cast<RegionBuffer *>(buffer.data())->end_region();
        _shown_known = true;
        for (PageGraph *g : graphs) {
            g->end_window();
            _shown_known = g->take_drawn_as_shown() && _shown_known;
        }
        ++_partial_redraws;
        ++_owner->_replots;
        update(logical_pixels(device, ratio));
    }

    struct Layout {
        QRect viewport;
        QRect axis_rect;
        double ratio = 0.0;
    };

    PlotWidget *_owner;
    Layout _laid_out;
    bool _shown_known = false;
    bool _data_redraw_queued = false;
    int _partial_redraws = 0;
    qint64 _painted = 0;
};

void set_plot_defaults(const QColor &background, const QColor &foreground, bool antialias)
{
    plot_defaults() = PlotDefaults{background, foreground, antialias};
}

PlotCurve::PlotCurve(PlotWidget *plot, PageGraph *graph) : _plot(plot), _graph(graph) {}

void PlotCurve::set_data(const QVector<double> &x, const QVector<double> &y)
{
    // Samples normally arrive in time order; checking is far cheaper than a sort.
    const bool sorted = std::is_sorted(x.cbegin(), x.cend());
    _graph->forget_sampling();
    _graph->page_data().assign(x, y, sorted, x.capacity());
    _plot->_on_data_changed();
}

void PlotCurve::extend_data(const QVector<double> &x, const QVector<double> &y, int from)
{
    const int n = std::min(x.size(), y.size());
    QCPGraphDataContainer &data = *_graph->data();
    if (from < 0 || from > n || data.size() != from) {
        set_data(x, y);
        return;
    }
    if (from == n)
        return;
    // Grown one block at a time, the container would copy the whole page at every doubling,
    // inside a display tick.
    _graph->page_data().reserve(std::max(int(x.capacity()), n));
    const bool tail_sorted = std::is_sorted(x.cbegin() + from, x.cbegin() + n);
    if (tail_sorted && (from == 0 || x[from] >= (data.constEnd() - 1)->key)) {
        // Appended one by one: a key equal to the last one is then a plain append, where a
        // block append would merge the whole container.
        for (int i = from; i < n; ++i)
            data.add(QCPGraphData(x[i], y[i]));
        _plot->_on_data_changed();
        return;
    }
    // Keys that go back (a device whose clock restarted): the new points go where they belong
    // in the sorted data, moving its shorter side (or merged by the library, which is linear),
    // instead of the whole page being sorted again.
    QVector<QCPGraphData> tail;
    tail.reserve(n - from);
    double max_key = x[from];
    for (int i = from; i < n; ++i) {
        tail.append(QCPGraphData(x[i], y[i]));
        max_key = std::max(max_key, x[i]);
    }
    if (!_graph->page_data().insert_run(tail))
        data.add(tail, tail_sorted);
    _graph->shift_sampling(n - from, max_key);
    _plot->_on_data_changed();
}

void PlotCurve::clear()
{
    _graph->data()->clear();
    _graph->data()->squeeze(); // a capped page's points would hold tens of megabytes
    _graph->forget_sampling();
    _plot->_on_data_changed();
}

int PlotCurve::data_count() const
{
    return _graph->dataCount();
}

int PlotCurve::capacity() const
{
    return _graph->page_data().capacity();
}

bool PlotCurve::set_down_sampling(bool on)
{
    _graph->setAdaptiveSampling(on);
    return true;
}

bool PlotCurve::set_clip_to_view(bool on)
{
    // A graph always draws only the data within the visible key range; that cannot be undone.
    return on;
}

QVector<double> PlotCurve::keys() const
{
    QVector<double> out;
    out.reserve(_graph->dataCount());
    for (auto it = _graph->data()->constBegin(); it != _graph->data()->constEnd(); ++it)
        out << it->key;
    return out;
}

QVector<double> PlotCurve::values() const
{
    QVector<double> out;
    out.reserve(_graph->dataCount());
    for (auto it = _graph->data()->constBegin(); it != _graph->data()->constEnd(); ++it)
        out << it->value;
    return out;
}

QPen PlotCurve::pen() const
{
    return _graph->pen();
}

int PlotCurve::resumed_samplings() const
{
    return _graph->resumed_samplings();
}

PlotWidget::PlotWidget(QWidget *parent) : QWidget(parent), _canvas(new Canvas(this))
{
    qRegisterMetaType<AxisRange>();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_canvas);
    setSizePolicy(_canvas->sizePolicy());

    const PlotDefaults &defaults = plot_defaults();
    _foreground = defaults.foreground;
    _canvas->setBackground(QBrush(defaults.background));
    const QList<QCPAxis *> axes = _canvas->axisRect()->axes();
    for (QCPAxis *axis : axes) {
        axis->setBasePen(QPen(_foreground, 0));
        axis->setTickPen(QPen(_foreground, 0));
        axis->setSubTickPen(QPen(_foreground, 0));
        axis->setTickLabelColor(_foreground);
        axis->setLabelColor(_foreground);
    }
    if (defaults.antialias)
        _canvas->setAntialiasedElements(QCP::aeAll);
    else
        _canvas->setNotAntialiasedElements(QCP::aeAll);

    // Fast polylines cut the replot of a dense 2 px page several times over; repaints stay
    // queued so that data and range changes within one event loop pass draw once.
    _canvas->setPlottingHints(QCP::phCacheLabels | QCP::phFastPolylines);

    connect(_canvas->xAxis, qOverload<const QCPRange &>(&QCPAxis::rangeChanged), this,
            &PlotWidget::_on_axis_range_changed);
    connect(_canvas->yAxis, qOverload<const QCPRange &>(&QCPAxis::rangeChanged), this,
            &PlotWidget::_on_axis_range_changed);
    connect(_canvas, &QCustomPlot::afterReplot, this, [this] { ++_replots; });
}

PlotWidget::~PlotWidget()
{
    // The canvas is deleted after this part of the object is gone: nothing it emits then may
    // reach here.
    disconnect(_canvas, nullptr, this, nullptr);
}

void PlotWidget::set_axis_label(PlotAxis axis, const QString &text, const QString &unit,
                                const QColor &color, double point_size)
{
    QCPAxis *a = _axis(axis);
    a->setLabel(unit.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(text, unit));
    a->setLabelColor(color);
    QFont font = a->labelFont();
    font.setPointSizeF(point_size);
    a->setLabelFont(font);
    _canvas->replot(QCustomPlot::rpQueuedReplot);
}

void PlotWidget::set_tick_font(PlotAxis axis, const QFont &font)
{
    _axis(axis)->setTickLabelFont(font);
    _canvas->replot(QCustomPlot::rpQueuedReplot);
}

void PlotWidget::set_auto_range(bool x_on, bool y_on)
{
    _auto_x = x_on;
    _auto_y = y_on;
}

void PlotWidget::show_grid(bool x, bool y, double opacity)
{
    QColor color = _foreground;
    color.setAlphaF(qBound(0.0, opacity, 1.0));
    for (QCPAxis *axis : {_canvas->xAxis, _canvas->yAxis}) {
        axis->grid()->setPen(QPen(color, 0, Qt::SolidLine));
        axis->grid()->setVisible(axis == _canvas->xAxis ? x : y);
    }
    _canvas->replot(QCustomPlot::rpQueuedReplot);
}

void PlotWidget::set_context_menu_enabled(bool on)
{
    _canvas->setContextMenuPolicy(on ? Qt::DefaultContextMenu : Qt::NoContextMenu);
}

bool PlotWidget::hide_auto_range_button()
{
    return false;
}

void PlotWidget::set_mouse_enabled(bool x_on, bool y_on)
{
    Qt::Orientations orientations;
    if (x_on)
        orientations |= Qt::Horizontal;
    if (y_on)
        orientations |= Qt::Vertical;
    _canvas->axisRect()->setRangeDrag(orientations);
    _canvas->axisRect()->setRangeZoom(orientations);
    _canvas->setInteraction(QCP::iRangeDrag, x_on || y_on);
    _canvas->setInteraction(QCP::iRangeZoom, x_on || y_on);
}

void PlotWidget::set_limits(const ViewLimits &limits)
{
    _limits = limits;
    // The first change re-limits both axes and notifies once; the second is then a no-op.
    _canvas->xAxis->setRange(_limited(PlotAxis::X, _canvas->xAxis->range()));
    _canvas->yAxis->setRange(_limited(PlotAxis::Y, _canvas->yAxis->range()));
}

void PlotWidget::set_x_range(double a, double b)
{
    // Limited before it is set, so a range the axis would refuse (zero span) can still
    // be brought within the limits.
    _canvas->xAxis->setRange(_limited(PlotAxis::X, QCPRange(std::min(a, b), std::max(a, b))));
}

void PlotWidget::set_y_range(double a, double b)
{
    _canvas->yAxis->setRange(_limited(PlotAxis::Y, QCPRange(std::min(a, b), std::max(a, b))));
}

AxisRange PlotWidget::x_range() const
{
    return to_axis_range(_canvas->xAxis->range());
}

AxisRange PlotWidget::y_range() const
{
    return to_axis_range(_canvas->yAxis->range());
}

bool PlotWidget::set_clip_to_view(bool on)
{
    // Plottables are always clipped to the axis rect.
    return on;
}

PlotCurve *PlotWidget::add_curve(const QColor &color, int width)
{
    // As addGraph() would make it, on the bottom and left axes.
    auto *graph = new PageGraph(_canvas->xAxis, _canvas->yAxis);
    graph->setName(QStringLiteral("Graph %1").arg(_canvas->graphCount()));
    graph->setPen(QPen(color, width));
    graph->setLineStyle(QCPGraph::lsLine);
    graph->setAdaptiveSampling(true);
    _curves.push_back(std::unique_ptr<PlotCurve>(new PlotCurve(this, graph)));
    return _curves.back().get();
}

PlotCurve *PlotWidget::curve(int i) const
{
    if (i < 0 || i >= int(_curves.size()))
        return nullptr;
    return _curves[std::size_t(i)].get();
}

void PlotWidget::repaint_now()
{
    _canvas->replot(QCustomPlot::rpImmediateRefresh);
}

void PlotWidget::_on_axis_range_changed()
{
    if (_limiting)
        return;
    _limiting = true;
    _canvas->xAxis->setRange(_limited(PlotAxis::X, _canvas->xAxis->range()));
    _canvas->yAxis->setRange(_limited(PlotAxis::Y, _canvas->yAxis->range()));
    _limiting = false;

    if (!_in_wheel)
        _canvas->replot(QCustomPlot::rpQueuedReplot);
    // Released before the emission: a slot's own range change must be limited and notified.
    emit rangeChanged(this, x_range(), y_range());
}

void PlotWidget::_on_data_changed()
{
    if (_auto_x)
        _canvas->xAxis->rescale();
    if (_auto_y)
        _canvas->yAxis->rescale();
    _canvas->queue_data_redraw();
}

qint64 PlotWidget::painted_pixels() const
{
    return _canvas->painted_pixels();
}

int PlotWidget::partial_redraws() const
{
    return _canvas->partial_redraws();
}

QCPAxis *PlotWidget::_axis(PlotAxis axis) const
{
    return axis == PlotAxis::X ? _canvas->xAxis : _canvas->yAxis;
}

QCPRange PlotWidget::_limited(PlotAxis axis, const QCPRange &range) const
{
    if (axis == PlotAxis::X)
        return limited_range(range, _limits.x_span_min, _limits.x_span_max, _limits.x_min,
                             _limits.x_max);
    return limited_range(range, _limits.y_span_min, _limits.y_span_max, _limits.y_min,
                         _limits.y_max);
}
