/*
 * Checks three steps of plain geometry that let a plot redraw only what changed: the bounds of the
 * segments that differ between two lines, the pixels a pen covers around such bounds, and the
 * conversion of those pixels between logical and device units. Qt Test runs each _data slot before
 * the slot it is named after, then calls that slot once per row, so the tables hold the cases and
 * the slots hold the comparisons. The slots share no state.
 */
#include "display/partial_redraw.h"

#include <QObject>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QTest>
#include <QVector>

using Line = QVector<QPointF>;

// What a change to a drawing touches, as the plots work it out before drawing again.
class TestPartialRedraw : public QObject
{
    Q_OBJECT

private slots:
    void changed_segments_data()
    {
        // Each row streams its values in the order of these columns, and QFETCH finds them by the
        // same name and type.
        QTest::addColumn<Line>("before");
        QTest::addColumn<Line>("after");
        QTest::addColumn<QRectF>("bounds");

        const QPointF a(0, 0), b(10, 5), c(20, 0), d(30, 0);
        // A null rect stands for no change.
        QTest::addRow("equal lines") << Line{a, b, c} << Line{a, b, c} << QRectF();
        QTest::addRow("both empty") << Line{} << Line{} << QRectF();
        // The new segment starts at the last shared point.
        QTest::addRow("a point appended")
            << Line{a, b} << Line{a, b, QPointF(20, -3)} << QRectF(10, -3, 10, 8);
        // The open end of a sampled line moves: the old end is erased, the new one drawn.
        QTest::addRow("the end moved")
            << Line{a, b, c} << Line{a, b, QPointF(21, 8), QPointF(30, 1)} << QRectF(10, 0, 20, 8);
        // Both segments at the moved point count, in their old and new places: x 0 to 20, y 0 to
        // 9. The segment from c to d is shared, so it stays out.
        QTest::addRow("a point in the middle moved")
            << Line{a, b, c, d} << Line{a, QPointF(10, 9), c, d} << QRectF(0, 0, 20, 9);
        // The shared end is matched from the back, since b and c now sit one index later; only a
        // to b and its detour through y = -4 count.
        QTest::addRow("a point inserted")
            << Line{a, b, c} << Line{a, QPointF(5, -4), b, c} << QRectF(0, -4, 10, 9);
        // A restarted device moves the point left of the view that opens the line.
        QTest::addRow("the first point moved")
            << Line{QPointF(-50, 3), b, c} << Line{QPointF(-40, 7), b, c} << QRectF(-50, 3, 60, 4);
        QTest::addRow("the end removed")
            << Line{a, b, QPointF(20, 8)} << Line{a} << QRectF(0, 0, 20, 8);
        QTest::addRow("cleared") << Line{a, b} << Line{} << QRectF(0, 0, 10, 5);
        // A point has no extent, but a rect of zero width and height would read as no change, so a
        // tiny size is expected.
        QTest::addRow("a single point drawn")
            << Line{} << Line{QPointF(5, 5)} << QRectF(5, 5, 1e-9, 1e-9);
        QTest::addRow("shifted by a pixel")
            << Line{a, b, c} << Line{QPointF(1, 0), QPointF(11, 5), QPointF(21, 0)}
            << QRectF(0, 0, 21, 5);
    }

    void changed_segments()
    {
        QFETCH(Line, before);
        QFETCH(Line, after);
        QFETCH(QRectF, bounds);
        const QRectF got = changed_segments_bounds(before, after);
        // isNull() needs both width and height to be zero, so a flat horizontal change still
        // counts as one.
        QCOMPARE(got.isNull(), bounds.isNull());
        if (!bounds.isNull())
            QCOMPARE(got, bounds);
    }

