#pragma once

// The one place that speaks QCustomPlot: a line plot with view limits and a single
// range-changed notification, and its curves.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QMetaType>
#include <QPen>
#include <QPointF>
#include <QRect>
#include <QString>
#include <QTransform>
#include <QVector>
#include <QWidget>
#include <QtGlobal>

#include <qcustomplot.h>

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

class PlotWidget;

// Graph data that takes a run of points inside its key order by moving the shorter side of
// the data, not all of it: a device whose clock restarted sends points that belong before
// the page it streams into.
class PageData : public QCPGraphDataContainer
{
public:
    // Inserts `run`, sorted by key, where no present point falls between its keys. False, and
    // nothing changed, when the run is not sorted or would interleave with present points.
    bool insert_run(const QVector<QCPGraphData> &run);
};

// PageGraph overrides QCPGraph::getOptimizedLineData, a protected internal of QCustomPlot, and
// repeats the adaptive sampling of QCustomPlot 2.1.0 so that its line is pixel for pixel the
// library's own. Another version may sample differently or change that internal, so building
// against one must fail here, not draw wrongly; check the copy against the new library first.
static_assert(QCUSTOMPLOT_VERSION == 0x020100,
              "PageGraph repeats QCustomPlot 2.1.0's adaptive sampling: recheck it for this version");

// A line graph that keeps its down-sampled line between replots: while its data only grows at
// the end and the key axis shows the same range in the same place, a replot samples only the
// new points, and the line comes out exactly as the library's own sampling would draw it.
class PageGraph : public QCPGraph
{
public:
    PageGraph(QCPAxis *key_axis, QCPAxis *value_axis);
    PageData &page_data() { return *_page_data; }
    // The data was replaced or shrank: the next replot samples it afresh.
    void forget_sampling() { _kept.valid = false; }
    // `count` points were inserted, none with a key above `max_key`. Points left of what the
    // last replot sampled leave its line as it was, only further along the data.
    void shift_sampling(int count, double max_key);
    // How many replots took the kept line and sampled only the points new since the last one.
    int resumed_samplings() const { return _resumed; }
    // How many replots of a changed line laid it over the kept picture of its settled part,
    // instead of drawing every segment.
    int kept_drawings() const { return _kept_drawings; }

protected:
    void draw(QCPPainter *painter) override;
    void getOptimizedLineData(QVector<QCPGraphData> *lineData,
                              const QCPGraphDataContainer::const_iterator &begin,
                              const QCPGraphDataContainer::const_iterator &end) const override;

private:
    // The state of the library's adaptive sampling after the points sampled so far.
    struct Sampling {
        bool valid = false;
        QCPRange range;
        QRect rect;
        bool reversed = false;
        int begin = 0, end = 0;     // data indices sampled so far
        QCPGraphData first, last;   // the data at begin and end - 1 when sampled
        QVector<QCPGraphData> line; // points of the pixel intervals already closed
        int interval_first = 0;     // the first point of the open interval
        int interval_count = 0;
        double interval_start = 0, last_interval_end = 0, epsilon = 0, min = 0, max = 0;
        double first_start = 0;     // where the first interval starts
        bool first_closed = false;  // the first interval is closed ...
        bool first_many = false;    // ... and held two points or more
    };
    // The line's segments up to `points.size()`, drawn alone on a transparent picture of the
    // paint device, and what that picture depends on.
    struct Drawn {
        QImage image;
        QVector<QPointF> points; // the line's pixel points the picture was drawn through
        QVector<QPointF> last;   // the whole line of the last replot
        QPen pen;
        QTransform transform;
        bool antialiased = false;
        QPainter::RenderHints hints;
    };

    mutable Sampling _kept;
    mutable int _resumed = 0;
    Drawn _drawn;
    int _kept_drawings = 0;
    PageData *_page_data; // owned by the graph through its shared data pointer
};

// A line curve inside a PlotWidget, owned by that plot.
class PlotCurve
{
public:
    PlotCurve(const PlotCurve &) = delete;
    PlotCurve &operator=(const PlotCurve &) = delete;

    // x and y of equal length; x need not be sorted.
    void set_data(const QVector<double> &x, const QVector<double> &y);
    // The same as set_data(x, y) for a curve that holds exactly the first `from` points of x
    // and y as given before: then only the rest is added, appended or merged into the data.
    void extend_data(const QVector<double> &x, const QVector<double> &y, int from);
    void clear();
    int data_count() const;
    // The points held, in key order.
    QVector<double> keys() const;
    QVector<double> values() const;
    bool set_down_sampling(bool on);
    bool set_clip_to_view(bool on);
    QPen pen() const;
    // How many draws took the kept line and sampled only the points new since the last one.
    int resumed_samplings() const;
    // How many draws of a changed line laid down the kept picture of its settled part and drew
    // only the segments new since.
    int kept_drawings() const;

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
    // How many times the plot was drawn since it was made.
    int replot_count() const { return _replots; }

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
