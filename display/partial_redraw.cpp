#include "display/partial_redraw.h"

#include <algorithm>
#include <cmath>

namespace
{

// Without antialiasing a line's ends are rounded to whole pixels first.
constexpr double END_ROUNDING = 0.5;

bool same_point(const QPointF &a, const QPointF &b)
{
    return a.x() == b.x() && a.y() == b.y();
}

// Grows `box` by the points [from, to) of `line`; a point that is not a number draws nothing.
void grow(QRectF &box, bool &any, const QVector<QPointF> &line, int from, int to)
{
    for (int i = std::max(from, 0); i < std::min(to, int(line.size())); ++i) {
        const QPointF &p = line[i];
        if (std::isnan(p.x()) || std::isnan(p.y()))
            continue;
        if (!any) {
            box = QRectF(p, p);
            any = true;
            continue;
        }
        box.setLeft(std::min(box.left(), p.x()));
        box.setRight(std::max(box.right(), p.x()));
        box.setTop(std::min(box.top(), p.y()));
        box.setBottom(std::max(box.bottom(), p.y()));
    }
}

} // namespace

QRectF changed_segments_bounds(const QVector<QPointF> &before, const QVector<QPointF> &after)
{
    const int n0 = int(before.size());
    const int n1 = int(after.size());
    const int shorter = std::min(n0, n1);
    int head = 0;
    while (head < shorter && same_point(before[head], after[head]))
        ++head;
    if (head == n0 && head == n1)
        return {};
    int tail = 0;
    while (tail < shorter - head && same_point(before[n0 - 1 - tail], after[n1 - 1 - tail]))
        ++tail;
    // The changed points are [head, n - tail) in each line; a segment joins a point to the
    // one before it, so the shared points on either side end or start a changed segment.
    QRectF box;
    bool any = false;
    grow(box, any, before, head - 1, n0 - tail + 1);
    grow(box, any, after, head - 1, n1 - tail + 1);
    if (!any)
        return {};
    // A point alone has no extent, yet is drawn: a null rectangle would read as no change.
    if (box.width() == 0.0 && box.height() == 0.0)
        return QRectF(box.topLeft(), QSizeF(1e-9, 1e-9));
    return box;
}

QRect pen_reach(const QRectF &bounds, double pen_width, const QRect &clip)
{
    if (bounds.isNull())
        return {};
    const double width = pen_width > 0.0 ? pen_width : 1.0;
    const double reach = width * 0.5 * std::sqrt(2.0) + END_ROUNDING;
    const QRectF r = bounds.normalized();
    const int left = int(std::floor(r.left() - reach));
    const int top = int(std::floor(r.top() - reach));
    const int right = int(std::ceil(r.right() + reach)); // exclusive
    const int bottom = int(std::ceil(r.bottom() + reach));
    return QRect(left, top, right - left, bottom - top) & clip;
}

QRect device_pixels(const QRect &logical, double ratio)
{
    if (logical.isEmpty())
        return {};
    const int left = int(std::floor(logical.left() * ratio));
    const int top = int(std::floor(logical.top() * ratio));
    const int right = int(std::ceil((logical.left() + logical.width()) * ratio));
    const int bottom = int(std::ceil((logical.top() + logical.height()) * ratio));
    return QRect(left, top, right - left, bottom - top);
}

QRect logical_pixels(const QRect &device, double ratio)
{
    if (device.isEmpty() || ratio <= 0.0)
        return {};
    const int left = int(std::floor(device.left() / ratio));
    const int top = int(std::floor(device.top() / ratio));
    const int right = int(std::ceil((device.left() + device.width()) / ratio));
    const int bottom = int(std::ceil((device.top() + device.height()) / ratio));
    return QRect(left, top, right - left, bottom - top);
}
