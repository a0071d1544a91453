// The window as the operator sees it, in a grab of the whole window: each curve in its colour
// and width, the dial's face, ticks, needle, cap and value, and the status texts in their
// colours and weights. The expected pictures are worked out here from the console's own
// figures (colours, widths, the dial's proportions), never read back from the code.

#include "console/serial_plotter.h"
#include "display/position_dial.h"
#include "pty_pair.h"
#include "test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QFontMetrics>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QtMath>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace
{

using test_support::child;
using test_support::newest_child;
using test_support::shows_connected;

// The samples shown: a steady speed and a steady angle, so that each curve is a level line.
constexpr double SPEED_RPM = 1234.0;
constexpr double ANGLE_DEG = 90.0; // the needle straight up

bool connect_to(SerialPlotter &w, const PtyPair &pty)
{
    if (!pty.ok())
        return false;
    auto *ports = child<QComboBox>(w, "cmb_ports");
    ports->setCurrentIndex(ports->findData(pty.slave_path()));
    QTest::mouseClick(child<QPushButton>(w, "btn_connect"), Qt::LeftButton);
    return shows_connected(w);
}

// Five seconds of samples at 100 per second reach the window as the reader hands them over,
// and the display shows them.
void stream(SerialPlotter &w)
{
    SampleBatch batch;
    for (qint64 ms = 0; ms <= 5000; ms += 10)
        batch.append(SampleRecord{ms, ANGLE_DEG, 2, SPEED_RPM});
    emit newest_child<SerialQtReader>(w)->batchReady(batch);
    QCoreApplication::sendPostedEvents(&w, QEvent::MetaCall);
    QMetaObject::invokeMethod(child<QTimer>(w, "timer"), "timeout");
}

QImage grab_window(QWidget &w)
{
    QApplication::processEvents();
    return w.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

QRect place_of(QWidget &w, const QWidget *part)
{
    return QRect(part->mapTo(&w, QPoint(0, 0)), part->size());
}

int channel_distance(QRgb a, QRgb b)
{
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b))});
}

QString hex(QRgb c)
{
    return QColor(c).name();
}

// The bounding box of the pixels of `image` inside `r` that show ink of colour `ink` on
// `background`: a good part of the way from the background to the ink, and on that way, as a
// text's smoothed edge is (a rounded corner over another colour is not).
QRect ink_box(const QImage &image, const QRect &r, QRgb background, QRgb ink)
{
    const double from[3] = {double(qRed(background)), double(qGreen(background)),
                            double(qBlue(background))};
    const double way[3] = {qRed(ink) - from[0], qGreen(ink) - from[1], qBlue(ink) - from[2]};
    const double length2 = way[0] * way[0] + way[1] * way[1] + way[2] * way[2];
    QRect box;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb c = image.pixel(x, y);
            const double v[3] = {qRed(c) - from[0], qGreen(c) - from[1], qBlue(c) - from[2]};
            const double t = (v[0] * way[0] + v[1] * way[1] + v[2] * way[2]) / length2;
            double off = 0;
            for (int i = 0; i < 3; ++i)
                off = std::max(off, std::fabs(v[i] - t * way[i]));
            if (t > 0.25 && off <= 16)
                box |= QRect(x, y, 1, 1);
        }
    return box;
}

