/*
 * Tests the position dial from its arithmetic up to its pixels. Plain functions are checked
 * against tables of worked numbers, while the widget is shown, given angles and judged by its
 * paint events and images. Each slot ending in _data fills a table, and Qt Test runs the slot of
 * the same name once per row. The drawing tests build a reference picture with the dial's own
 * drawing functions, or take a fresh grab, and compare pixel by pixel. Widgets must be settled
 * through show_settled before paints are counted, or the first exposure would be counted too.
 */
#include "display/position_dial.h"
#include "tests/test_support.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QImage>
#include <QObject>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QSizePolicy>
#include <QString>
#include <QTest>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

// Lets a DialGeometry travel in a QVariant, which the test table's columns and QFETCH rely on. It
// specialises a Qt template, so it has to stay outside the unnamed namespace.
Q_DECLARE_METATYPE(DialGeometry)

namespace
{

constexpr QRgb NEEDLE_RGB = 0xcc2200;

// Counts the paint events sent to the object it is installed on; the test reads the count after
// running the event loop.
class PaintCounter : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        // The base class returns false, so the event goes on to the widget. Returning true would
        // swallow the paint being counted.
        return QObject::eventFilter(watched, event);
    }
};

// Matches the needle's exact colour, so an antialiased edge pixel blended with the background is
// not needle. The point is in image pixels, which equal widget coordinates only at a device pixel
// ratio of 1.
bool is_needle(const QImage &image, QPoint p)
{
    // pixel() puts the alpha in the top byte, 0xff where opaque; the mask drops it so that it can
    // match the six-digit constant.
    return (image.pixel(p) & 0xffffff) == NEEDLE_RGB;
}

// Shows the dial at the given size and lets it settle, so later paints come only from setAngle.
bool show_settled(PositionDial &dial, QSize size)
{
    // Sized before it is shown, so the first exposure already has the wanted size.
    dial.resize(size);
    dial.show();
    if (!QTest::qWaitForWindowExposed(&dial))
        return false;
    // Runs the paints and resizes still queued, which would otherwise be counted in the caller's
    // measurements.
    QCoreApplication::processEvents();
    // A window system may impose another size, and the callers' pixel positions would then be
    // wrong.
    return dial.size() == size;
}

// The dial as one pass of drawing on the background grab() gives the widget: the picture the
// cached face must reproduce.
QImage drawn_in_one_pass(const PositionDial &dial)
{
    const qreal ratio = dial.devicePixelRatioF();
    // The image is allocated in device pixels: a 368 square at ratio 2 becomes 736 by 736. With
    // the ratio set on it before the painter opens, drawing still uses widget coordinates.
    QImage image(dial.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(dial.palette().color(dial.backgroundRole()));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(dial.font());
    const DialGeometry g = dial_geometry(dial.width(), dial.height(), dial.logicalDpiX());
    // The face goes first because the hand lies over it.
    draw_dial_face(painter, g);
    draw_dial_hand(painter, g, dial.angle());
    return image;
}

// Where the grabbed dial differs from one pass of drawing by more than the cached face allows,
// or "" if nowhere. The face is drawn on a transparent picture and laid over the background
// afterwards, so the pixels the rim covers only in part round once more: there, and only
// there, a channel may be 1 off.
QString differs_from_one_pass(PositionDial &dial)
{
    // Both pictures are brought to the same format, so that rounding in premultiplied alpha does
    // not show up as a difference.
    const QImage got = dial.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage want = drawn_in_one_pass(dial);
    // The loops run over the grabbed size and read both images, so unequal sizes must stop here.
    if (got.size() != want.size())
        return QStringLiteral("size %1x%2").arg(got.width()).arg(got.height());
    const DialGeometry g = dial_geometry(dial.width(), dial.height(), dial.logicalDpiX());
    for (int y = 0; y < got.height(); ++y) {
        for (int x = 0; x < got.width(); ++x) {
            const QRgb a = got.pixel(x, y);
            const QRgb b = want.pixel(x, y);
            if (a == b)
                continue;
            // The largest difference over the four channels, so one channel that is 2 off counts
            // as 2 even when the others agree.
            const int off =
                std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                          std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            // Device pixels go back to widget units through the pixel's middle: at ratio 2, column
            // 367 lies at 367.5 / 2 = 183.75.
            const double ratio = got.devicePixelRatio();
            const double from_centre =
                std::hypot((x + 0.5) / ratio - g.cx, (y + 0.5) / ratio - g.cy);
            // The rim's pen is 2 wide on the radius; a pixel reaches 0.71 beyond its centre.
            const bool rim = std::abs(from_centre - g.radius) <= 2.0;
            // Both limits must hold: 1 off away from the rim fails, and so does 2 off on it.
            if (off > 1 || !rim)
                return QStringLiteral("(%1, %2): %3 instead of %4")
                    .arg(x)
                    .arg(y)
                    .arg(a, 8, 16)
                    .arg(b, 8, 16);
        }
    }
    return {};
}

} // namespace

