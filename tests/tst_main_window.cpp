// The window as built: texts, sizes, styles and the initial state of every control,
// plus what the window does with samples, range changes and calibration notices when
// connected to a silent pseudo-terminal, the reader's signals standing in for the device.

#include "box_closer.h"
#include "console/readout_field.h"
#include "console/serial_plotter.h"
#include "display/position_dial.h"
#include "plot_gestures.h"
#include "pty_pair.h"
#include "test_support.h"

#include <QApplication>
#include <QColor>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPaintEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <cstdlib>

namespace {
// Object names of the controls that need a live device. initial_state expects them disabled in a
// new window, and calibration_notices_drive_the_monitor expects them disabled while a calibration
// runs and enabled once it has completed. edt_reg_read is left out because it is read-only and
// stays enabled without a connection.
const char *const kDeviceControls[] = {"btn_reset_position", "btn_reset_errors", "btn_reset_steps",
                                       "btn_start_sampling", "btn_send_cfg",     "btn_write_reg",
                                       "btn_read_reg",       "edt_reg_addr",     "edt_reg_write"};

using test_support::child;
using test_support::newest_child;
using test_support::shows_connected;

// Sends a press and a release through the widget's own event handling, so a button's clicked
// handler has run by the time this returns. If that handler opens a modal box, the call blocks
// until the box is closed.
void click(QWidget *button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}

// Connects to the pseudo-terminal as the operator does: Refresh, choose the port, Connect.
bool connect_to(SerialPlotter &w, const PtyPair &pty)
{
    if (!pty.ok())
        return false;
    // Must be set before Refresh is clicked, since the port is looked up in the refreshed list
    // straight afterwards. The variable stays set for the rest of the process, so windows built by
    // later tests see it too.
    qputenv("TARNEL_EXTRA_PORTS", pty.slave_path().toLocal8Bit());
    click(child<QPushButton>(w, "btn_refresh"));
    auto *ports = child<QComboBox>(w, "cmb_ports");
    // Looks the entry up by its stored data, not its visible text. If the path is not listed,
    // findData gives -1, which leaves no port selected, and the closing check on the connected
    // state then reports the failure to the caller.
    ports->setCurrentIndex(ports->findData(pty.slave_path()));
    click(child<QPushButton>(w, "btn_connect"));
    QTest::qWait(20); // the reader's own news of the opening
    return shows_connected(w);
}

// Looked up afresh on every call, so after a connect it finds the current reader. A test that
// needs the old reader after a disconnect has to keep the pointer beforehand, as
// flip_moves_both_plots does.
SerialQtReader *reader_of(const SerialPlotter &w)
{
    return newest_child<SerialQtReader>(w);
}

// Whatever the reader emitted reaches the window now, and nothing else happens meanwhile:
// no display tick runs.
void deliver(SerialPlotter &w)
{
    // Runs just the queued slot calls addressed to the window itself. Timer events, and calls
    // queued for other objects, stay where they are, so a test can look at the state between the
    // arrival of a batch and the tick that displays it.
    QCoreApplication::sendPostedEvents(&w, QEvent::MetaCall);
}

// Emits one batch from the reader and flushes it into the window. Samples joined with + arrive
// together in a single batch, while separate calls make separate batches; neither updates the
// readouts until tick() is called.
void deliver(SerialPlotter &w, const SampleBatch &batch)
{
    emit reader_of(w)->batchReady(batch);
    deliver(w);
}

// One display tick, when the test says.
void tick(SerialPlotter &w)
{
    // Fires the timer's timeout signal by name, because timeout is a private signal in Qt and
    // cannot be emitted from here. Window and timer share this thread, so the connected slots have
    // run on return and a test need not wait for the 60 ms interval.
    QMetaObject::invokeMethod(child<QTimer>(w, "timer"), "timeout");
}

// The area each widget repainted while installed, by object name (class name where unnamed).
class PaintLog : public QObject
{
public:
    QMap<QString, qint64> area;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            QString name = watched->objectName();
            if (name.isEmpty())
                name = QString::fromLatin1(watched->metaObject()->className());
            qint64 a = 0;
            for (const QRect &r : static_cast<QPaintEvent *>(event)->region())
                a += qint64(r.width()) * r.height();
            area[name] += a;
        }
        return QObject::eventFilter(watched, event);
    }
};

