#include "display/plot_widget.h"

#include <QBrush>

#include <algorithm>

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

void set_plot_defaults(const QColor &background, const QColor &foreground, bool antialias)
{
    plot_defaults() = PlotDefaults{background, foreground, antialias};
}

PlotCurve::PlotCurve(PlotWidget *plot, QCPGraph *graph) : _plot(plot), _graph(graph) {}

void PlotCurve::set_data(const QVector<double> &x, const QVector<double> &y)
{
    // Samples normally arrive in time order; checking is far cheaper than a sort.
    _graph->setData(x, y, std::is_sorted(x.cbegin(), x.cend()));
    _plot->_on_data_changed();
}

void PlotCurve::clear()
{
    _graph->data()->clear();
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

QPen PlotCurve::pen() const
{
    return _graph->pen();
}

PlotWidget::PlotWidget(QWidget *parent) : QCustomPlot(parent)
{
    qRegisterMetaType<AxisRange>();

    const PlotDefaults &defaults = plot_defaults();
    _foreground = defaults.foreground;
    setBackground(QBrush(defaults.background));
    for (QCPAxis *axis : axisRect()->axes()) {
        axis->setBasePen(QPen(_foreground, 0));
        axis->setTickPen(QPen(_foreground, 0));
        axis->setSubTickPen(QPen(_foreground, 0));
        axis->setTickLabelColor(_foreground);
        axis->setLabelColor(_foreground);
    }
    if (defaults.antialias)
        setAntialiasedElements(QCP::aeAll);
    else
        setNotAntialiasedElements(QCP::aeAll);

    // Fast polylines cut the replot of a dense 2 px page several times over; repaints stay
    // queued so that data and range changes within one event loop pass draw once.
    setPlottingHints(QCP::phCacheLabels | QCP::phFastPolylines);

    connect(xAxis, qOverload<const QCPRange &>(&QCPAxis::rangeChanged), this,
            &PlotWidget::_on_axis_range_changed);
    connect(yAxis, qOverload<const QCPRange &>(&QCPAxis::rangeChanged), this,
            &PlotWidget::_on_axis_range_changed);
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
    replot(rpQueuedReplot);
}

void PlotWidget::set_tick_font(PlotAxis axis, const QFont &font)
{
    _axis(axis)->setTickLabelFont(font);
    replot(rpQueuedReplot);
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
    for (QCPAxis *axis : {xAxis, yAxis}) {
        axis->grid()->setPen(QPen(color, 0, Qt::SolidLine));
        axis->grid()->setVisible(axis == xAxis ? x : y);
    }
    replot(rpQueuedReplot);
}

void PlotWidget::set_context_menu_enabled(bool on)
{
    setContextMenuPolicy(on ? Qt::DefaultContextMenu : Qt::NoContextMenu);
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
    axisRect()->setRangeDrag(orientations);
    axisRect()->setRangeZoom(orientations);
    setInteraction(QCP::iRangeDrag, x_on || y_on);
    setInteraction(QCP::iRangeZoom, x_on || y_on);
}

void PlotWidget::set_limits(const ViewLimits &limits)
{
    _limits = limits;
    // The first change re-limits both axes and notifies once; the second is then a no-op.
    xAxis->setRange(_limited(PlotAxis::X, xAxis->range()));
    yAxis->setRange(_limited(PlotAxis::Y, yAxis->range()));
}

void PlotWidget::set_x_range(double a, double b)
{
    // Limited before it is set, so a range the axis would refuse (zero span) can still
    // be brought within the limits.
    xAxis->setRange(_limited(PlotAxis::X, QCPRange(std::min(a, b), std::max(a, b))));
}

void PlotWidget::set_y_range(double a, double b)
{
    yAxis->setRange(_limited(PlotAxis::Y, QCPRange(std::min(a, b), std::max(a, b))));
}

AxisRange PlotWidget::x_range() const
{
    return to_axis_range(xAxis->range());
}

AxisRange PlotWidget::y_range() const
{
    return to_axis_range(yAxis->range());
}

bool PlotWidget::set_clip_to_view(bool on)
{
    // Plottables are always clipped to the axis rect.
    return on;
}

PlotCurve *PlotWidget::add_curve(const QColor &color, int width)
{
    QCPGraph *graph = addGraph();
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
    replot(rpImmediateRefresh);
}

void PlotWidget::_on_axis_range_changed()
{
    if (_limiting)
        return;
    _limiting = true;
    xAxis->setRange(_limited(PlotAxis::X, xAxis->range()));
    yAxis->setRange(_limited(PlotAxis::Y, yAxis->range()));
    _limiting = false;

    replot(rpQueuedReplot);
    // Released before the emission: a slot's own range change must be limited and notified.
    emit rangeChanged(this, x_range(), y_range());
}

void PlotWidget::_on_data_changed()
{
    if (_auto_x)
        xAxis->rescale();
    if (_auto_y)
        yAxis->rescale();
    replot(rpQueuedReplot);
}

QCPAxis *PlotWidget::_axis(PlotAxis axis) const
{
    return axis == PlotAxis::X ? xAxis : yAxis;
}

QCPRange PlotWidget::_limited(PlotAxis axis, const QCPRange &range) const
{
    if (axis == PlotAxis::X)
        return limited_range(range, _limits.x_span_min, _limits.x_span_max, _limits.x_min,
                             _limits.x_max);
    return limited_range(range, _limits.y_span_min, _limits.y_span_max, _limits.y_min,
                         _limits.y_max);
}