// Qt Test finds the tests through the private slots, so a new test needs its slot declared here,
// with a _data partner if it reads a table.
class TestPositionDial : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<DialGeometry>(); }

    void starts_at_zero_and_expands();

    void geometry_data();
    void geometry();

    void set_angle_normalises_data();
    void set_angle_normalises();

    void non_finite_angle_is_ignored_data();
    void non_finite_angle_is_ignored();

    void needle_points_at_angle_data();
    void needle_points_at_angle();

    void cached_face_draws_as_one_pass_data();
    void cached_face_draws_as_one_pass();

    void hand_rectangles_data();
    void hand_rectangles();

    void streamed_angles_match_a_full_drawing_data();
    void streamed_angles_match_a_full_drawing();
};

void TestPositionDial::starts_at_zero_and_expands()
{
    PositionDial dial;
    QCOMPARE(dial.angle(), 0.0);
    QCOMPARE(dial_value_text(dial.angle()), QStringLiteral("0.00\u00b0"));
    QCOMPARE(dial.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(dial.sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(dial.minimumSizeHint(), QSize(240, 240));
    QCOMPARE(dial.sizeHint(), QSize(360, 360));
}

// The rows can be checked by hand. For 368 square, r is 368 - 8 = 360 and radius 180; the ticks
// run from 180 - 8 = 172 in to 162 or 167, and the labels sit at 162 - 18 = 144. The cap is 0.06 *
// 180 = 10.8 and the baseline 184 + 0.6 * 180 = 292. The label font is 18 pixels, or 18 * 72 / 96
// = 13.5 points.
void TestPositionDial::geometry_data()
{
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<double>("dpi");
    QTest::addColumn<DialGeometry>("expected");

    // clang-format off
    // {r, cx, cy, radius, outer, inner_major, inner_minor, label_distance,
    //  needle_length, needle_width, cap_radius, label_font_pt, value_font_pt, value_baseline_y}
    QTest::addRow("368 square, 96 dpi")
        << 368 << 368 << 96.0
        << DialGeometry{360, 184, 184, 180, 172, 162, 167, 144.0, 162, 5, 10.8, 13.5, 24.3, 292.0};
    QTest::addRow("240 minimum, 96 dpi")
        << 240 << 240 << 96.0
        << DialGeometry{232, 120, 120, 116, 108, 98, 103, 80.0, 98, 3, 6.96, 8.7, 15.66, 189.6};
    QTest::addRow("wide is sized by height")
        << 600 << 300 << 96.0
        << DialGeometry{292, 300, 150, 146, 138, 128, 133, 110.0, 128, 4, 8.76, 10.95, 19.71, 237.6};
    QTest::addRow("tall is sized by width")
        << 300 << 600 << 96.0
        << DialGeometry{292, 150, 300, 146, 138, 128, 133, 110.0, 128, 4, 8.76, 10.95, 19.71, 387.6};
    // Integer halves drop the remainder: 301 / 2 = 150, 251 / 2 = 125, and r = 243 gives radius
    // 121. The fonts follow from that 121, hence 12.1 * 0.75 = 9.075.
    QTest::addRow("odd sizes halve downwards")
        << 301 << 251 << 96.0
        << DialGeometry{243, 150, 125, 121, 113, 103, 108, 85.0, 103, 3, 7.26, 9.075, 16.335, 197.6};
    // Only the point sizes depend on the resolution: 18 pixels are 18 * 72 / 144 = 9 points here.
    QTest::addRow("144 dpi shrinks fonts")
        << 368 << 368 << 144.0
        << DialGeometry{360, 184, 184, 180, 172, 162, 167, 144.0, 162, 5, 10.8, 9.0, 16.2, 292.0};
    // Points are found by dividing by the dpi, so zero is raised to 1: 18 * 72 / 1 = 1296.
    QTest::addRow("dpi below one counts as one")
        << 368 << 368 << 0.0
        << DialGeometry{360, 184, 184, 180, 172, 162, 167, 144.0, 162, 5, 10.8, 1296.0, 2332.8, 292.0};
    // 3 - 8 would be negative, so r stops at 0. The tick and needle lengths stop at 0 too, and the
    // needle width, cap and fonts at 2, 4, 8 and 12, but the label distance has no floor and goes
    // to 0 - 18.
    QTest::addRow("tiny hits every floor")
        << 5 << 3 << 96.0
        << DialGeometry{0, 2, 1, 0, 0, 0, 0, -18.0, 0, 2, 4.0, 8.0, 12.0, 1.0};
    // Radius 6 is still positive while 6 - 8 is not, so the ticks vanish although the rim remains.
    QTest::addRow("ticks floor before radius")
        << 20 << 20 << 96.0
        << DialGeometry{12, 10, 10, 6, 0, 0, 0, -18.0, 0, 2, 4.0, 8.0, 12.0, 13.6};
    // clang-format on
}

void TestPositionDial::geometry()
{
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(double, dpi);
    QFETCH(DialGeometry, expected);

    // Fields are compared one at a time so that a failure names the field. QCOMPARE allows doubles
    // a tiny relative error, which products such as 0.06 * 121 need.
    const DialGeometry g = dial_geometry(w, h, dpi);
    QCOMPARE(g.r, expected.r);
    QCOMPARE(g.cx, expected.cx);
    QCOMPARE(g.cy, expected.cy);
    QCOMPARE(g.radius, expected.radius);
    QCOMPARE(g.outer, expected.outer);
    QCOMPARE(g.inner_major, expected.inner_major);
    QCOMPARE(g.inner_minor, expected.inner_minor);
    QCOMPARE(g.label_distance, expected.label_distance);
    QCOMPARE(g.needle_length, expected.needle_length);
    QCOMPARE(g.needle_width, expected.needle_width);
    QCOMPARE(g.cap_radius, expected.cap_radius);
    QCOMPARE(g.label_font_pt, expected.label_font_pt);
    QCOMPARE(g.value_font_pt, expected.value_font_pt);
    QCOMPARE(g.value_baseline_y, expected.value_baseline_y);
}

void TestPositionDial::set_angle_normalises_data()
{
    QTest::addColumn<double>("input");
    QTest::addColumn<double>("expected");
    QTest::addColumn<QString>("text");

    QTest::addRow("full turn") << 360.0 << 0.0 << QStringLiteral("0.00\u00b0");
    // The remainder keeps the sign of the input, so -90.5 needs a turn added: 360 - 90.5 = 269.5.
    QTest::addRow("negative fraction") << -90.5 << 269.5 << QStringLiteral("269.50\u00b0");
    QTest::addRow("two turns and more") << 725.25 << 5.25 << QStringLiteral("5.25\u00b0");
    QTest::addRow("minus full turn") << -360.0 << 0.0 << QStringLiteral("0.00\u00b0");
    QTest::addRow("negative zero") << -0.0 << 0.0 << QStringLiteral("0.00\u00b0");
    QTest::addRow("in range") << 90.0 << 90.0 << QStringLiteral("90.00\u00b0");
    QTest::addRow("just below a turn") << 359.994 << 359.994 << QStringLiteral("359.99\u00b0");
    // Raw counts as a sample line carries them: the top 14 round up to a full turn and read as
    // the 0 they are next to; the needle keeps the true angle.
    const double count_deg = 360.0 / 1048576.0;
    // 15 counts short of a turn is 0.00515 degrees, giving 359.99485, which rounds down to 359.99.
    // One count more gives 359.99519, which would round to 360.00 and so reads 0.00.
    QTest::addRow("raw 1048561") << 1048561 * count_deg << 1048561 * count_deg
                                 << QStringLiteral("359.99\u00b0");
    QTest::addRow("raw 1048562") << 1048562 * count_deg << 1048562 * count_deg
                                 << QStringLiteral("0.00\u00b0");
    QTest::addRow("raw 1048575") << 1048575 * count_deg << 1048575 * count_deg
                                 << QStringLiteral("0.00\u00b0");
    // fmod gives -1e-20, and adding 360 rounds to exactly 360.
    QTest::addRow("tiny negative") << -1e-20 << 0.0 << QStringLiteral("0.00\u00b0");
}

void TestPositionDial::set_angle_normalises()
{
    QFETCH(double, input);
    QFETCH(double, expected);
    QFETCH(QString, text);

    PositionDial dial;
    // Moves the dial off its initial 0 first; otherwise the rows expecting 0 would pass even if
    // setAngle did nothing.
    dial.setAngle(123.0);
    dial.setAngle(input);
    QCOMPARE(dial.angle(), expected);
    // -0.0 compares equal to 0.0, so the sign needs its own check.
    QVERIFY(!std::signbit(dial.angle()));
    QVERIFY(dial.angle() >= 0.0 && dial.angle() < 360.0);
    QCOMPARE(dial_value_text(dial.angle()), text);
}

void TestPositionDial::non_finite_angle_is_ignored_data()
{
    QTest::addColumn<double>("input");

    QTest::addRow("nan") << std::numeric_limits<double>::quiet_NaN();
    QTest::addRow("plus infinity") << std::numeric_limits<double>::infinity();
    QTest::addRow("minus infinity") << -std::numeric_limits<double>::infinity();
}

void TestPositionDial::non_finite_angle_is_ignored()
{
    QFETCH(double, input);

    PositionDial dial;
    // Set before showing, so that the repaint it asks for is over by the time the counter is
    // installed.
    dial.setAngle(123.25);
    QVERIFY(show_settled(dial, QSize(300, 300)));

    PaintCounter counter;
    dial.installEventFilter(&counter);

    dial.setAngle(input);
    QCoreApplication::processEvents();
    QCOMPARE(dial.angle(), 123.25);
    QCOMPARE(counter.paints, 0);

    // The same flush does deliver a repaint that was scheduled, and coalesces two into one.
    dial.setAngle(10.0);
    dial.setAngle(20.0);
    QCoreApplication::processEvents();
    QCOMPARE(counter.paints, 1);
}

// Angles run anticlockwise from the right, while image y grows downwards, so 90 degrees is the
// direction (0, -1). The length column is the needle length that the geometry gives for that size.
void TestPositionDial::needle_points_at_angle_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("angle");
    QTest::addColumn<QPoint>("centre");
    QTest::addColumn<QPoint>("direction");
    QTest::addColumn<int>("length");

    QTest::addRow("90 points up") << QSize(368, 368) << 90.0 << QPoint(184, 184) << QPoint(0, -1)
                                  << 162;
    QTest::addRow("270 points down")
        << QSize(368, 368) << 270.0 << QPoint(184, 184) << QPoint(0, 1) << 162;
    QTest::addRow("180 points left")
        << QSize(368, 368) << 180.0 << QPoint(184, 184) << QPoint(-1, 0) << 162;
    QTest::addRow("wide widget centres the dial")
        << QSize(600, 300) << 0.0 << QPoint(300, 150) << QPoint(1, 0) << 128;
}

void TestPositionDial::needle_points_at_angle()
{
    QFETCH(QSize, size);
    QFETCH(double, angle);
    QFETCH(QPoint, centre);
    QFETCH(QPoint, direction);
    QFETCH(int, length);

    PositionDial dial;
    dial.setAngle(angle);
    QVERIFY(show_settled(dial, size));
    const QImage image = dial.grab().toImage();
    // Holds only at a device pixel ratio of 1, which the pixel positions below assume.
    QCOMPARE(image.size(), size);

    // Clear of the cap and of the figures below the centre.
    for (int d = 20; d <= 70; ++d) {
        QVERIFY2(is_needle(image, centre + direction * d), qPrintable(QString::number(d)));
        // The opposite side must be bare, which tells a needle from a line drawn through the
        // centre.
        QVERIFY2(!is_needle(image, centre - direction * d), qPrintable(QString::number(d)));
    }
    QVERIFY(is_needle(image, centre + direction * (length - 3)));
    // The pen reaches up to 4.54 past the end of a needle 5 wide, so 6 beyond is clear of it.
    QVERIFY(!is_needle(image, centre + direction * (length + 6)));
}

// Each row gives a first state, which fills the cache, and a second one that may leave the cached
// face out of date.
void TestPositionDial::cached_face_draws_as_one_pass_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("angle");
    QTest::addColumn<QSize>("then_size");
    QTest::addColumn<bool>("then_bold");
    QTest::addColumn<double>("then_angle");

    // The dial sizes its fonts itself; a bold widget font makes the labels bold.
    QTest::addRow("square, angle only")
        << QSize(368, 368) << 0.0 << QSize(368, 368) << false << 123.45;
    QTest::addRow("grows") << QSize(240, 240) << 359.995 << QSize(400, 400) << false << 271.0;
    QTest::addRow("shrinks, odd sizes")
        << QSize(601, 301) << 45.0 << QSize(301, 251) << false << 45.0;
    // Both shapes cover 180000 pixels, so a cache that compared only areas would keep the wrong
    // face.
    QTest::addRow("same area, other shape")
        << QSize(300, 600) << 200.0 << QSize(600, 300) << false << 200.0;
    QTest::addRow("bold font") << QSize(368, 368) << 90.0 << QSize(368, 368) << true << 90.0;
    QTest::addRow("bold font and a resize")
        << QSize(368, 368) << 10.0 << QSize(300, 300) << true << 330.5;
}