// The colour most pixels of `r` have.
QRgb most_common(const QImage &image, const QRect &r)
{
    QHash<QRgb, int> count;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            ++count[image.pixel(x, y)];
    QRgb best = 0;
    int most = -1;
    for (auto it = count.cbegin(); it != count.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    return best;
}

// The pixel of `r` nearest to `colour`.
QRgb nearest(const QImage &image, const QRect &r, QRgb colour)
{
    QRgb best = image.pixel(r.topLeft());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (channel_distance(image.pixel(x, y), colour) < channel_distance(best, colour))
                best = image.pixel(x, y);
    return best;
}

// The dial's proportions for a widget of w x h pixels at the given logical DPI.
struct Dial {
    int cx, cy, radius, outer, major_inner, minor_inner, needle_length, needle_width;
    double cap, value_pt, value_baseline;
};

Dial dial_for(int w, int h, double dpi)
{
    Dial d{};
    const int r = std::max(0, std::min(w, h) - 8);
    d.cx = w / 2;
    d.cy = h / 2;
    d.radius = r / 2;
    d.outer = std::max(0, d.radius - 8);
    d.major_inner = std::max(0, d.outer - 10);
    d.minor_inner = std::max(0, d.outer - 5);
    d.needle_length = std::max(0, d.radius - 18);
    d.needle_width = std::max(2, int(d.radius * 0.03));
    d.cap = std::max(4.0, d.radius * 0.06);
    d.value_pt = std::max(12.0, d.radius * 0.18 * 72.0 / std::max(1.0, dpi));
    d.value_baseline = d.cy + d.radius * 0.6;
    return d;
}

// A point at `deg` (counter-clockwise from three o'clock) and `distance` from the centre.
QPoint at(const Dial &d, const QPoint &origin, double deg, double distance)
{
    const double a = qDegreesToRadians(deg);
    // The pixel that holds the point.
    return origin + QPoint(int(std::floor(d.cx + std::cos(a) * distance)),
                           int(std::floor(d.cy - std::sin(a) * distance)));
}

// The darkest pixel (by its green channel) around `p`.
QRgb darkest_around(const QImage &image, const QPoint &p)
{
    QRgb best = qRgb(255, 255, 255);
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const QRgb c = image.pixel(p + QPoint(dx, dy));
            if (qGreen(c) < qGreen(best))
                best = c;
        }
    return best;
}

// The ink box within `within` of `text` drawn in `font` with the start of its baseline at
// `baseline`, on a picture of `size` filled with `background`.
QRect reference_ink(const QSize &size, QRgb background, const QFont &font, QRgb colour,
                    const QPointF &baseline, const QString &text, const QRect &within)
{
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(background);
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setFont(font);
    p.setPen(QColor(colour));
    p.drawText(baseline, text);
    p.end();
    return ink_box(picture, within, background, colour);
}

} // namespace

class TestWindowLook : public QObject
{
    Q_OBJECT

    PtyPair pty;
    std::unique_ptr<SerialPlotter> w;
    QImage disconnected; // the window before Connect
    QImage shown;        // connected, with samples on show

private slots:
    void initTestCase()
    {
        set_plot_defaults(Qt::white, Qt::black, false);
        QVERIFY(pty.ok());
        qputenv("TARNEL_EXTRA_PORTS", pty.slave_path().toLocal8Bit());
        w = std::make_unique<SerialPlotter>();
        // Wide enough for the longest status text.
        w->resize(1366, 768);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        disconnected = grab_window(*w);
        QVERIFY(connect_to(*w, pty));
        stream(*w);
        QTRY_COMPARE(child<PositionDial>(*w, "dial")->angle(), ANGLE_DEG);
        shown = grab_window(*w);
    }

    void cleanupTestCase() { w.reset(); }

