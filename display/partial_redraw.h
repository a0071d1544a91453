#pragma once

// Which pixels a change to a drawing touches, so that only those are drawn again and sent to
// the screen. Pure geometry: the plots and the dial feed it what they drew and what they draw.

#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QVector>

// The bounds of the segments of two drawings of a line (points joined in order) that are not
// in both: the points before the first difference and after the last one are shared, and
// every segment with an end between them is drawn differently. Null when the lines are equal.
QRectF changed_segments_bounds(const QVector<QPointF> &before, const QVector<QPointF> &after);

// The whole pixels a pen of `pen_width` (0: one pixel, cosmetic) can touch while drawing lines
// between points within `bounds`: a square cap's corner reaches half the width beyond a
// segment's end on either axis, times the root of two along a diagonal; a line drawn without
// antialiasing has its ends rounded to whole pixels first; a pixel the pen covers in part is
// whole in the rectangle. Cut to `clip`.
QRect pen_reach(const QRectF &bounds, double pen_width, const QRect &clip);

// The device pixels that a rectangle of pixels covers at `ratio` device pixels per pixel, and
// the pixels that cover a rectangle of device pixels: both rounded outwards.
QRect device_pixels(const QRect &logical, double ratio);
QRect logical_pixels(const QRect &device, double ratio);
