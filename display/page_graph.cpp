#include "display/page_graph.h"

#include <algorithm>
#include <limits>

namespace
{
// Room kept beyond twice a page's need before it is given back: small pages never churn.
constexpr int ROOM_SLACK = 4096;
} // namespace

void PageData::assign(const QVector<double> &keys, const QVector<double> &values, bool sorted,
                      int room)
{
    const int n = std::min(keys.size(), values.size());
    const int wanted = std::max(room, n);
    mPreallocSize = 0;
    mPreallocIteration = 0;
    if (mData.capacity() > 2 * wanted + ROOM_SLACK) {
        QVector<QCPGraphData> fresh;
        mData.swap(fresh); // the old block goes before the smaller one is taken
    }
    mData.resize(n);
    QCPGraphData *d = mData.data();
    for (int i = 0; i < n; ++i) {
        d[i].key = keys[i];
        d[i].value = values[i];
    }
    if (!sorted)
        sort();
    reserve(wanted);
}

void PageData::reserve(int points)
{
    if (capacity() < points)
        mData.reserve(mPreallocSize + points);
}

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

bool has_nan(const QPointF &p)
{
    return qIsNaN(p.x()) || qIsNaN(p.y());
}

// The library's fast line drawing: segment j joins points j - 1 and j, and a point that is not
// a number leaves a gap. With windows, only the segments whose pen can reach into one.
void draw_segments(QCPPainter &painter, const QVector<QPointF> &points,
                   const QVector<QRectF> *windows, double reach)
{
    const auto reaches = [&](const QPointF &a, const QPointF &b) {
        for (const QRectF &w : *windows)
            if (std::max(a.x(), b.x()) + reach >= w.left() &&
                std::min(a.x(), b.x()) - reach <= w.right() &&
                std::max(a.y(), b.y()) + reach >= w.top() &&
                std::min(a.y(), b.y()) - reach <= w.bottom())
                return true;
        return false;
    };
    for (int j = 1; j < int(points.size()); ++j) {
        const QPointF &a = points[j - 1];
        const QPointF &b = points[j];
        if (has_nan(a) || has_nan(b) || (windows && !reaches(a, b)))
            continue;
        painter.drawLine(a, b);
    }
}

} // namespace

QVector<QPointF> PageGraph::line_now() const
{
    QVector<QPointF> points;
    if (mKeyAxis && mValueAxis && !mDataContainer->isEmpty() && mKeyAxis->range().size() > 0)
        getLines(&points, QCPDataRange(0, dataCount()).adjusted(-1, 1));
    return points;
}

bool PageGraph::take_drawn_as_shown()
{
    _shown_known = _drawn_known;
    _shown = _drawn;
    _drawn_known = false;
    return _shown_known;
}

void PageGraph::begin_window(const QVector<QRectF> &windows, const QVector<QPointF> &line)
{
    _windowed = true;
    _windows = windows;
    _window_line = line;
}

void PageGraph::end_window()
{
    _windowed = false;
    _window_line = QVector<QPointF>();
}

// Draws as the library's own graph does with fast polylines, and records the line it drew, so
// that a later replot can tell which pixels the line's change touches. Inside a window only the
// segments that reach into it are drawn: the pixels outside are kept from the last drawing,
// and a segment leaves no pixel beyond its pen's reach.
void PageGraph::draw(QCPPainter *painter)
{
    QCPAxis *const key_axis = mKeyAxis.data();
    QPaintDevice *const device = painter->device();
    const bool plain =
        key_axis && mValueAxis && device &&
        (device->devType() == QInternal::Pixmap || device->devType() == QInternal::Image) &&
        mLineStyle == lsLine && mScatterStyle.isNone() && mBrush.style() == Qt::NoBrush &&
        !mChannelFillGraph && selection().isEmpty() && mPen.style() == Qt::SolidLine &&
        mParentPlot->plottingHints().testFlag(QCP::phFastPolylines) &&
        !painter->modes().testFlag(QCPPainter::pmVectorized) &&
        !painter->modes().testFlag(QCPPainter::pmNoCaching);
    if (!plain) {
        _drawn_known = false;
        QCPGraph::draw(painter);
        return;
    }
    _drawn_known = true;
    if (key_axis->range().size() <= 0 || mDataContainer->isEmpty()) {
        _drawn.clear();
        return;
    }
    QVector<QPointF> points = _windowed ? _window_line : line_now();
    if (mPen.color().alpha() != 0) {
        QPen pen = mPen;
        // As the library draws it: a 1 px pen is cosmetic on raster devices.
        if (qFuzzyCompare(pen.widthF(), 1.0))
            pen.setWidth(0);
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        applyDefaultAntialiasingHint(painter);
        const double width = pen.widthF() > 0 ? pen.widthF() : 1.0;
        draw_segments(*painter, points, _windowed ? &_windows : nullptr, width + 2.0);
    }
    _drawn = std::move(points);
}