// Builds a batch of one sample: time in milliseconds, angle in degrees, turn count, speed in RPM.
// The time axis is in seconds, so 10003 is drawn at 10.003.
SampleBatch one(qint64 ms, double ang, qint64 trn, double rpm)
{
    return SampleBatch{SampleRecord{ms, ang, trn, rpm}};
}
} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the first test, so the defaults are in place before any window
    // builds its plots.
    void initTestCase() { set_plot_defaults(Qt::white, Qt::black, false); }

    // Most of the checks are made before show() and without running the event loop, so they see
    // what the constructor left behind, before a display tick could change anything.
    void initial_state()
    {
        SerialPlotter w;
        QCOMPARE(w.windowTitle(), QStringLiteral("tarnel_dovova v1.0.1"));
        QVERIFY(w.width() >= 1024 && w.height() >= 700);
        QCOMPARE(child<QLineEdit>(w, "edt_baud")->text(), QStringLiteral("2500000"));
        QVERIFY(child<QPushButton>(w, "btn_connect")->isEnabled());
        QVERIFY(!child<QPushButton>(w, "btn_disconnect")->isEnabled());
        auto *status = child<QLabel>(w, "lbl_status");
        QCOMPARE(status->text(), QStringLiteral("Disconnected"));
        QCOMPARE(status->styleSheet(), QStringLiteral("color:#aa0000; font-weight:800;"));
        for (const char *name : kDeviceControls)
            QVERIFY2(!child<QWidget>(w, name)->isEnabled(), name);
        for (const char *name : {"edt_reg_read", "cmb_ports", "btn_refresh", "edt_baud"})
            QVERIFY2(child<QWidget>(w, name)->isEnabled(), name);
        QCOMPARE(child<QLineEdit>(w, "edt_rpm_value")->text(), QStringLiteral("00.00"));
        QCOMPARE(child<QLineEdit>(w, "edt_turns_val")->text(), QStringLiteral("0"));
        QCOMPARE(child<QLineEdit>(w, "edt_raw_pos")->text(), QStringLiteral("0"));
        QCOMPARE(child<QPushButton>(w, "btn_start_sampling")->text(),
                 QStringLiteral("START SAMPLING"));
        QCOMPARE(child<QProgressBar>(w, "_calib_prog")->text(), QStringLiteral("0 / 10"));
        auto *cal = child<QLabel>(w, "_calib_label");
        QCOMPARE(cal->text(), QString::fromUtf8("CAL: —"));
        QVERIFY(cal->styleSheet().contains(QStringLiteral("background:#eee")));
        QCOMPARE(child<QLabel>(w, "_ver_label")->text(), QStringLiteral("v1.0.1"));
        const QString message = w.statusBar()->currentMessage();
        // Either text is right, because it depends on whether the machine running the test has
        // serial ports.
        QVERIFY2(message == QStringLiteral("Ports list refreshed") ||
                     message == QStringLiteral("No serial ports found."),
                 qPrintable(message));
        QCOMPARE(child<PlotWidget>(w, "p_rpm")->x_range().lower, 0.0);
        QCOMPARE(child<PlotWidget>(w, "p_rpm")->x_range().upper, 10.0);
        QCOMPARE(child<PlotWidget>(w, "p_raw")->x_range().lower, 0.0);
        QCOMPARE(child<PlotWidget>(w, "p_raw")->x_range().upper, 10.0);
        QCOMPARE(child<PlotWidget>(w, "p_rpm")->y_range().lower, -2000.0);
        QCOMPARE(child<PlotWidget>(w, "p_raw")->y_range().upper, 360.0);
        QCOMPARE(child<PlotWidget>(w, "p_rpm")->curve(0)->data_count(), 0);
        QVERIFY(child<QTimer>(w, "timer")->isActive());
        QCOMPARE(child<QTimer>(w, "timer")->interval(), 60);
        QCOMPARE(child<QTimer>(w, "timer")->timerType(), Qt::PreciseTimer);
        // The absolute-position grid exists but is never shown.
        QCOMPARE(child<QLineEdit>(w, "edt_abs_turns")->text(), QStringLiteral("0000.0"));
        QCOMPARE(child<QLineEdit>(w, "edt_abs_steps")->text(), QStringLiteral("0000.0"));
        // A child of a hidden window always reports itself as not visible. The window has to be on
        // screen before the last check can tell a hidden grid from one that is simply not shown
        // yet.
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(!child<QLineEdit>(w, "edt_abs_turns")->isVisible());
    }

    // The window is shown first because the layout settles the real heights only then; before
    // that, height() does not give the laid-out size.
    void sizes_masks_and_styles()
    {
        SerialPlotter w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        for (const char *name : {"btn_refresh", "btn_connect", "btn_disconnect", "btn_write_reg",
                                 "btn_read_reg"})
            QCOMPARE(child<QPushButton>(w, name)->height(), 28);
        for (const char *name : {"btn_reset_position", "btn_reset_errors", "btn_reset_steps",
                                 "btn_start_sampling", "btn_send_cfg"}) {
            auto *b = child<QPushButton>(w, name);
            QVERIFY2(b->height() >= 60, name);
            QCOMPARE(b->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        }
        QCOMPARE(child<QComboBox>(w, "cmb_ports")->height(), 32);
        QCOMPARE(child<QLineEdit>(w, "edt_baud")->height(), 32);

        auto *addr = child<QLineEdit>(w, "edt_reg_addr");
        auto *val = child<QLineEdit>(w, "edt_reg_write");
        auto *read = child<QLineEdit>(w, "edt_reg_read");
        // displayText() includes the input mask's blank characters, one underscore per hex digit
        // still to be typed: two for the address and four for the value. text() would leave the
        // blanks out.
        QCOMPARE(addr->displayText(), QStringLiteral("__"));
        QCOMPARE(val->displayText(), QStringLiteral("____"));
        QCOMPARE(read->text(), QStringLiteral("0000"));
        QVERIFY(read->isReadOnly());
        // The style sheet selects on this dynamic property, so it has to be set along with Qt's
        // own read-only flag. Setting just one of them would give a field that looks or behaves
        // wrongly.
        QCOMPARE(read->property("readonly").toBool(), true);
        QVERIFY(!(read->alignment() & Qt::AlignRight));

        // Typing lower-case hex shows upper case; other characters are refused.
        addr->setEnabled(true);
        // The address field is disabled while there is no connection, hence the setEnabled(true)
        // above; a disabled field would take neither focus nor keys. The cursor goes to the start
        // because typing in a masked field fills the blanks from the cursor onwards.
        addr->setFocus();
        addr->setCursorPosition(0);
        // The g is not a hex digit and is dropped without using up a place. The 1 and the f then
        // fill the two places, and the f is raised to F.
        QTest::keyClicks(addr, QStringLiteral("g1f"));
        QCOMPARE(addr->text(), QStringLiteral("1F"));

        for (const char *name : {"edt_rpm_value", "edt_turns_val", "edt_raw_pos"}) {
            auto *e = child<QLineEdit>(w, name);
            QVERIFY2(e->isReadOnly(), name);
            QCOMPARE(e->property("readonly").toBool(), true);
            QVERIFY2(e->alignment() & Qt::AlignRight, name);
            // The readonly rule of the window style sheet paints them light grey.
            QCOMPARE(e->palette().color(QPalette::Base), QColor(QStringLiteral("#f7f7f7")));
        }
    }

    // Without logo files the header shows the fallback texts in boxes of fixed height. The
    // boxes keep the standard look where the text fits it, and otherwise give up vertical
    // padding so that every line that can fit is shown, whatever the screen's DPI.
    void fallback_logos()
    {
        SerialPlotter w;
        const QString fallback =
            QStringLiteral("background:#ffffff; border-radius:10px; padding:14px; font-weight:800; color:#333;");
        // The heights are the fixed box heights in pixels, checked below as both minimum and
        // maximum. The number of text lines follows from the newlines in the text.
        const struct { const char *name; const char *text; int h; } logos[] = {
            {"logo_left", "MORVANE\nQUESSEL", 52},
            {"logo_centre", "Pellwick\nEMBEDDED", 72},
            {"logo_right", "ardeny", 52},
        };
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        for (const auto &l : logos) {
            auto *label = child<QLabel>(w, l.name);
            QVERIFY2(label, l.name);
            QCOMPARE(label->text(), QString::fromLatin1(l.text));
            QCOMPARE(label->minimumHeight(), l.h);
            QCOMPARE(label->maximumHeight(), l.h);
            const QString css = label->styleSheet();
            QVERIFY2(css.startsWith(QStringLiteral("background:#ffffff; border-radius:10px; padding:")),
                     qPrintable(css));
            QVERIFY2(css.endsWith(QStringLiteral("px; font-weight:800; color:#333;")), qPrintable(css));
            const int lines = QString::fromLatin1(l.text).count(QLatin1Char('\n')) + 1;
            const int needed = lines * label->fontMetrics().lineSpacing();
            // 14 px of padding above and below leaves 52 - 28 = 24 px in the small boxes and 72 -
            // 28 = 44 px in the large one. The two-line left logo therefore keeps the standard
            // style only if its line spacing is at most 12 px, and the centre one if it is at most
            // 22 px. Beyond that, the padding must be given as separate vertical and side values,
            // which is what the space before 14px detects.
            if (needed <= l.h - 2 * 14)
                QCOMPARE(css, fallback);
            else
                QVERIFY2(css.contains(QStringLiteral(" 14px;")), qPrintable(css)); // sides kept
            // When the text is taller than the box itself, the most that can be asked for is the
            // full box height, meaning no vertical padding at all; hence the qMin.
            QVERIFY2(label->contentsRect().height() >= qMin(needed, l.h),
                     qPrintable(QStringLiteral("%1: %2 of %3 px shown").arg(QLatin1String(l.name))
                                    .arg(label->contentsRect().height()).arg(needed)));
        }
        // An empty path gives the fallback as well.
        QLabel *holder = w._logo_holder(QString(), QStringLiteral("x"), 52);
        QCOMPARE(holder->text(), QStringLiteral("x"));
        delete holder;
    }

    // The readouts and the dial show the newest sample from the display tick after its batch.
    void readouts_follow_the_newest_sample()
    {
        PtyPair pty;
        SerialPlotter w;
        QVERIFY(connect_to(w, pty));
        auto *rpm = child<QLineEdit>(w, "edt_rpm_value");
        auto *dial = child<PositionDial>(w, "dial");
        // Two samples in one batch. The checks before the tick show that taking in a batch does
        // not touch the readouts or the dial; after the tick they hold the second sample, with the
        // speed rounded to two decimals.
        deliver(w, one(100, 10.0, 1, 5.0) + one(200, 180.0, -3, -11.175870895385742));
        QCOMPARE(rpm->text(), QStringLiteral("00.00"));
        QCOMPARE(dial->angle(), 0.0);
        tick(w);
        QCOMPARE(rpm->text(), QStringLiteral("-11.18"));
        QCOMPARE(child<QLineEdit>(w, "edt_turns_val")->text(), QStringLiteral("-3"));
        // The raw position is the angle scaled so that 360 degrees is 1048576 counts: 180 / 360 *
        // 1048576 = 524288.
        QCOMPARE(child<QLineEdit>(w, "edt_raw_pos")->text(), QStringLiteral("524288"));
        QCOMPARE(child<QLineEdit>(w, "edt_abs_turns")->text(), QStringLiteral("-3"));
        QCOMPARE(dial->angle(), 180.0);
        // An empty batch writes the newest sample again; a tick without a batch writes nothing.
        rpm->setText(QStringLiteral("x"));
        // The x written above is a marker: it survives if the tick leaves the field alone and is
        // overwritten if the tick writes the readouts.
        tick(w);
        QCOMPARE(rpm->text(), QStringLiteral("x"));
        deliver(w, SampleBatch());
        tick(w);
        QCOMPARE(rpm->text(), QStringLiteral("-11.18"));
        // The newest sample wins over the ones before it in the same tick.
        deliver(w, one(300, 90.0, 7, 1.0));
        deliver(w, one(400, 270.0, 8, 2.0));
        tick(w);
        QCOMPARE(child<QLineEdit>(w, "edt_turns_val")->text(), QStringLiteral("8"));
        QCOMPARE(dial->angle(), 270.0);
    }

    // A tick with new samples repaints the readouts whose text changed, the dial's hand and the
    // plots' new columns, and nothing behind them: no group box, no window background. What the
    // screen then shows is the window's full drawing, which looks as it did when the readouts
    // and the dial were drawn over their parents' backgrounds.
    void a_tick_repaints_only_what_changed()
    {
        PtyPair pty;
        SerialPlotter w;
        QVERIFY(connect_to(w, pty));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const auto stream = [&w](int from, double rpm) {
            SampleBatch batch;
            for (int i = from; i < from + 200; ++i)
                batch += one(i * 5, std::fmod(i * 0.7, 360.0), 5, rpm + i % 50);
            deliver(w, batch);
            tick(w);
            // The plots' queued redraws, then the repaints: a few passes, however long each takes.
            for (int pass = 0; pass < 10; ++pass)
                QCoreApplication::processEvents();
        };
        stream(0, 100.0);
        PaintLog log;
        qApp->installEventFilter(&log);
        stream(200, 300.0); // a new speed and angle; the turns stay
        qApp->removeEventFilter(&log);

        const QStringList changed{"edt_rpm_value", "edt_raw_pos", "dial", "QCustomPlot"};
        for (auto it = log.area.cbegin(); it != log.area.cend(); ++it)
            QVERIFY2(changed.contains(it.key()), qPrintable(it.key()));
        for (const QString &name : changed)
            QVERIFY2(log.area.value(name) > 0, qPrintable(name));
        auto *dial = child<PositionDial>(w, "dial");
        QVERIFY(log.area.value("dial") < dial->width() * dial->height() / 3);
        const int plots =
            child<PlotWidget>(w, "p_rpm")->width() * child<PlotWidget>(w, "p_rpm")->height() +
            child<PlotWidget>(w, "p_raw")->width() * child<PlotWidget>(w, "p_raw")->height();
        QVERIFY(log.area.value("QCustomPlot") < plots / 4);

        const QImage shown = test_support::on_screen(w);
        const QImage drawn = w.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QVERIFY(!shown.isNull());
        QVERIFY(shown == drawn);
        // Drawn over their parents' backgrounds instead, they look the same.
        for (const char *name : {"edt_rpm_value", "edt_turns_val", "edt_raw_pos"})
            static_cast<ReadoutField *>(child<QLineEdit>(w, name))->set_backdrop(QColor());
        dial->set_backdrop(QColor());
        QVERIFY(w.grab().toImage().convertToFormat(QImage::Format_RGB32) == drawn);
    }

    // A page is 10 s wide, and the view moves on when a third sample past its end arrives. 10.001
    // s and 10.002 s leave the view at 0 to 10; 10.003 s turns it to 10 to 20. Both plots must
    // turn together.
    void flip_moves_both_plots()
    {
        PtyPair pty;
        SerialPlotter w;
        QVERIFY(connect_to(w, pty));
        auto *p_rpm = child<PlotWidget>(w, "p_rpm");
        auto *p_raw = child<PlotWidget>(w, "p_raw");
        deliver(w, one(5000, 1, 0, 1));
        tick(w);
        QCOMPARE(p_rpm->curve(0)->data_count(), 1);
        deliver(w, one(10001, 1, 0, 1) + one(10002, 1, 0, 1));
        QCOMPARE(p_rpm->x_range().lower, 0.0);
        deliver(w, one(10003, 1, 0, 1) + one(20000, 2, 0, 2));
        QCOMPARE(p_rpm->x_range().lower, 10.0);
        QCOMPARE(p_rpm->x_range().upper, 20.0);
        QCOMPARE(p_raw->x_range().lower, 10.0);
        tick(w);
        // The four are the three samples just past 10 s and the one at exactly 20 s, which still
        // counts as part of this page. The sample at 5 s belongs to the page left behind.
        QCOMPARE(p_rpm->curve(0)->data_count(), 4);
        QCOMPARE(p_raw->curve(0)->data_count(), 4);

        // Disconnected: a batch the closed reader still sends is taken in, but the tick leaves
        // the curves as they are.
        SerialQtReader *closed = reader_of(w);
        click(child<QPushButton>(w, "btn_disconnect"));
        QVERIFY(!shows_connected(w));
        emit closed->batchReady(one(15000, 1, 0, 1));
        deliver(w);
        tick(w);
        QCOMPARE(p_rpm->curve(0)->data_count(), 4);
    }

    void jump_leaves_the_view_until_the_flip()
    {
        PtyPair pty;
        SerialPlotter w;
        BoxCloser boxes;
        QVERIFY(connect_to(w, pty));
        auto *start_stop = child<QPushButton>(w, "btn_start_sampling");
        // The first click starts sampling. The same button is clicked again further down to stop
        // it.
        click(start_stop);
        auto *p_rpm = child<PlotWidget>(w, "p_rpm");
        deliver(w, one(30001, 0, 0, 0) + one(30002, 0, 0, 0) + one(30003, 0, 0, 0));
        deliver(w, one(30001, 0, 0, 0));
        // page 3 is current now after the flips through the jump
        QCOMPARE(w.pages().page_index(), qint64(3));
        QCOMPARE(p_rpm->x_range().lower, 30.0);
        deliver(w, one(65000, 0, 0, 0));
        // 65 s lies on page 6, yet the index becomes 5: a lone sample far ahead moves the current
        // page to the one just before its own. The view stays at 30 s, because it follows on a
        // flip or on Stop and not on the jump itself.
        QCOMPARE(w.pages().page_index(), qint64(5));
        QCOMPARE(p_rpm->x_range().lower, 30.0);
        click(start_stop); // Stop shows the current page
        // Page 5 times 10 s per page gives a view from 50 to 60 s.
        QCOMPARE(p_rpm->x_range().lower, 50.0);
        QCOMPARE(child<PlotWidget>(w, "p_raw")->x_range().upper, 60.0);
    }

    // Both rows share the same jump and differ in what brings the view back to the current page.
    void jump_keeps_the_curves_in_view_data()
    {
        QTest::addColumn<bool>("stop");
        QTest::addRow("until the flip") << false;
        QTest::addRow("until Stop snaps the view") << true;
    }

    // A jump that keeps pending samples of the new current page: the view stays on the old
    // page, so the tick must not hand the curves samples that all lie right of it.
    void jump_keeps_the_curves_in_view()
    {
        QFETCH(bool, stop);
        PtyPair pty;
        SerialPlotter w;
        BoxCloser boxes;
        QVERIFY(connect_to(w, pty));
        auto *start_stop = child<QPushButton>(w, "btn_start_sampling");
        click(start_stop);
        auto *p_rpm = child<PlotWidget>(w, "p_rpm");
        auto *p_raw = child<PlotWidget>(w, "p_raw");
        // Counts the curve's samples inside the visible time range, both edges included.
        // data_count() would not do here, since it also counts samples that lie outside the view
        // and so cannot be seen.
        const auto in_view = [](PlotWidget *plot) {
            const AxisRange x = plot->x_range();
            int n = 0;
            for (double key : plot->curve(0)->keys())
                n += key >= x.lower && key <= x.upper ? 1 : 0;
            return n;
        };
        deliver(w, one(4000, 10, 0, 1) + one(5000, 20, 0, 2) + one(6000, 30, 0, 3));
        tick(w);
        // The third sample past 10 s lies two pages ahead, so this is a jump and not a plain flip.
        // Page 1 becomes current with 10.5 s and 10.6 s on it, while the view stays at 0 to 10 s
        // and must go on showing the samples at 4, 5 and 6 s.
        deliver(w, one(10500, 0, 0, 0) + one(10600, 0, 0, 0) + one(25000, 0, 0, 0));
        QCOMPARE(w.pages().page_index(), qint64(1));
        QCOMPARE(p_rpm->x_range().lower, 0.0);
        tick(w);
        for (PlotWidget *plot : {p_rpm, p_raw})
            QCOMPARE(in_view(plot), 3);
        if (stop) {
            // Stop moves the view to page 1 at once, where the two kept samples, 10.5 s and 10.6
            // s, come into sight. The sample at 25 s is off to the right.
            click(start_stop);
            tick(w);
            QCOMPARE(p_rpm->x_range().lower, 10.0);
            for (PlotWidget *plot : {p_rpm, p_raw})
                QCOMPARE(in_view(plot), 2);
        } else {
            // Together with the 25 s sample already waiting, these make three past 20 s, so the
            // page flips to 20 to 30 s and all three are in view. The count would be 2 if the jump
            // had dropped the waiting sample.
            deliver(w, one(25100, 0, 0, 0) + one(25200, 0, 0, 0));
            tick(w);
            QCOMPARE(p_rpm->x_range().lower, 20.0);
            for (PlotWidget *plot : {p_rpm, p_raw})
                QCOMPARE(in_view(plot), 3);
        }
    }

    void clear_data_resets_everything_local()
    {
        PtyPair pty;
        SerialPlotter w;
        QVERIFY(connect_to(w, pty));
        auto *p_rpm = child<PlotWidget>(w, "p_rpm");
        auto *p_raw = child<PlotWidget>(w, "p_raw");
        // Three samples past 10 s turn the page, and the speed range is narrowed below, so that
        // page, time axis and RPM axis all differ from their defaults before the button is
        // clicked. Otherwise the checks would pass without any reset.
        deliver(w, one(10001, 90, 2, 100) + one(10002, 90, 2, 100) + one(10003, 90, 2, 100));
        tick(w);
        p_rpm->set_y_range(-300, 300);
        click(child<QPushButton>(w, "btn_reset_steps"));
        QCOMPARE(w.history().count(), 0);
        QCOMPARE(w.history().total(), qint64(0));
        // Clearing refills the speed buffer with NaN besides setting the count to zero, so its
        // first slot no longer holds the old 100 RPM.
        QVERIFY(std::isnan(w.history().rpm()[0]));
        QCOMPARE(w.pages().page_index(), qint64(0));
        QVERIFY(w.pages().current_x().isEmpty());
        QCOMPARE(p_rpm->curve(0)->data_count(), 0);
        QCOMPARE(p_raw->curve(0)->data_count(), 0);
        QCOMPARE(p_rpm->x_range().lower, 0.0);
        QCOMPARE(p_rpm->x_range().upper, 10.0);
        QCOMPARE(p_rpm->y_range().lower, -2000.0);
        QCOMPARE(p_rpm->y_range().upper, 2000.0);
        QCOMPARE(p_raw->y_range().lower, 0.0);
        QCOMPARE(p_raw->y_range().upper, 360.0);
        // The readouts and the dial are not part of the local data: they keep the last sample
        // after the clear.
        QCOMPARE(child<QLineEdit>(w, "edt_rpm_value")->text(), QStringLiteral("100.00"));
        QCOMPARE(child<PositionDial>(w, "dial")->angle(), 90.0);
        QCOMPARE(w.statusBar()->currentMessage(),
                 QString::fromUtf8("Local data cleared; view reset to 0–10 s."));
        // The status message is temporary. The macro runs the event loop and polls until the text
        // is gone, for at most 5 s.
        QTRY_COMPARE_WITH_TIMEOUT(w.statusBar()->currentMessage(), QString(), 5000);
    }

    // The half range is the larger distance of the two limits from zero, held between 50 and 2000.
    // For -40 to 70 that is 70, for -10 to 10 it is raised from 10 to 50, and for -5000 to 5000 it
    // is cut to 2000.
    void speed_range_stays_symmetric_data()
    {
        QTest::addColumn<double>("y0");
        QTest::addColumn<double>("y1");
        QTest::addColumn<double>("half");
        QTest::addRow("zoom into positive") << 100.0 << 600.0 << 600.0;
        QTest::addRow("asymmetric small") << -40.0 << 70.0 << 70.0;
        QTest::addRow("pan up") << -300.0 << 700.0 << 700.0;
        QTest::addRow("smallest span") << -10.0 << 10.0 << 50.0;
        QTest::addRow("out past the largest") << -5000.0 << 5000.0 << 2000.0;
    }
    void speed_range_stays_symmetric()
    {
        QFETCH(double, y0);
        QFETCH(double, y1);
        QFETCH(double, half);
        SerialPlotter w;
        auto *p_rpm = child<PlotWidget>(w, "p_rpm");
        int notices = 0;
        // Counts the range changes the window's rule causes while it corrects a range. A rule that
        // kept answering its own changes would show up as a growing count.
        connect(p_rpm, &PlotWidget::rangeChanged, &w, [&] { ++notices; });
        for (int round = 0; round < 2; ++round) { // the second finds the rule ready again
            notices = 0;
            p_rpm->set_y_range(y0, y1);
            QCOMPARE(p_rpm->y_range().lower, -half);
            QCOMPARE(p_rpm->y_range().upper, half);
            QVERIFY(notices <= 3); // the rule's own change re-enters once and stops there
        }
        // x changes leave a symmetric y range alone.
        p_rpm->set_x_range(10, 20);
        QCOMPARE(p_rpm->y_range().upper, half);
    }

    // Rows for the angle plot carry NaN as their half range, which tells the test to expect the
    // fixed 0 to 360 instead of a symmetric range.
    void plots_answer_the_mouse_as_set_up_data()
    {
        QTest::addColumn<QString>("plot");
        QTest::addColumn<bool>("zoomed_first"); // the speed plot wheeled in as far as it goes
        QTest::addColumn<QString>("gesture");
        QTest::addColumn<bool>("y_moves");
        // The speed plot's half range after the gesture, in RPM. A zoom about a point off zero
        // stops a little above 50: the smallest span is held around that point and the range
        // is then centred on zero again.
        QTest::addColumn<double>("half_low");
        QTest::addColumn<double>("half_high");
        QTest::addRow("speed, a notch in")
            << "p_rpm" << false << "wheel in" << true << 60.0 << 1999.0;
        QTest::addRow("speed, far in: stops near 50 RPM")
            << "p_rpm" << false << "wheel far in" << true << 50.0 << 60.0;
        QTest::addRow("speed, far out: stops at 2000 RPM")
            << "p_rpm" << true << "wheel far out" << true << 2000.0 << 2000.0;
        QTest::addRow("speed, dragged across: time stays")
            << "p_rpm" << true << "drag across" << false << 50.0 << 60.0;
        // A drag shifts both limits, and the rule then takes the larger one for both sides.
        // Dragging a zoomed-in plot therefore widens its range instead of leaving it off centre,
        // which is why the result lies above 60.
        QTest::addRow("speed, dragged down: RPM moves")
            << "p_rpm" << true << "drag down" << true << 60.0 << 1999.0;
        // At full range a shift pushes one limit past 2000, and the rule cuts it back to 2000 on
        // both sides, so the range ends where it began.
        QTest::addRow("speed, dragged at full range")
            << "p_rpm" << false << "drag diagonally" << false << 2000.0 << 2000.0;
        for (const char *gesture :
             {"wheel far in", "wheel far out", "drag across", "drag diagonally"})
            QTest::addRow("angle, %s", gesture)
                << "p_raw" << false << gesture << false << qQNaN() << qQNaN();
    }

    // The window's own plots under the operator's mouse: the speed plot zooms and pans its RPM
    // axis only, within 50 to 2000 RPM each side of zero; the angle plot does not move at all;
    // no gesture moves time off the page.
    void plots_answer_the_mouse_as_set_up()
    {
        QFETCH(QString, plot);
        QFETCH(bool, zoomed_first);
        QFETCH(QString, gesture);
        QFETCH(bool, y_moves);
        QFETCH(double, half_low);
        QFETCH(double, half_high);
        using namespace plot_gestures;
        // No connection is needed, as the gestures act on the plots alone. The window must be on
        // screen, though, because the mouse position below is worked out from the plot's laid-out
        // size.
        SerialPlotter w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto *p = child<PlotWidget>(w, qPrintable(plot));
        // Off the middle, so a zoom there is not one about zero.
        const QPointF at(p->width() * 0.6, p->height() * 0.35);
        // A notch at a time, as a wheel turns: each one meets the window's range rule.
        const auto wheel = [&](int notches) {
            for (int i = 0; i < std::abs(notches); ++i)
                send_wheel(*p, at, notches > 0 ? NOTCH : -NOTCH);
        };
        // Moves in two steps, halfway and then the full distance, before releasing at the end
        // point.
        const auto drag = [&](QPointF by) {
            send_drag(*p, at, {at + by / 2, at + by});
            release_drag(*p, at + by);
        };
        if (zoomed_first) {
            wheel(100);
            QVERIFY(p->y_range().upper <= 60.0);
        }
        // Taken after the preparatory zoom, so that y_moves judges the gesture alone.
        const AxisRange before = p->y_range();

        if (gesture == QLatin1String("wheel in"))
            wheel(1);
        else if (gesture == QLatin1String("wheel far in"))
            wheel(100);
        else if (gesture == QLatin1String("wheel far out"))
            wheel(-100);
        else if (gesture == QLatin1String("drag across"))
            drag(QPointF(150.0, 0.0));
        else if (gesture == QLatin1String("drag down"))
            drag(QPointF(0.0, 60.0));
        else if (gesture == QLatin1String("drag diagonally"))
            drag(QPointF(120.0, 60.0));

        QCOMPARE(p->x_range().lower, 0.0);
        QCOMPARE(p->x_range().upper, 10.0);
        const AxisRange y = p->y_range();
        const QByteArray shown = QByteArray::number(y.lower) + ", " + QByteArray::number(y.upper);
        QVERIFY2((y.lower != before.lower || y.upper != before.upper) == y_moves, shown);
        if (std::isnan(half_low)) {
            QCOMPARE(y.lower, 0.0);
            QCOMPARE(y.upper, 360.0);
        } else {
            // Exact comparison is intended: the rule sets both limits from the same number, so
            // they differ in sign only.
            QVERIFY2(y.lower == -y.upper, shown);
            QVERIFY2(y.upper >= half_low && y.upper <= half_high, shown);
        }
    }

    void calibration_notices_drive_the_monitor()
    {
        PtyPair pty;
        SerialPlotter w;
        QVERIFY(connect_to(w, pty));
        auto *prog = child<QProgressBar>(w, "_calib_prog");
        auto *label = child<QLabel>(w, "_calib_label");
        // A failing QVERIFY2 returns from the lambda alone. The test is still marked as failed,
        // but the lines after the call go on running.
        const auto controls_enabled = [&w](bool enabled) {
            for (const char *name : kDeviceControls)
                QVERIFY2(child<QWidget>(w, name)->isEnabled() == enabled, name);
        };
        emit reader_of(w)->calibProgress(4);
        deliver(w);
        QCOMPARE(prog->value(), 4);
        QCOMPARE(label->text(), QString::fromUtf8("CAL: Calibration not started (1–9 cmds)"));
        controls_enabled(false);
        emit reader_of(w)->calibProgress(10);
        deliver(w);
        QCOMPARE(prog->text(), QStringLiteral("10 / 10"));
        QCOMPARE(label->text(), QStringLiteral("CAL: Starting Calibration (10th cmd)"));
        QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Calibration status: Starting Calibration (10th cmd)"));
        // A result code the window does not know is shown in hex on the neutral grey style and
        // does not end the calibration. Code 5 below does end it, which turns the label green and
        // enables the controls again.
        emit reader_of(w)->calibResult(7, 0);
        deliver(w);
        QCOMPARE(label->text(), QStringLiteral("CAL: Unknown (0x07)"));
        QCOMPARE(label->styleSheet(),
                 QStringLiteral("padding:2px 6px; border-radius:6px;background:#eee; color:#333;"));
        controls_enabled(false); // still calibrating
        emit reader_of(w)->calibResult(5, 0);
        deliver(w);
        QCOMPARE(label->text(), QStringLiteral("CAL: Completed"));
        QCOMPARE(
            label->styleSheet(),
            QStringLiteral("padding:2px 6px; border-radius:6px;background:#2e7d32; color:white;"));
        QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Calibration completed successfully."));
        controls_enabled(true);
    }

    // One press of Read accepts one answer. A value that arrives before any request changes
    // neither the field nor the status bar, and a second value after the accepted one is dropped
    // as well.
    void unasked_register_value_is_ignored()
    {
        PtyPair pty;
        SerialPlotter w;
        QVERIFY(connect_to(w, pty));
        auto *read = child<QLineEdit>(w, "edt_reg_read");
        const QString before = w.statusBar()->currentMessage();
        emit reader_of(w)->regReadValue(0x00AB);
        deliver(w);
        QCOMPARE(read->text(), QStringLiteral("0000"));
        QCOMPARE(w.statusBar()->currentMessage(), before);
        child<QLineEdit>(w, "edt_reg_addr")->setText(QStringLiteral("1A"));
        click(child<QPushButton>(w, "btn_read_reg"));
        // Both values are queued before either is delivered, so they reach the window back to back
        // in this order. The first is shown padded to four hex digits; the second must not replace
        // it.
        emit reader_of(w)->regReadValue(0x00AB);
        emit reader_of(w)->regReadValue(0x1234);
        deliver(w);
        QCOMPARE(read->text(), QStringLiteral("00AB"));
        QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Register read value = 0x00AB"));
    }

    // The port closed under the window before the news of it came: a command warns.
    void guard_warns_when_not_connected()
    {
        PtyPair pty;
        SerialPlotter w;
        QVERIFY(connect_to(w, pty));
        SerialQtReader *const r = reader_of(w);
        // On the port's own thread, where it lives.
        QMetaObject::invokeMethod(r->ser, [r] { r->ser->close(); }, Qt::BlockingQueuedConnection);
        QString seen;
        QTimer::singleShot(200, [&] {
            if (auto *box = qobject_cast<QWidget *>(QApplication::activeModalWidget())) {
                seen = box->windowTitle() + QLatin1Char('|') +
                       box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))->text();
                box->close();
            }
        });
        click(child<QPushButton>(w, "btn_reset_errors"));
        QCOMPARE(seen, QStringLiteral("Warning|Not connected.\n\nChoose a port and press Connect."));
        QCOMPARE(pty.read_available(100), QByteArray());
    }
};

// Written out instead of using QTEST_MAIN because the platform has to be chosen before
// QApplication is constructed, which is when Qt loads its platform plugin. The value returned by
// qExec is nonzero if a test failed and becomes the exit code.
int main(int argc, char **argv)
{
    test_support::use_offscreen_platform();
    QApplication app(argc, argv);
    TestMainWindow t;
    return QTest::qExec(&t, argc, argv);
}
#include "tst_main_window.moc"