void TestPositionDial::cached_face_draws_as_one_pass()
{
    QFETCH(QSize, size);
    QFETCH(double, angle);
    QFETCH(QSize, then_size);
    QFETCH(bool, then_bold);
    QFETCH(double, then_angle);

    PositionDial dial;
    dial.setAngle(angle);
    QVERIFY(show_settled(dial, size));
    QString bad = differs_from_one_pass(dial);
    QVERIFY2(bad.isEmpty(), qPrintable(bad));

    if (then_bold) {
        QFont font = dial.font();
        font.setBold(true);
        dial.setFont(font);
    }
    // Font, angle and size all change before the next grab, so the cache has to notice them
    // together.
    dial.setAngle(then_angle);
    dial.resize(then_size);
    QCoreApplication::processEvents();
    // The reference picture takes its size from the dial itself, so a resize that did not happen
    // would go unnoticed without this.
    QCOMPARE(dial.size(), then_size);
    bad = differs_from_one_pass(dial);
    QVERIFY2(bad.isEmpty(), qPrintable(bad));
}

// Rectangles grow outwards to whole pixels. For 368 at 0, the cap starts at 184 - 11.8 = 172.2, so
// 172, and the needle ends at 184 + 162 + 4.54 = 350.54, so 351, making the width 179.
void TestPositionDial::hand_rectangles_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("angle");
    QTest::addColumn<QRect>("needle");
    QTest::addColumn<QRect>("figures");   // the figures' bounding rectangle in the value font
    QTest::addColumn<QRect>("on_widget"); // where they are drawn

    // 368 square: centre 184, needle 162 long and 5 wide (reaching 4.54 beyond its line),
    // cap 10.8 (11.8 with antialiasing), figures' baseline at 292.
    QTest::addRow("368, at 0") << QSize(368, 368) << 0.0 << QRect(172, 172, 179, 24)
                               << QRect(1, -17, 60, 18) << QRect(154, 274, 62, 20);
    // The figures are centred by width and get 1 pixel of margin: 184 - 71 / 2 - 1 = 147.5 goes
    // down to 147, and the right edge 220.5 up to 221, making the width 74. The top is 292 - 20 -
    // 1 = 271.
    QTest::addRow("368, straight up") << QSize(368, 368) << 90.0 << QRect(172, 17, 24, 179)
                                      << QRect(0, -20, 71, 21) << QRect(147, 271, 74, 23);
    // On the diagonal the tip is 162 * 0.7071 = 114.55 away on each axis, so the left edge is 184
    // - 114.55 - 4.54 = 64.91, taken down to 64.
    QTest::addRow("368, down and left") << QSize(368, 368) << 225.0 << QRect(64, 172, 132, 132)
                                        << QRect(1, -17, 60, 18) << QRect(154, 274, 62, 20);
    // 240 square: centre 120, needle 98 long and 3 wide, cap 6.96, baseline at 189.6.
    QTest::addRow("240, at 0") << QSize(240, 240) << 0.0 << QRect(112, 112, 110, 16)
                               << QRect(0, -12, 40, 13) << QRect(99, 176, 42, 16);
}