    void curves_data()
    {
        QTest::addColumn<QString>("plot");
        QTest::addColumn<QRgb>("colour");
        QTest::addColumn<QRgb>("other"); // the other curve's colour
        QTest::addColumn<int>("width");
        QTest::addRow("speed: blue, 2 wide")
            << "p_rpm" << qRgb(0x00, 0x77, 0xcc) << qRgb(0xcc, 0x22, 0x00) << 2;
        QTest::addRow("angle: red, 2 wide")
            << "p_raw" << qRgb(0xcc, 0x22, 0x00) << qRgb(0x00, 0x77, 0xcc) << 2;
    }
    // Each plot shows its level line in its own colour, never in the other's, as thick as its
    // pen. Drawn without antialiasing, yet the library smooths a wide line's edges a little:
    // a pixel counts as the line's when it is near the pen's colour.
    void curves()
    {
        QFETCH(QString, plot);
        QFETCH(QRgb, colour);
        QFETCH(QRgb, other);
        QFETCH(int, width);
        const QRect r = place_of(*w, child<QWidget>(*w, qPrintable(plot)));
        int exact = 0, others = 0, columns = 0, wrong_thickness = 0;
        for (int x = r.left(); x <= r.right(); ++x) {
            int run = 0, longest = 0;
            for (int y = r.top(); y <= r.bottom(); ++y) {
                const QRgb c = shown.pixel(x, y);
                others += channel_distance(c, other) <= 24;
                exact += c == colour;
                if (channel_distance(c, colour) <= 24)
                    longest = std::max(longest, ++run);
                else
                    run = 0;
            }
            if (longest > 0) {
                ++columns;
                wrong_thickness += longest != width;
            }
        }
        QCOMPARE(others, 0);
        // Five seconds of a ten-second page: the line crosses about half the plot.
        QVERIFY2(columns > r.width() / 4, qPrintable(QString::number(columns)));
        // An axis tick may cross the line at its start.
        QVERIFY2(wrong_thickness <= columns / 20,
                 qPrintable(QStringLiteral("%1 of %2 columns").arg(wrong_thickness).arg(columns)));
        QVERIFY(exact >= (columns - wrong_thickness) * (width - 1));
    }

