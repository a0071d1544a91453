#pragma once

// A read-only field of the readout row that repaints alone when its text changes.

#include <QColor>
#include <QEvent>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPainter>
#include <QString>
#include <QWidget>

class ReadoutField : public QLineEdit
{
public:
    explicit ReadoutField(const QString &text, QWidget *parent = nullptr) : QLineEdit(text, parent)
    {
    }

    // What lies behind the field, when it is a flat colour: the field then paints it itself,
    // under its rounded frame, and a new text repaints no widget behind it. Invalid (the
    // default): drawn over its parent's background.
    void set_backdrop(const QColor &color)
    {
        _backdrop = color;
        setAttribute(Qt::WA_OpaquePaintEvent, color.isValid());
        update();
    }

    // Pixels repainted since the field was made: the area of every paint event.
    qint64 painted_pixels() const { return _painted; }

protected:
    bool event(QEvent *event) override
    {
        const bool done = QLineEdit::event(event);
        // A style sheet's polish clears the attribute for a field with a styled background.
        if (event->type() == QEvent::Polish || event->type() == QEvent::StyleChange)
            setAttribute(Qt::WA_OpaquePaintEvent, _backdrop.isValid());
        return done;
    }

    void paintEvent(QPaintEvent *event) override
    {
        for (const QRect &r : event->region())
            _painted += qint64(r.width()) * r.height();
        if (_backdrop.isValid()) {
            QPainter painter(this);
            painter.fillRect(rect(), _backdrop);
        }
        QLineEdit::paintEvent(event);
    }

private:
    QColor _backdrop;
    qint64 _painted = 0;
};