void TestPositionDial::hand_rectangles()
{
    QFETCH(QSize, size);
    QFETCH(double, angle);
    QFETCH(QRect, needle);
    QFETCH(QRect, figures);
    QFETCH(QRect, on_widget);

    // The fixed 96 dpi and the figures' size taken from the row keep the result independent of the
    // screen and the installed fonts.
    const DialGeometry g = dial_geometry(size.width(), size.height(), 96.0);
    QCOMPARE(dial_needle_rect(g, angle), needle);
    QCOMPARE(dial_value_rect(g, figures), on_widget);
}

// As the angle changes, the dial repaints only the hand's old and new places, and what the
// screen then shows is at every step the dial's full drawing of its new angle, to the last bit:
// no needle left behind, no figures cut. CTest runs it on scaled screens too.
void TestPositionDial::streamed_angles_match_a_full_drawing_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QVector<double>>("angles");

    // Each angle must differ from the one before it, and the first from the initial 0, because the
    // test demands some painting at every step. The step from 359.99 to 0.004 crosses the zero
    // mark.
    QTest::addRow("368 square, round the dial")
        << QSize(368, 368)
        << QVector<double>{30.0, 95.5, 180.0, 181.0, 270.25, 359.99, 0.004, 45.0, 315.0, 135.0};
    QTest::addRow("wide, back and forth")
        << QSize(600, 300) << QVector<double>{10.0, 350.0, 10.0, 350.0, 123.45, 123.46, 0.0};
    // From 0.00 to 188.88 the figures grow wider; back, they shrink.
    QTest::addRow("smallest, figures change width")
        << QSize(240, 240) << QVector<double>{188.88, 1.0, 188.88, 90.0, 269.0, 270.0};
}