    // The dial in its group box: a light face in a grey rim, 72 ticks (every 30 degrees long
    // and dark, the rest short and lighter), a red needle of its width straight up to its
    // length, a red cap, and the angle in bold dark grey on the face below the centre.
    void dial()
    {
        auto *dial = child<PositionDial>(*w, "dial");
        const QPoint o = place_of(*w, dial).topLeft();
        const Dial d = dial_for(dial->width(), dial->height(), dial->logicalDpiX());
        QVERIFY(d.radius > 100);
        const QRgb face = qRgb(0xf4, 0xf4, 0xf4);
        const QRgb rim = qRgb(0xcc, 0xcc, 0xcc);
        const QRgb major = qRgb(0x66, 0x66, 0x66);
        const QRgb minor = qRgb(0x99, 0x99, 0x99);
        const QRgb needle = qRgb(0xcc, 0x22, 0x00);
        const QRgb value = qRgb(0x33, 0x33, 0x33);
        const QRgb box = qRgb(0xff, 0xff, 0xff); // the group box around the dial
        const auto pixel = [&](const QPoint &p) { return shown.pixel(p); };
        const auto expect = [&](const QPoint &p, QRgb want, int tolerance, const char *what) {
            const QRgb got = pixel(p);
            QVERIFY2(channel_distance(got, want) <= tolerance,
                     qPrintable(QStringLiteral("%1 at (%2, %3): %4, not %5")
                                    .arg(QLatin1String(what))
                                    .arg(p.x() - o.x())
                                    .arg(p.y() - o.y())
                                    .arg(hex(got), hex(want))));
        };

        // Face and rim, at the four compass points: the rim's 2 px straddle the radius.
        for (const double deg : {45.0, 135.0, 200.0})
            expect(at(d, o, deg, d.radius * 0.5), face, 0, "face");
        for (const double deg : {0.0, 90.0, 180.0, 270.0}) {
            expect(at(d, o, deg, d.radius - 0.5), rim, 4, "rim");
            expect(at(d, o, deg, d.radius + 0.5), rim, 4, "rim");
            expect(at(d, o, deg, d.radius - 3), face, 0, "face inside the rim");
            expect(at(d, o, deg, d.radius + 3), box, 0, "box outside the rim");
        }
        if (QTest::currentTestFailed())
            return;

        // Ticks: long dark ones every 30 degrees, short lighter ones between.
        for (int deg = 0; deg < 360; deg += 5) {
            const QRgb tip = darkest_around(shown, at(d, o, deg, d.outer - 2.5));
            const QString where = QStringLiteral("tick at %1 degrees: ").arg(deg);
            if (deg % 30 == 0) {
                // Nearest to the pen's colour: at 90 degrees the needle ends on the tick.
                const auto near = [&](double distance) {
                    const QPoint p = at(d, o, deg, distance);
                    return nearest(shown, QRect(p - QPoint(1, 1), QSize(3, 3)), major);
                };
                for (const QRgb c : {near(d.outer - 2.5), near(d.outer - 7.5)})
                    QVERIFY2(channel_distance(c, major) <= 16, qPrintable(where + hex(c)));
            } else {
                // A 1 px line at a slant covers few pixels whole: as dark as its pen at most.
                QVERIFY2(qGreen(tip) >= qGreen(minor) - 12 && qGreen(tip) <= 0xd0,
                         qPrintable(where + hex(tip)));
                QVERIFY2(channel_distance(pixel(at(d, o, deg, d.outer - 7.5)), face) <= 8,
                         qPrintable(where + QStringLiteral("longer than 5 px")));
            }
            // Nothing beyond the tick's outer end but the face.
            QVERIFY2(channel_distance(pixel(at(d, o, deg, d.outer + 2.5)), face) <= 8,
                     qPrintable(where + QStringLiteral("past its outer end")));
        }
        // The long ticks on the axes lie on whole pixels: two rows or columns of the pen.
        for (int dd = d.major_inner + 1; dd < d.outer; ++dd) {
            expect(o + QPoint(d.cx + dd, d.cy - 1), major, 2, "tick at 0 degrees");
            expect(o + QPoint(d.cx + dd, d.cy), major, 2, "tick at 0 degrees");
        }
        if (QTest::currentTestFailed())
            return;

        // The needle, straight up: across it, as much red as its width.
        for (const double along : {0.3, 0.5, 0.8}) {
            const int y = o.y() + d.cy - int(d.needle_length * along);
            double cover = 0;
            int whole = 0;
            for (int x = o.x() + d.cx - 12; x <= o.x() + d.cx + 12; ++x) {
                const QRgb c = shown.pixel(x, y);
                cover += double(qGreen(face) - qGreen(c)) / double(qGreen(face) - qGreen(needle));
                whole += channel_distance(c, needle) <= 4;
            }
            QVERIFY2(
                std::fabs(cover - d.needle_width) <= 0.4,
                qPrintable(
                    QStringLiteral("needle %1 px wide, not %2").arg(cover).arg(d.needle_width)));
            QVERIFY2(whole >= d.needle_width - 1, qPrintable(QString::number(whole)));
        }
        // It ends where the tick at 90 degrees begins; no needle anywhere else.
        expect(at(d, o, 90, d.needle_length - 3), needle, 30, "needle near its tip");
        QVERIFY2(qRed(pixel(at(d, o, 90, d.needle_length + 4))) < 0x90,
                 "the needle runs past its length");
        for (const double deg : {0.0, 180.0, 270.0, 45.0})
            expect(at(d, o, deg, d.needle_length * 0.5), face, 0, "no needle");
        // The cap: a red disc at the centre.
        expect(at(d, o, 180, d.cap - 1.5), needle, 4, "cap");
        expect(at(d, o, 270, d.cap - 1.5), needle, 4, "cap");
        expect(at(d, o, 180, d.cap + 1.5), face, 4, "face beside the cap");
        if (QTest::currentTestFailed())
            return;

        // The value: "90.00°" in bold at its size, centred, on its baseline, in dark grey.
        // Looked for down to its baseline: the scale's "270" lies close below.
        // Clear of the ticks at either side.
        const int half = int(d.radius * 0.6);
        const QRect below(d.cx - half, d.cy + d.radius / 5, 2 * half,
                          int(d.value_baseline) + 1 - (d.cy + d.radius / 5));
        const QRect ink = ink_box(shown, below.translated(o), face, value);
        QVERIFY(!ink.isEmpty());
        const QRgb darkest = nearest(shown, ink, value);
        QVERIFY2(channel_distance(darkest, value) <= 6, qPrintable(hex(darkest)));
        QFont font = dial->font();
        font.setPointSizeF(d.value_pt);
        font.setBold(true);
        const QString text = QStringLiteral("90.00") + QChar(0x00B0);
        const QRectF br = QFontMetrics(font).boundingRect(text);
        const QRect want =
            reference_ink(dial->size(), face, font, value,
                          QPointF(d.cx - br.width() / 2.0, d.value_baseline), text, below)
                .translated(o);
        const auto close = [](int a, int b) { return std::abs(a - b) <= 1; };
        QVERIFY2(close(ink.left(), want.left()) && close(ink.right(), want.right()) &&
                     close(ink.top(), want.top()) && close(ink.bottom(), want.bottom()),
                 qPrintable(QStringLiteral("value drawn at %1,%2 %3x%4, expected %5,%6 %7x%8")
                                .arg(ink.x())
                                .arg(ink.y())
                                .arg(ink.width())
                                .arg(ink.height())
                                .arg(want.x())
                                .arg(want.y())
                                .arg(want.width())
                                .arg(want.height())));
    }

