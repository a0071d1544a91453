#pragma once

// The speed and angle curves' graph in the library's terms: data that takes a restarted
// device's points inside its key order, and a graph that keeps its sampled line between
// replots of a growing page and knows the line it last put on screen.

#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QVector>

#include <qcustomplot.h>

// Graph data that takes a run of points inside its key order by moving the shorter side of
// the data, not all of it: a device whose clock restarted sends points that belong before
// the page it streams into.
class PageData : public QCPGraphDataContainer
{
public:
    // Inserts `run`, sorted by key, where no present point falls between its keys. False, and
    // nothing changed, when the run is not sorted or would interleave with present points.
    bool insert_run(const QVector<QCPGraphData> &run);
    // The points of keys and values (as many as the shorter has), sorted unless `sorted`, in
    // the block already held: a page refilled at every flip neither maps nor touches fresh
    // memory. Room far beyond `room` points, left by a page filled to its cap, is given back.
    void assign(const QVector<double> &keys, const QVector<double> &values, bool sorted, int room);
    // Room for `points` points in all without moving them, and how much room there is.
    void reserve(int points);
    int capacity() const { return mData.capacity() - mPreallocSize; }
};

// PageGraph overrides QCPGraph::getOptimizedLineData, a protected internal of QCustomPlot, and
// repeats the adaptive sampling of QCustomPlot 2.1.0 so that its line is pixel for pixel the
// library's own. Another version may sample differently or change that internal, so building
// against one must fail here, not draw wrongly; check the copy against the new library first.
static_assert(
    QCUSTOMPLOT_VERSION == 0x020100,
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

    // The line's pixel points as a draw would lay them now.
    QVector<QPointF> line_now() const;
    // The line of the last draw counts as the one on screen; false when the last draw did not
    // record its line (drawn by the library itself, or not drawn since the screen was).
    bool take_drawn_as_shown();
    // The line on screen, or empty when not known.
    const QVector<QPointF> &shown_line() const { return _shown; }
    // Draws until the next end_window() lay down only the segments that can touch one of
    // `windows`, through `line`, the points of line_now(): the rest of the picture is kept.
    void begin_window(const QVector<QRectF> &windows, const QVector<QPointF> &line);
    void end_window();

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
        double first_start = 0;    // where the first interval starts
        bool first_closed = false; // the first interval is closed ...
        bool first_many = false;   // ... and held two points or more
    };
    mutable Sampling _kept;
    mutable int _resumed = 0;
    QVector<QPointF> _drawn; // the line of the last draw, when it recorded one
    bool _drawn_known = false;
    QVector<QPointF> _shown;
    bool _shown_known = false;
    bool _windowed = false;
    QVector<QRectF> _windows;
    QVector<QPointF> _window_line;
    PageData *_page_data; // owned by the graph through its shared data pointer
};
