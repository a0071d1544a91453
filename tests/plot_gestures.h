#pragma once

// The operator's mouse on a plot: wheel notches and left-button drags, sent to the widget
// under the pointer as the operator's would be.

#include "display/plot_widget.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPointF>
#include <QVector>
#include <QWheelEvent>
#include <QWidget>

namespace plot_gestures
{

constexpr int NOTCH = 120;

// The widget under `pos` (given in the plot's coordinates, changed to the target's).
inline QWidget *under(PlotWidget &plot, QPointF &pos)
{
    QWidget *target = plot.childAt(pos.toPoint());
    if (!target)
        return &plot;
    pos = target->mapFrom(&plot, pos.toPoint());
    return target;
}

inline void send_wheel(PlotWidget &plot, QPointF pos, int angle_delta)
{
    const QPoint global = plot.mapToGlobal(pos.toPoint());
    QWidget *target = under(plot, pos);
    QWheelEvent event(pos, global, QPoint(), QPoint(0, angle_delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

// Presses the left button at `from` and moves to each of `to` with it held; the release is
// left to the caller.
inline void send_drag(PlotWidget &plot, QPointF from, const QVector<QPointF> &to)
{
    QWidget *target = under(plot, from);
    const QPoint offset = target->mapFrom(&plot, QPoint(0, 0));
    QMouseEvent press(QEvent::MouseButtonPress, from, target->mapToGlobal(from.toPoint()),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    for (QPointF p : to) {
        p += offset;
        QMouseEvent move(QEvent::MouseMove, p, target->mapToGlobal(p.toPoint()), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &move);
    }
}

inline void release_drag(PlotWidget &plot, QPointF at)
{
    QWidget *target = under(plot, at);
    QMouseEvent release(QEvent::MouseButtonRelease, at, target->mapToGlobal(at.toPoint()),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

} // namespace plot_gestures