    void status_texts_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QRgb>("colour");
        QTest::addColumn<int>("weight"); // as in a style sheet
        QTest::addRow("Disconnected: dark red, extra bold")
            << false << "lbl_status" << qRgb(0xaa, 0x00, 0x00) << 800;
        QTest::addRow("Connected: dark green, extra bold")
            << true << "lbl_status" << qRgb(0x00, 0x64, 0x00) << 800;
        QTest::addRow("CAL: dark grey, semi-bold")
            << true << "_calib_label" << qRgb(0x33, 0x33, 0x33) << 600;
        QTest::addRow("version: near black, bold")
            << true << "_ver_label" << qRgb(0x22, 0x22, 0x22) << 700;
    }
    // Each status text in its colour and at its weight, 12 pt: its ink matches the text drawn
    // so, and its fullest pixels are the text's colour.
    void status_texts()
    {
        QFETCH(bool, connected);
        QFETCH(QString, label);
        QFETCH(QRgb, colour);
        QFETCH(int, weight);
        const QImage &image = connected ? shown : disconnected;
        auto *l = child<QLabel>(*w, qPrintable(label));
        const QRect r = place_of(*w, l) & image.rect();
        const QRgb background = most_common(image, r);
        const QRect ink = ink_box(image, r, background, colour);
        QVERIFY(!ink.isEmpty());
        const QRgb fullest = nearest(image, ink, colour);
        QVERIFY2(channel_distance(fullest, colour) <= 8,
                 qPrintable(hex(fullest) + QStringLiteral(" on ") + hex(background)));

        QFont font = QApplication::font();
        font.setPixelSize(int(std::lround(12.0 * l->logicalDpiY() / 72.0)));
        font.setWeight(weight >= 800   ? QFont::ExtraBold
                       : weight >= 700 ? QFont::Bold
                       : weight >= 600 ? QFont::DemiBold
                                       : QFont::Normal);
        const QString text = connected || label != QLatin1String("lbl_status")
                                 ? l->text()
                                 : QStringLiteral("Disconnected");
        const QSize size(r.width() + 200, r.height() + 20);
        const QRect want = reference_ink(size, background, font, colour, QPointF(10, r.height()),
                                         text, QRect(QPoint(0, 0), size));
        QVERIFY2(std::abs(ink.width() - want.width()) <= 1 &&
                     std::abs(ink.height() - want.height()) <= 1,
                 qPrintable(QStringLiteral("\"%1\" on %6 drawn %2x%3, expected %4x%5")
                                .arg(text)
                                .arg(ink.width())
                                .arg(ink.height())
                                .arg(want.width())
                                .arg(want.height())
                                .arg(hex(background))));
    }
};

int main(int argc, char **argv)
{
    test_support::use_offscreen_platform();
    QApplication app(argc, argv);
    TestWindowLook t;
    return QTest::qExec(&t, argc, argv);
}
#include "tst_window_look.moc"
