#include "display/plot_widget.h"

#include <QBrush>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cstring>
#include <limits>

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

} // namespace

class PlotWidget::Canvas : public QCustomPlot
{
public:
    explicit Canvas(PlotWidget *owner) : QCustomPlot(owner), _owner(owner) {}

protected:
    void wheelEvent(QWheelEvent *event) override
    {
        // A notch zooms and replots at once; a queued replot of its range change would draw
        // it twice.
        _owner->_in_wheel = true;
        QCustomPlot::wheelEvent(event);
        _owner->_in_wheel = false;
    }

private:
    PlotWidget *_owner;
};

bool PageData::insert_run(const QVector<QCPGraphData> &run)
{
    if (run.isEmpty())
        return true;
    const auto less = [](const QCPGraphData &a, const QCPGraphData &b) { return a.key < b.key; };
    if (!std::is_sorted(run.cbegin(), run.cend(), less))
        return false;
    // Where the run goes: after every point of a key up to its first, before every point of a
    // larger key than its last. Points between the two would interleave with it.
    const iterator at = std::upper_bound(begin(), end(), run.constFirst(), less);
    if (at != std::upper_bound(at, end(), run.constLast(), less))
        return false;
    const int n = run.size();
    const int before = int(at - begin());
    const int after = int(end() - at);
    if (before <= after) {
        // The shorter side moves: the points before the run go into the room kept in front.
        preallocateGrow(n);
        const iterator old_begin = begin();
        mPreallocSize -= n;
        std::move(old_begin, old_begin + before, begin());
        std::copy(run.cbegin(), run.cend(), begin() + before);
    } else {
        mData.resize(mData.size() + n);
        const iterator gap = begin() + before;
        std::move_backward(gap, end() - n, end());
        std::copy(run.cbegin(), run.cend(), gap);
    }
    return true;
}

PageGraph::PageGraph(QCPAxis *key_axis, QCPAxis *value_axis)
    : QCPGraph(key_axis, value_axis), _page_data(new PageData)
{
    setData(QSharedPointer<QCPGraphDataContainer>(_page_data));
}

void PageGraph::shift_sampling(int count, double max_key)
{
    if (!_kept.valid || !(max_key < _kept.first.key)) {
        _kept.valid = false;
        return;
    }
    _kept.begin += count;
    _kept.end += count;
    _kept.interval_first += count;
}

