#pragma once

// A line plot with view limits and a single range-changed notification, and its curves. The
// plotting library stays behind it, in plot_widget.cpp and page_graph.h.

#include <QColor>
#include <QFont>
#include <QMetaType>
#include <QPen>
#include <QString>
#include <QVector>
#include <QWidget>
#include <QtGlobal>

#include <memory>
#include <vector>

struct AxisRange {
    double lower = 0.0;
    double upper = 0.0;
};
Q_DECLARE_METATYPE(AxisRange)

enum class PlotAxis { X, Y };

// NaN = no limit. A span limit is kept around the range's centre, then the range is
// shifted inside the bounds.
struct ViewLimits {
    double x_span_min = qQNaN(), x_span_max = qQNaN();
    double y_span_min = qQNaN(), y_span_max = qQNaN();
    double y_min = qQNaN(), y_max = qQNaN();
    double x_min = qQNaN(), x_max = qQNaN();
};

// Applied to every PlotWidget constructed afterwards.
void set_plot_defaults(const QColor &background, const QColor &foreground, bool antialias);

class PageGraph;
class PlotWidget;
class QCPAxis;
class QCPRange;

// A line curve inside a PlotWidget, owned by that plot.
class PlotCurve
{
public:
    PlotCurve(const PlotCurve &) = delete;
    PlotCurve &operator=(const PlotCurve &) = delete;

    // x and y of equal length; x need not be sorted. The curve keeps room for as many points
    // as x has room for, so that a page growing within its buffers never moves the curve's
    // points either.
    void set_data(const QVector<double> &x, const QVector<double> &y);
    // The same as set_data(x, y) for a curve that holds exactly the first `from` points of x
    // and y as given before: then only the rest is added, appended or merged into the data.
    void extend_data(const QVector<double> &x, const QVector<double> &y, int from);
    void clear();
    int data_count() const;
    // Points the curve can hold before its data must move to a larger block.
    int capacity() const;
    // The points held, in key order.
    QVector<double> keys() const;
    QVector<double> values() const;
    bool set_down_sampling(bool on);
    bool set_clip_to_view(bool on);
    QPen pen() const;
    // How many draws took the kept line and sampled only the points new since the last one.
    int resumed_samplings() const;

private:
    friend class PlotWidget;
    PlotCurve(PlotWidget *plot, PageGraph *graph);

    PlotWidget *_plot;
    PageGraph *_graph;
};

// Set where PlotWidget holds the library's widget instead of being one: benchmark sources,
// also built against older trees, test for it.
#define PLOT_WIDGET_HOLDS_ITS_PLOT 1

// Holds the library's widget, edge to edge, and speaks for it: nothing of the library is
// reachable through a PlotWidget.
class PlotWidget : public QWidget
{
    Q_OBJECT

public:
    explicit PlotWidget(QWidget *parent = nullptr);
    ~PlotWidget() override;

    // Shows "Time (s)" with a unit, just "RPM" without one.
    void set_axis_label(PlotAxis axis, const QString &text, const QString &unit,
                        const QColor &color, double point_size);
    void set_tick_font(PlotAxis axis, const QFont &font);
    // When on, the axis follows the curves' data after every data change.
    void set_auto_range(bool x_on, bool y_on);
    void show_grid(bool x, bool y, double opacity);
    void set_context_menu_enabled(bool on);
    // There is no auto-range button: always false.
    bool hide_auto_range_button();
    // Drag and wheel zoom, per axis.
    void set_mouse_enabled(bool x_on, bool y_on);
    // Also applied at once to the current ranges.
    void set_limits(const ViewLimits &limits);
    void set_x_range(double a, double b);
    void set_y_range(double a, double b);
    AxisRange x_range() const;
    AxisRange y_range() const;
    bool set_clip_to_view(bool on);
    PlotCurve *add_curve(const QColor &color, int width);
    PlotCurve *curve(int i) const;
    // Synchronous replot and repaint.
    void repaint_now();
    // How many times the plot was drawn since it was made, whole or in part.
    int replot_count() const { return _replots; }
    // How many draws took only the pixels a change of the curves' data touched: a change of
    // data alone is drawn so, after a first full replot; any other change draws the whole plot.
    int partial_redraws() const;
    // Pixels repainted on screen since the plot was made: the area of every paint event.
    qint64 painted_pixels() const;

signals:
    // Once per range change, whoever made it, carrying the ranges after the limits.
    // A slot may set a range again; that change is notified from inside this one.
    void rangeChanged(PlotWidget *view, AxisRange x, AxisRange y);

private:
    class Canvas;
    friend class PlotCurve;

    void _on_axis_range_changed();
    void _on_data_changed();
    QCPAxis *_axis(PlotAxis axis) const;
    QCPRange _limited(PlotAxis axis, const QCPRange &range) const;

    Canvas *_canvas;
    QColor _foreground;
    ViewLimits _limits;
    bool _limiting = false;
    bool _in_wheel = false; // the library replots at once after its wheel zoom
    bool _auto_x = false;
    bool _auto_y = false;
    int _replots = 0;
    std::vector<std::unique_ptr<PlotCurve>> _curves;
};