    void pen_reach_data()
    {
        QTest::addColumn<QRectF>("bounds");
        QTest::addColumn<double>("width");
        QTest::addColumn<QRect>("clip");
        QTest::addColumn<QRect>("reach");

        // Starts well below zero, so that the clip cuts nothing in the rows that use it.
        const QRect wide(-100, -100, 1000, 1000);
        // A 2 px pen: 1.41 beyond an end along a diagonal, 0.5 for rounding the end.
        QTest::addRow("2 px, whole bounds")
            << QRectF(10, 20, 20, 20) << 2.0 << wide << QRect(8, 18, 24, 24);
        QTest::addRow("2 px, half-pixel bounds")
            << QRectF(10.5, 20.5, 20, 20) << 2.0 << wide << QRect(8, 18, 25, 25);
        // Width 0 reaches as far as a 1 px pen: 0.71 + 0.5 = 1.21, so 9.29 to 31.71 in x becomes 9
        // to 32.
        QTest::addRow("cosmetic, half-pixel bounds")
            << QRectF(10.5, 20.5, 20, 20) << 0.0 << wide << QRect(9, 19, 23, 23);
        QTest::addRow("5 px") << QRectF(10, 20, 20, 20) << 5.0 << wide << QRect(5, 15, 30, 30);
        QTest::addRow("cut to the clip")
            << QRectF(10, 20, 20, 20) << 2.0 << QRect(15, 0, 100, 30) << QRect(15, 18, 17, 12);
        QTest::addRow("a point") << QRectF(5, 5, 1e-9, 1e-9) << 2.0 << wide << QRect(3, 3, 4, 4);
        QTest::addRow("outside the clip")
            << QRectF(500, 20, 20, 20) << 2.0 << QRect(0, 0, 100, 100) << QRect();
        // Null bounds must not be widened by the pen, which would give a 4 x 4 rect around the
        // origin, inside this clip.
        QTest::addRow("nothing changed") << QRectF() << 2.0 << wide << QRect();
    }

    void pen_reach()
    {
        QFETCH(QRectF, bounds);
        QFETCH(double, width);
        QFETCH(QRect, clip);
        QFETCH(QRect, reach);
        // The :: is needed because the slot of the same name hides the free function inside the
        // class.
        const QRect got = ::pen_reach(bounds, width, clip);
        // Position means nothing in an empty rect, so only emptiness is compared there.
        QCOMPARE(got.isEmpty(), reach.isEmpty());
        if (!reach.isEmpty())
            QCOMPARE(got, reach);
    }

    void pixels_rounded_outwards_data()
    {
        QTest::addColumn<QRect>("logical");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QRect>("device");
        QTest::addColumn<QRect>("back");

        QTest::addRow("scale 1") << QRect(3, 4, 10, 5) << 1.0 << QRect(3, 4, 10, 5)
                                 << QRect(3, 4, 10, 5);
        QTest::addRow("scale 2") << QRect(3, 4, 10, 5) << 2.0 << QRect(6, 8, 20, 10)
                                 << QRect(3, 4, 10, 5);
        // Odd pixels fall on half device pixels: both ways take the partly covered ones in.
        QTest::addRow("scale 1.5, odd")
            << QRect(3, 4, 10, 5) << 1.5 << QRect(4, 6, 16, 8) << QRect(2, 4, 12, 6);
        QTest::addRow("scale 1.5, even")
            << QRect(2, 4, 10, 6) << 1.5 << QRect(3, 6, 15, 9) << QRect(2, 4, 10, 6);
        // 1 to 4 becomes 1.25 to 5, rounded out to 1 to 5; back again, 0.8 to 4 becomes 0 to 4.
        // The round trip may grow a rect but must not lose part of it.
        QTest::addRow("scale 1.25")
            << QRect(1, 1, 3, 3) << 1.25 << QRect(1, 1, 4, 4) << QRect(0, 0, 4, 4);
    }

    void pixels_rounded_outwards()
    {
        QFETCH(QRect, logical);
        QFETCH(double, ratio);
        QFETCH(QRect, device);
        QFETCH(QRect, back);
        QCOMPARE(device_pixels(logical, ratio), device);
        // Starts from the expected device rect, not the computed one, so each direction is checked
        // on its own.
        QCOMPARE(logical_pixels(device, ratio), back);
    }
};

// No application object is created, as the functions are called directly on values, without
// widgets or an event loop.
QTEST_APPLESS_MAIN(TestPartialRedraw)

#include "tst_partial_redraw.moc"