// The library samples the visible data from `begin` on: the last point left of the view when
// there is one, else the first point of the data. The kept state samples from the first point
// in view, so that points added left of the view cost nothing: a point at `begin` left of the
// view is joined in front when the line is handed out. That is exact when that point makes an
// interval of its own, as it does unless it lies within a pixel of the next one; otherwise the
// library samples afresh.
void PageGraph::getOptimizedLineData(QVector<QCPGraphData> *lineData,
                                     const QCPGraphDataContainer::const_iterator &begin,
                                     const QCPGraphDataContainer::const_iterator &end) const
{
    QCPAxis *const key_axis = mKeyAxis.data();
    const bool keep = lineData && key_axis && mValueAxis && end - begin >= 2 &&
                      mAdaptiveSampling && key_axis->scaleType() == QCPAxis::stLinear &&
                      key_axis->orientation() == Qt::Horizontal;
    // The library samples only with two points or more per pixel on average.
    int max_count = std::numeric_limits<int>::max();
    if (keep) {
        const double span =
            qAbs(key_axis->coordToPixel(begin->key) - key_axis->coordToPixel((end - 1)->key));
        if (2 * span + 2 < double(std::numeric_limits<int>::max()))
            max_count = int(2 * span + 2);
    }
    if (!keep || int(end - begin) < max_count) {
        _kept.valid = false;
        QCPGraph::getOptimizedLineData(lineData, begin, end);
        return;
    }

    const QCPGraphDataContainer::const_iterator data = mDataContainer->constBegin();
    const int lead = int(begin - data);
    const bool left_of_view = begin->key < key_axis->range().lower;
    const int b = left_of_view ? lead + 1 : lead;
    const int e = int(end - data);
    const auto same = [](const QCPGraphData &p, const QCPGraphData &q) {
        return p.key == q.key && p.value == q.value;
    };
    const int reversed_factor = key_axis->pixelOrientation();
    const int reversed_round = reversed_factor == -1 ? 1 : 0;
    const auto interval_start_of = [&](double key) {
        return key_axis->pixelToCoord(int(key_axis->coordToPixel(key) + reversed_round));
    };
    const auto epsilon_at = [&](double start) {
        return qAbs(start - key_axis->pixelToCoord(key_axis->coordToPixel(start) +
                                                   1.0 * reversed_factor));
    };

    // The point left of the view opens the library's line. Unless it closes its interval alone,
    // at a pixel before the first one in view, with the same pixel width, the line differs from
    // there on and is sampled afresh; the kept state stays for a later replot. Pixel widths
    // worked out at different places may differ in their last bits, and keys that fall on a
    // pixel border then land in another interval: the widths must be equal.
    const QCPGraphData &left = data[lead];
    const double first_start = interval_start_of(data[b].key);
    if (left_of_view) {
        const double left_start = interval_start_of(left.key);
        const double left_epsilon = epsilon_at(left_start);
        if (!(data[b].key >= left_start + left_epsilon) ||
            left_epsilon != epsilon_at(first_start)) {
            QCPGraph::getOptimizedLineData(lineData, begin, end);
            return;
        }
    }

    Sampling &k = _kept;
    const bool resume = k.valid && k.range == key_axis->range() &&
                        k.rect == key_axis->axisRect()->rect() &&
                        k.reversed == key_axis->rangeReversed() && k.begin == b && k.end <= e &&
                        same(k.first, data[b]) && same(k.last, data[k.end - 1]);
    int i = k.end;
    if (resume)
        ++_resumed;
    else {
        k = Sampling();
        k.valid = true;
        k.range = key_axis->range();
        k.rect = key_axis->axisRect()->rect();
        k.reversed = key_axis->rangeReversed();
        k.begin = b;
        k.first = data[b];
        k.min = k.max = data[b].value;
        k.interval_first = b;
        k.interval_start = first_start;
        k.first_start = k.interval_start;
        k.last_interval_end = k.interval_start;
        k.epsilon = epsilon_at(k.interval_start);
        k.interval_count = 1;
        i = b + 1;
    }
    // The library's loop, from where the last replot left it.
    for (; i < e; ++i) {
        const QCPGraphData &p = data[i];
        if (p.key < k.interval_start + k.epsilon) {
            if (p.value < k.min)
                k.min = p.value;
            else if (p.value > k.max)
                k.max = p.value;
            ++k.interval_count;
            continue;
        }
        if (!k.first_closed) {
            k.first_closed = true;
            k.first_many = k.interval_count >= 2;
        }
        if (k.interval_count >= 2) {
            if (k.last_interval_end < k.interval_start - k.epsilon)
                k.line.append(
                    QCPGraphData(k.interval_start + k.epsilon * 0.2, data[k.interval_first].value));
            k.line.append(QCPGraphData(k.interval_start + k.epsilon * 0.25, k.min));
            k.line.append(QCPGraphData(k.interval_start + k.epsilon * 0.75, k.max));
            if (p.key > k.interval_start + k.epsilon * 2)
                k.line.append(QCPGraphData(k.interval_start + k.epsilon * 0.8, data[i - 1].value));
        } else {
            k.line.append(data[k.interval_first]);
        }
        k.last_interval_end = data[i - 1].key;
        k.min = k.max = p.value;
        k.interval_first = i;
        k.interval_start = interval_start_of(p.key);
        k.interval_count = 1;
    }
    k.end = e;
    k.last = data[e - 1];

    lineData->clear();
    lineData->reserve(k.line.size() + 6);
    if (left_of_view) {
        lineData->append(left);
        // Where the line after the left point starts a new interval of two points or more, the
        // library adds a point at its start, since the left point ended well before it.
        if (k.first_closed && k.first_many && left.key < k.first_start - k.epsilon)
            lineData->append(QCPGraphData(k.first_start + k.epsilon * 0.2, data[b].value));
    }
    lineData->append(k.line);
    // The open interval closes the line, as the library closes it after its loop.
    const double last_end = k.first_closed || !left_of_view ? k.last_interval_end : left.key;
    if (k.interval_count >= 2) {
        if (last_end < k.interval_start - k.epsilon)
            lineData->append(
                QCPGraphData(k.interval_start + k.epsilon * 0.2, data[k.interval_first].value));
        lineData->append(QCPGraphData(k.interval_start + k.epsilon * 0.25, k.min));
        lineData->append(QCPGraphData(k.interval_start + k.epsilon * 0.75, k.max));
    } else {
        lineData->append(data[k.interval_first]);
    }
}

namespace
{

// The library's fast line drawing: segment j joins points j - 1 and j, and a point that is not
// a number leaves a gap.
void draw_segments(QCPPainter &painter, const QVector<QPointF> &points, int from, int to)
{
    const auto is_nan = [](const QPointF &p) { return qIsNaN(p.x()) || qIsNaN(p.y()); };
    for (int j = std::max(from, 1); j < to; ++j)
        if (!is_nan(points[j - 1]) && !is_nan(points[j]))
            painter.drawLine(points[j - 1], points[j]);
}

} // namespace

