#include "display/plot_widget.h"

#include "display/page_graph.h"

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