void TestPositionDial::streamed_angles_match_a_full_drawing()
{
    QFETCH(QSize, size);
    QFETCH(QVector<double>, angles);

    PositionDial dial;
    QVERIFY(show_settled(dial, size));
    const qint64 area = qint64(size.width()) * size.height();
    for (const double angle : std::as_const(angles)) {
        // The dial's count runs on over its lifetime, so each step takes the difference.
        const qint64 before = dial.painted_pixels();
        dial.setAngle(angle);
        // setAngle only schedules the repaint; the events must run before the count or the screen
        // is read.
        for (int pass = 0; pass < 3; ++pass)
            QCoreApplication::processEvents();
        const qint64 painted = dial.painted_pixels() - before;
        // Only the hand: most of the face stays as it was.
        QVERIFY2(painted > 0 && painted < area / 2,
                 qPrintable(QStringLiteral("%1: %2 of %3").arg(angle).arg(painted).arg(area)));
        // Read before grab(), which draws the whole dial afresh: this picture must be what the
        // partial repaints left behind.
        const QImage got = test_support::on_screen(dial);
        const QImage want = dial.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(got.size(), want.size());
        // Differing pixels are counted rather than stopping at the first, so the message shows how
        // large the leftover is.
        int differing = 0;
        for (int y = 0; y < got.height(); ++y)
            for (int x = 0; x < got.width(); ++x)
                differing += got.pixel(x, y) != want.pixel(x, y);
        QVERIFY2(
            differing == 0,
            qPrintable(QStringLiteral("at %1: %2 device pixels differ").arg(angle).arg(differing)));
    }
}

int main(int argc, char **argv)
{
    // Comes before the QApplication, whose constructor loads the platform plugin.
    test_support::use_offscreen_platform();
    QApplication app(argc, argv);
    TestPositionDial test;
    // The result is the number of failures, so the process exits with 0 only when no test failed.
    // Passing the arguments on lets a single test be named on the command line.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_position_dial.moc"