// Rasterising the 2 px line of a dense page is most of a replot, and between two replots of a
// growing page only its end changes: the settled part is kept as a picture of its own, drawn on
// a transparent image of the paint device, extended by the segments settled since, and laid
// under the few segments of the end that may still change. Lines are drawn segment by segment
// (fast polylines), so the picture holds the very segments a full drawing draws, in the same
// order; any change to the points already drawn, the pen or the device starts a new picture.
// Blended onto the grid in one step instead of segment by segment, an edge pixel of the line
// may come out a few levels of 255 apart from a full drawing; nothing the eye can tell.
void PageGraph::draw(QCPPainter *painter)
{
    // The last points come from the open pixel interval of the sampling, whose minimum and
    // maximum still move as points arrive.
    constexpr int UNSETTLED = 4;
    QCPAxis *const key_axis = mKeyAxis.data();
    QPaintDevice *const device = painter->device();
    const bool plain =
        key_axis && mValueAxis && device &&
        (device->devType() == QInternal::Pixmap || device->devType() == QInternal::Image) &&
        mLineStyle == lsLine && mScatterStyle.isNone() && mBrush.style() == Qt::NoBrush &&
        !mChannelFillGraph && selection().isEmpty() && mPen.style() == Qt::SolidLine &&
        mPen.color().alpha() != 0 && mParentPlot->plottingHints().testFlag(QCP::phFastPolylines) &&
        !painter->modes().testFlag(QCPPainter::pmVectorized) &&
        !painter->modes().testFlag(QCPPainter::pmNoCaching) && key_axis->range().size() > 0 &&
        !mDataContainer->isEmpty();
    if (!plain) {
        _drawn = Drawn();
        QCPGraph::draw(painter);
        return;
    }

    QVector<QPointF> points;
    getLines(&points, QCPDataRange(0, dataCount()).adjusted(-1, 1));
    QPen pen = mPen;
    // As the library draws it: a 1 px pen is cosmetic on raster devices.
    if (qFuzzyCompare(pen.widthF(), 1.0))
        pen.setWidth(0);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    applyDefaultAntialiasingHint(painter);

    const QSize size(device->width(), device->height());
    const qreal ratio = device->devicePixelRatioF();
    Drawn &d = _drawn;
    const int kept = d.points.size();
    // The first point may lie left of the view, and a restarted device moves it with every
    // replot: its segment is drawn on its own, first, as the library draws it.
    const bool same_points =
        kept <= 1 || (kept <= points.size() &&
                      std::memcmp(d.points.constData() + 1, points.constData() + 1,
                                  sizeof(QPointF) * size_t(kept - 1)) == 0);
    if (d.image.size() == size && d.image.devicePixelRatioF() == ratio && d.pen == pen &&
        d.transform == painter->worldTransform() && d.antialiased == painter->antialiasing() &&
        d.hints == painter->renderHints() && same_points) {
        // Counted when the line changed: a repaint of the same line proves nothing.
        const bool changed = d.last.size() != points.size() ||
                             std::memcmp(d.last.constData(), points.constData(),
                                         sizeof(QPointF) * size_t(points.size())) != 0;
        if (kept > 2 && changed)
            ++_kept_drawings;
    } else {
        d = Drawn();
        d.image = QImage(size, QImage::Format_ARGB32_Premultiplied);
        d.image.setDevicePixelRatio(ratio);
        d.image.fill(Qt::transparent);
        d.pen = pen;
        d.transform = painter->worldTransform();
        d.antialiased = painter->antialiasing();
        d.hints = painter->renderHints();
    }
    const int settled = points.size() - UNSETTLED;
    if (settled > d.points.size()) {
        QCPPainter image_painter(&d.image);
        image_painter.setAntialiasing(d.antialiased);
        // The library's buffers paint with every hint of its own (high quality antialiasing
        // among them, which smooths even a line drawn without antialiasing).
        image_painter.setRenderHints(d.hints);
        image_painter.setWorldTransform(d.transform);
        image_painter.setPen(pen);
        draw_segments(image_painter, points, std::max(d.points.size(), 2), settled);
        d.points = points.mid(0, settled);
    }
    draw_segments(*painter, points, 1, std::min(points.size(), 2));
    if (d.points.size() > 2) {
        painter->save();
        painter->resetTransform();
        painter->drawImage(QPointF(0, 0), d.image);
        painter->restore();
    }
    draw_segments(*painter, points, std::max(d.points.size(), 2), points.size());
    d.last = points;
}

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
    _graph->setData(x, y, sorted);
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

int PlotCurve::kept_drawings() const
{
    return _graph->kept_drawings();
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
    for (QCPAxis *axis : _canvas->axisRect()->axes()) {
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
    _canvas->replot(QCustomPlot::rpQueuedReplot);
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
