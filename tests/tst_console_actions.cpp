// What the operator sees and what goes on the line for each console action, with the test
// playing the device on a real pseudo-terminal: the command buttons, Disconnect from every
// mode, Refresh with several ports, and calibration outcomes as the device reports them.

#include "console/serial_plotter.h"
#include "pty_pair.h"
#include "test_support.h"
#include "tst_reliability_support.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace reliability;

// Drives the real main window through its buttons and checks the bytes on the line, the message
// boxes, the status texts and which controls are enabled. connect_window() makes a
// pseudo-terminal, offers its path to the window as a port and connects; from then on a test plays
// the device by writing to the pty and reading what the window sent. Boxes and status texts are
// collected in one shared list, so their order can be compared. Tests clear that list and drain
// the line before the step they judge. cleanup() takes the window and the pty down after each
// table row. Mode is a table column and so needs to be a metatype.
Q_DECLARE_METATYPE(reliability::Mode)

namespace {

// The look of the calibration label outside a calibration is the base plus grey colours.
// calibration_outcomes puts the base together with the colours of its row, so both strings have to
// match the window's style sheets to the letter.
constexpr char CAL_BASE_STYLE[] = "padding:2px 6px; border-radius:6px;";
constexpr char CAL_IDLE_STYLE[] = "padding:2px 6px; border-radius:6px; background:#eee; color:#333;";
// TARNEL_EXTRA_PORTS is a path list; these tests run where pseudo-terminals exist.
constexpr char PATH_LIST_SEPARATOR[] = ":";

// One progress report as the device prints it, with its line ending. progress_line(4) gives "Self
// calibration #4 cmd 0xA2 sent", and the number is what the progress bar should show.
QByteArray progress_line(int n)
{
    return "Self calibration #" + QByteArray::number(n) + " cmd 0xA2 sent\r\n";
}

// The code is written in upper-case hexadecimal without padding: 5 becomes 0x5 and 0x1A3 stays
// 0x1A3. Upper-casing applies to the digits alone, so the x of the prefix stays small.
QByteArray result_line(int code)
{
    return "Self Cal RESULT = CMD 0xA2, Status 0x00, CAL Status 0x" +
           QByteArray::number(code, 16).toUpper() + "\r\n";
}

} // namespace

// QtTest calls the private slots. The members above them hold the setup of the running test, which
// is built by the test itself and not by an init slot, because the refresh test needs a window
// without a pty.
class TestConsoleActions : public QObject
{
    Q_OBJECT

private:
    // Declared before the window so that, even without cleanup(), the window is destroyed first
    // and its port is not left without a far end.
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<SerialPlotter> w;
    std::unique_ptr<BoxCloser> boxes;
    QStringList events; // "box: {title}|{text}" and "status: {text}", as they happened

    void open_window()
    {
        // Recording starts after the window is built and shown, so messages from its construction
        // are not in the list. The window is the context of the connection, which ends with it.
        w = std::make_unique<SerialPlotter>();
        w->show();
        boxes = std::make_unique<BoxCloser>();
        boxes->on_seen = [this](const QString &box) { events << QStringLiteral("box: ") + box; };
        connect(w->statusBar(), &QStatusBar::messageChanged, w.get(), [this](const QString &m) {
            // QStatusBar also reports an empty text when a message is cleared or times out. Those
            // are left out, so the expected lists contain just what the operator can read.
            if (!m.isEmpty())
                events << QStringLiteral("status: ") + m;
        });
    }

    // A window connected to a fresh pseudo-terminal, the reader's own report shown. The device
    // ends the line it was in the middle of when the port opened, so that what the test writes
    // next is whole lines.
    bool connect_window()
    {
        pty = std::make_unique<PtyPair>();
        if (!pty->ok())
            return false;
        // Set before the window is made, so that the path is there when the window first fills its
        // list of ports.
        qputenv("TARNEL_EXTRA_PORTS", pty->slave_path().toLocal8Bit());
        open_window();
        // The item is looked up by its data, which holds the device path, and not by the text
        // shown. findData gives -1 when the port is not listed, and the test then fails at its own
        // check.
        const int idx = child<QComboBox>(*w, "cmb_ports")->findData(pty->slave_path());
        if (idx < 0)
            return false;
        child<QComboBox>(*w, "cmb_ports")->setCurrentIndex(idx);
        click(child<QPushButton>(*w, "btn_connect"));
        // The window counts as connected as soon as the click returns. The blank line and the wait
        // come after that, in this order: once the status bar shows the report, the reader is
        // running and later writes start on a fresh line.
        return shows_connected(*w) && pty->write("\r\n") && QTest::qWaitFor([this] {
                   return w->statusBar()->currentMessage().startsWith(QStringLiteral("Connected: "));
               });
    }

    // Sends a press and a release to the button, so a disabled button stays without effect, as it
    // does for the operator.
    void click(QPushButton *b) { QTest::mouseClick(b, Qt::LeftButton); }
    // For the tables, which carry the object name of the button because the window does not exist
    // yet when their rows are made.
    void click(const QString &name) { click(w->findChild<QPushButton *>(name)); }

    // Everything the console puts on the line until it has written "T\r\n".
    QByteArray sent_until_stop()
    {
        QByteArray got;
        // Waiting runs the event loop, so the window and its reader keep working while the bytes
        // are gathered. The condition looks at the end of what has come, so a stop split over two
        // reads is still recognised.
        const bool stopped = QTest::qWaitFor(
            [&] {
                got += pty->read_available(0);
                return got.endsWith("T\r\n");
            },
            5000);
        // On a timeout the text that came is returned with a suffix that no expected value has.
        // The comparison in the test then fails and prints what was really sent.
        return stopped ? got : got + "<no stop>";
    }

    // A failed check returns from this function alone. The test is then marked as failed but runs
    // on after the call, so the steps that follow must not rely on it having passed.
    void check_disconnected_look()
    {
        QVERIFY(!shows_connected(*w));
        QCOMPARE(child<QLabel>(*w, "lbl_status")->text(), QStringLiteral("Disconnected"));
        QCOMPARE(child<QLabel>(*w, "lbl_status")->styleSheet(),
                 QStringLiteral("color:#aa0000; font-weight:800;"));
        QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("Disconnected"));
        QVERIFY(child<QPushButton>(*w, "btn_connect")->isEnabled());
        QVERIFY(!child<QPushButton>(*w, "btn_disconnect")->isEnabled());
        // The tests take an empty list from controls_off_table as a match with the mode. A full
        // comparison of lists makes the failure message show the entries that differ.
        QCOMPARE(controls_off_table(*w, Mode::Disconnected), QStringList());
        QCOMPARE(child<QPushButton>(*w, "btn_start_sampling")->text(),
                 QStringLiteral("START SAMPLING"));
        QCOMPARE(child<QProgressBar>(*w, "_calib_prog")->value(), 0);
        QCOMPARE(child<QProgressBar>(*w, "_calib_prog")->text(), QStringLiteral("0 / 10"));
        QCOMPARE(child<QLabel>(*w, "_calib_label")->text(), QString::fromUtf8("CAL: —"));
        QCOMPARE(child<QLabel>(*w, "_calib_label")->styleSheet(),
                 QString::fromLatin1(CAL_IDLE_STYLE));
    }

private slots:
    // Runs once before the first test, so the plot defaults are in place before any window of this
    // test is built.
    void initTestCase() { set_plot_defaults(Qt::white, Qt::black, false); }

    void cleanup()
    {
        // Called after every test and every table row, failed ones included. The order matters:
        // the window goes while its pty still exists, and the events are emptied last, so that
        // nothing recorded while the window was going down reaches the next row.
        boxes.reset();
        w.reset();
        pty.reset();
        events.clear();
    }

    void command_buttons_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("sampling_before");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QStringList>("seen"); // boxes and status texts, in order
        QTest::addColumn<bool>("status_times_out");
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<QString>("start_stop");

        // Z goes out, then the box and then the status text appear. The status comes second in the
        // list because it is set after the box was seen.
        QTest::addRow("reset position")
            << "btn_reset_position" << false << QByteArray("Z\r\n")
            << QStringList{"box: Command Sent|RESET POSITION sent.",
                           "status: Position / multiturn set to 0."}
            << true << Mode::Idle << "START SAMPLING";
        QTest::addRow("reset errors")
            << "btn_reset_errors" << false << QByteArray("X\r\n")
            << QStringList{"box: Command Sent|RESET ERRORS sent.",
                           "status: Device errors reset command sent."}
            << true << Mode::Idle << "START SAMPLING";
        // The button is a switch: one press gives S, the sampling mode and the text STOP SAMPLING.
        // There is no status text, so nothing has to time out.
        QTest::addRow("start sampling")
            << "btn_start_sampling" << false << QByteArray("S\r\n")
            << QStringList{"box: Command Sent|START SAMPLING sent."} << false << Mode::Sampling
            << "STOP SAMPLING";
        QTest::addRow("stop sampling")
            << "btn_start_sampling" << true << QByteArray("T\r\n")
            << QStringList{"box: Command Sent|STOP SAMPLING sent."} << false << Mode::Idle
            << "START SAMPLING";
        // C is sent without a box. The label's first state is announced before the notice that the
        // command is out, and the start button keeps its text, since calibrating does not start
        // sampling.
        QTest::addRow("send calibration")
            << "btn_send_cfg" << false << QByteArray("C\r\n")
            << QStringList{QString::fromUtf8("status: Calibration status: Calibration not started (1–9 cmds)"),
                           QString::fromUtf8("status: Calibration command sent (C). Awaiting device response…")}
            << false << Mode::Calibrating << "START SAMPLING";
        // Expects no bytes at all: clearing concerns the local data, and the device is not told.
        QTest::addRow("clear data is local")
            << "btn_reset_steps" << false << QByteArray()
            << QStringList{QString::fromUtf8("status: Local data cleared; view reset to 0–10 s.")}
            << true << Mode::Idle << "START SAMPLING";
    }

    // Each button: the bytes on the line, the box and the status text in the order the
    // operator meets them, and what the controls allow afterwards.
    void command_buttons()
    {
        QFETCH(QString, button);
        QFETCH(bool, sampling_before);
        QFETCH(QByteArray, sent);
        QFETCH(QStringList, seen);
        QFETCH(bool, status_times_out);
        QFETCH(Mode, mode);
        QFETCH(QString, start_stop);
        QVERIFY(connect_window());
        if (sampling_before)
            click(child<QPushButton>(*w, "btn_start_sampling"));
        // Reading here also empties the line, so the S of the setup is not counted as output of
        // the button under test.
        QCOMPARE(sent_before_marker(*w, *pty), sampling_before ? QByteArray("S\r\n") : QByteArray());

        events.clear();
        click(button);
        // Compared right after the click without waiting, so the box and the status texts have to
        // come while the click is handled, not later from the event loop.
        QCOMPARE(events, seen);
        QCOMPARE(sent_before_marker(*w, *pty), sent);
        QCOMPARE(controls_off_table(*w, mode), QStringList());
        QCOMPARE(child<QPushButton>(*w, "btn_start_sampling")->text(), start_stop);
        // Messages marked in the table are temporary and must be gone within ten seconds. The
        // others are not checked for how long they stay.
        if (status_times_out)
            QTRY_VERIFY_WITH_TIMEOUT(w->statusBar()->currentMessage().isEmpty(), 10000);
    }

    void guard_when_the_port_is_gone_data()
    {
        QTest::addColumn<QString>("button");
        // The six buttons that talk to the device. Clearing the data is not among them, as
        // command_buttons shows that it sends nothing.
        for (const char *b : {"btn_reset_position", "btn_reset_errors", "btn_start_sampling",
                              "btn_send_cfg", "btn_write_reg", "btn_read_reg"})
            QTest::addRow("%s", b) << QString::fromLatin1(b);
    }

    // The port closed under a window that still counts as connected (a lost device, before
    // its news is handled): every device command warns and sends nothing, and nothing changes.
    void guard_when_the_port_is_gone()
    {
        QFETCH(QString, button);
        QVERIFY(connect_window());
        // The register buttons read these fields. They are filled in so that the warning about the
        // connection is what stops the command, and not missing input.
        child<QLineEdit>(*w, "edt_reg_addr")->setText(QStringLiteral("1A"));
        child<QLineEdit>(*w, "edt_reg_write")->setText(QStringLiteral("00AB"));
        // Empties the line of whatever the setup sent, so that the later check for no bytes at all
        // is about the button alone.
        sent_before_marker(*w, *pty);
        SerialQtReader *const r = reader_of(*w);
        // On the port's own thread, where it lives.
        QMetaObject::invokeMethod(r->ser, [r] { r->ser->close(); }, Qt::BlockingQueuedConnection);
        // Cleared after the port is closed and right before the click, so the list holds what the
        // button caused and nothing from the closing.
        events.clear();
        click(button);
        // A single entry: the warning box comes and no status text follows it, so the window does
        // not claim that a command was sent.
        QCOMPARE(events, QStringList{"box: Warning|Not connected.\n\nChoose a port and press Connect."});
        QCOMPARE(pty->read_available(100), QByteArray());
        QVERIFY(shows_connected(*w));
        QCOMPARE(child<QPushButton>(*w, "btn_start_sampling")->text(),
                 QStringLiteral("START SAMPLING"));
        QCOMPARE(child<QLabel>(*w, "_calib_label")->text(), QString::fromUtf8("CAL: —"));
        QCOMPARE(controls_off_table(*w, Mode::Idle), QStringList()); // not calibrating either
        // No read was asked: a reply coming in now is not taken as a value.
        bool reopened = false;
        QMetaObject::invokeMethod(
            r->ser, [r, &reopened] { reopened = r->ser->open(QIODevice::ReadWrite); },
            Qt::BlockingQueuedConnection);
        // Without an open port the bytes below would not be read, and the check that no value
        // appears would pass for the wrong reason.
        QVERIFY(reopened);
        const qint64 samples = w->history().total();
        QVERIFY(
            pty->write("\r\n0x52 0x00 0x1A 0xCD 0xAB 0x00\r\n130 00 00 04 03 00 00 40 1F 00\r\n"));
        // The sample written behind the register reply serves as a marker. The lines are handled
        // in order, so once the history has grown by one, the reply has been dealt with, and the
        // field can be checked without a fixed delay.
        QTRY_COMPARE(w->history().total(), samples + 1);
        QCOMPARE(child<QLineEdit>(*w, "edt_reg_read")->text(), QStringLiteral("0000"));
    }

    void disconnect_from_every_mode_data()
    {
        QTest::addColumn<QString>("mode");
        // The names are more than labels: the test looks into them to decide which steps to take.
        // "calibrating while sampling" matches both the sampling and the calibrating setup, so a
        // renamed row may silently lose part of its preparation.
        for (const char *mode : {"idle", "sampling", "calibrating with progress only",
                                 "calibrating while sampling", "after a result",
                                 "register read pending"})
            QTest::addRow("%s", mode) << QString::fromLatin1(mode);
    }

    // Disconnect is the way out of every mode: the idle look returns at once, the device
    // is told to stop, and the next connection starts idle with nothing left over.
    void disconnect_from_every_mode()
    {
        QFETCH(QString, mode);
        QVERIFY(connect_window());
        if (mode.contains(QLatin1String("sampling")))
            click(child<QPushButton>(*w, "btn_start_sampling"));
        if (mode.startsWith(QLatin1String("calibrating"))) {
            // Progress from the device is enough to put the window into calibration, without Send
            // having been pressed. Waiting for the bar to show 4 makes sure the mode is reached
            // before Disconnect.
            QVERIFY(pty->write(progress_line(4)));
            QTRY_COMPARE(child<QProgressBar>(*w, "_calib_prog")->value(), 4);
        }
        if (mode == QLatin1String("after a result")) {
            // The result ends the calibration but leaves its label and the full bar on show, which
            // Disconnect then has to reset.
            QVERIFY(pty->write(progress_line(10) + result_line(5)));
            QTRY_COMPARE(child<QLabel>(*w, "_calib_label")->text(),
                         QStringLiteral("CAL: Completed"));
        }
        if (mode == QLatin1String("register read pending")) {
            child<QLineEdit>(*w, "edt_reg_addr")->setText(QStringLiteral("1A"));
            click(child<QPushButton>(*w, "btn_read_reg"));
            // The status text proves that a read is outstanding. It is never answered before
            // Disconnect, so the window has a pending request to forget.
            QCOMPARE(w->statusBar()->currentMessage(),
                     QStringLiteral("Read Reg: addr=0x1A (waiting response)"));
        }
        // Takes S or the register request of the setup off the line, so that the stop is the first
        // thing seen after Disconnect.
        sent_before_marker(*w, *pty);

        click(child<QPushButton>(*w, "btn_disconnect"));
        // T is expected from every mode, also from idle where no sampling was started, and nothing
        // else may come before it.
        QCOMPARE(sent_until_stop(), QByteArray("T\r\n"));
        check_disconnected_look();
        // The look has to be right before the old reader is deleted. Running the pending deletions
        // then shows that the window keeps no reader as a child once the connection is over.
        run_deferred_deletes();
        QVERIFY(w->findChildren<SerialQtReader *>().isEmpty());
        QTest::qWait(50); // the closed reader's queued notifications
        // Checked a second time because a notification of the closed reader that was still queued
        // could repaint the status or the calibration label after the first check.
        check_disconnected_look();

        events.clear();
        // The port is still selected in the list, so pressing Connect is enough. The same pty
        // serves both connections.
        click(child<QPushButton>(*w, "btn_connect"));
        QVERIFY(shows_connected(*w));
        QCOMPARE(controls_off_table(*w, Mode::Idle), QStringList());
        QCOMPARE(child<QPushButton>(*w, "btn_start_sampling")->text(),
                 QStringLiteral("START SAMPLING"));
        // A late reply to the read asked before Disconnect is not taken as a value.
        const qint64 samples = w->history().total();
        QVERIFY(pty->write("\r\n" // the end of the line the port opened in
                           "0x52 0x00 0x1A 0xCD 0xAB 0x00\r\n130 00 00 04 03 00 00 40 1F 00\r\n"));
        // The sample stands behind the late reply, so its arrival in the history shows that the
        // reply was read and ignored, not that it is still on its way.
        QTRY_COMPARE(w->history().total(), samples + 1);
        QCOMPARE(child<QLineEdit>(*w, "edt_reg_read")->text(), QStringLiteral("0000"));
        QVERIFY2(!events.join(QLatin1Char('\n')).contains(QStringLiteral("Register read value")),
                 qPrintable(events.join(QLatin1Char('\n'))));
        // The first press of Start/Stop starts.
        click(child<QPushButton>(*w, "btn_start_sampling"));
        // A window that still believed it was sampling would send T on this press.
        QCOMPARE(sent_before_marker(*w, *pty), QByteArray("S\r\n"));
        QCOMPARE(controls_off_table(*w, Mode::Sampling), QStringList());
    }

    // Start begins on a cleared first page with a new time base; Stop shows the page that
    // is current, also right after samples jumped over empty pages.
    void start_and_stop_set_the_page()
    {
        QVERIFY(connect_window());
        const QByteArray tail = " 00 00 04 03 00 00 40 1F 00\r\n";
        // The first sample is the zero of the time base: 20000 - 5000 ms puts the second at 15 s,
        // on the page from 10 to 20 s. The bytes behind the timestamps are the same in all four,
        // since just the times matter here.
        QVERIFY(pty->write("5000" + tail + "20000" + tail + "20001" + tail + "20002" + tail));
        QTRY_COMPARE(child<PlotWidget>(*w, "p_rpm")->x_range().lower, 10.0);
        // A range that differs from the default, so that the check after Start shows the vertical
        // range being put back and not merely left alone.
        child<PlotWidget>(*w, "p_rpm")->set_y_range(-300.0, 300.0);
        // Three of the four samples lie on this page, at 15.000, 15.001 and 15.002 s. The one at 0
        // s belongs to the page before.
        QTRY_COMPARE(child<PlotWidget>(*w, "p_rpm")->curve(0)->data_count(), 3);

        click(child<QPushButton>(*w, "btn_start_sampling"));
        QCOMPARE(sent_before_marker(*w, *pty), QByteArray("S\r\n"));
        // Both plots share the time axis, so each has to be back on the first page. Their curves
        // must be empty as well, though no new sample has arrived yet.
        for (PlotWidget *plot : {child<PlotWidget>(*w, "p_rpm"), child<PlotWidget>(*w, "p_raw")}) {
            QCOMPARE(plot->x_range().lower, 0.0);
            QCOMPARE(plot->x_range().upper, 10.0);
        }
        QCOMPARE(child<PlotWidget>(*w, "p_rpm")->y_range().upper, 2000.0);
        QCOMPARE(child<PlotWidget>(*w, "p_rpm")->curve(0)->data_count(), 0);
        QCOMPARE(child<PlotWidget>(*w, "p_raw")->curve(0)->data_count(), 0);
        // The first sample after Start is time zero, on page 0.
        QVERIFY(pty->write("90000" + tail + "125000" + tail));
        // Four samples from before Start and two after it: Start empties the curves but keeps the
        // stored history, which is why the count does not begin again.
        QTRY_COMPARE(w->history().count(), 6);
        // newest() is the place of the sample stamped 125000, so the one before it is the first
        // after Start. Its time is 0.0 although its own stamp is 90000, which shows the new time
        // base.
        QCOMPARE(w->history().x()[size_t(w->history().newest()) - 1], 0.0);
        QTRY_COMPARE(child<PlotWidget>(*w, "p_rpm")->curve(0)->data_count(),
                     0); // 35 s jumped past page 0: nothing to draw
        // The jump left the view on 0-10 s; Stop snaps it to the current page.
        QCOMPARE(child<PlotWidget>(*w, "p_rpm")->x_range().lower, 0.0);
        click(child<QPushButton>(*w, "btn_start_sampling"));
        QCOMPARE(sent_before_marker(*w, *pty), QByteArray("T\r\n"));
        for (PlotWidget *plot : {child<PlotWidget>(*w, "p_rpm"), child<PlotWidget>(*w, "p_raw")}) {
            QCOMPARE(plot->x_range().lower, 20.0);
            QCOMPARE(plot->x_range().upper, 30.0);
        }
    }

    void refresh_keeps_the_chosen_port_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<bool>("kept"); // else the first item is selected
        // Named ports are listed while their paths exist: these are made by the test.
        const QString a = QStringLiteral("tarnel-test-a");
        const QString b = QStringLiteral("tarnel-test-b");
        const QString c = QStringLiteral("tarnel-test-c");
        // The other rows use the same three names, so what changes between before and after is
        // whether the chosen one is still offered and where it stands.
        QTest::addRow("still listed, in another order") << QStringList{a, b, c} << b
                                                        << QStringList{c, b, a} << true;
        QTest::addRow("a new port comes") << QStringList{a, b} << b << QStringList{a, b, c} << true;
        QTest::addRow("the last one chosen") << QStringList{a, b, c} << c << QStringList{a, b, c}
                                             << true;
        QTest::addRow("the chosen one is gone") << QStringList{a, b, c} << b << QStringList{a, c}
                                                << false;
        QTest::addRow("only a new one left") << QStringList{a, b} << a << QStringList{c} << false;
    }

    // An operator with several adapters keeps the one chosen across a Refresh.
    void refresh_keeps_the_chosen_port()
    {
        QFETCH(QStringList, before);
        QFETCH(QString, chosen);
        QFETCH(QStringList, after);
        QFETCH(bool, kept);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Goes over both lists through pointers, so the short names are replaced in place by full
        // paths, and a file is made for each. The files of both lists exist during the whole test,
        // so a port disappears by leaving the variable and not by its file being deleted.
        for (QStringList *names : {&before, &after}) {
            for (QString &name : *names) {
                name = dir.filePath(name);
                QFile file(name);
                QVERIFY(file.open(QIODevice::WriteOnly));
            }
        }
        // The chosen name gets the same directory in front, as it is compared with the paths that
        // the list holds.
        chosen = dir.filePath(chosen);
        qputenv("TARNEL_EXTRA_PORTS", before.join(QLatin1String(PATH_LIST_SEPARATOR)).toLocal8Bit());
        open_window();
        const int idx = child<QComboBox>(*w, "cmb_ports")->findData(chosen);
        QVERIFY(idx >= 0);
        child<QComboBox>(*w, "cmb_ports")->setCurrentIndex(idx);

        // Changed while the window is open. The new list takes effect through the Refresh button,
        // which is what the test is about.
        qputenv("TARNEL_EXTRA_PORTS", after.join(QLatin1String(PATH_LIST_SEPARATOR)).toLocal8Bit());
        events.clear();
        click(child<QPushButton>(*w, "btn_refresh"));
        // Each port is looked up by its path and the number of items is not compared, so other
        // ports in the list do not disturb the test.
        for (const QString &port : after)
            QVERIFY2(child<QComboBox>(*w, "cmb_ports")->findData(port) >= 0, qPrintable(port));
        if (kept) {
            // The chosen port is recognised by its path, not by its position, which may shift when
            // the list is filled again.
            QCOMPARE(child<QComboBox>(*w, "cmb_ports")->currentData().toString(), chosen);
            QCOMPARE(child<QComboBox>(*w, "cmb_ports")->currentText(), chosen);
        } else {
            // With the chosen port gone from the list, the selection falls back to the first item
            // instead of staying empty.
            QCOMPARE(child<QComboBox>(*w, "cmb_ports")->findData(chosen), -1);
            QCOMPARE(child<QComboBox>(*w, "cmb_ports")->currentIndex(), 0);
        }
        QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("Ports list refreshed"));
        QVERIFY(!shows_connected(*w));
    }

    void calibration_outcomes_data()
    {
        QTest::addColumn<QString>("before"); // "send", "sampling" or nothing
        QTest::addColumn<QByteArray>("device");
        QTest::addColumn<int>("bar");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("style"); // behind the base style
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<QString>("status");

        const QString red = QStringLiteral("background:#d32f2f; color:white;");
        const QString orange = QStringLiteral("background:#f57c00; color:white;");
        const QString grey_blue = QStringLiteral("background:#607d8b; color:white;");
        const QString blue = QStringLiteral("background:#1976d2; color:white;");
        const QString dark_grey = QStringLiteral("background:#616161; color:white;");
        const QString green = QStringLiteral("background:#2e7d32; color:white;");
        const QString plain = QStringLiteral("background:#eee; color:#333;");
        const QString timed_out = QStringLiteral("Time out (No rotor movement detected)");
        const QString not_started = QString::fromUtf8("Calibration not started (1–9 cmds)");
        const QString starting = QStringLiteral("Starting Calibration (10th cmd)");

        // A result fills the bar to 10 whatever the progress was, and a failure returns the window
        // to idle, so the operator can try again at once.
        QTest::addRow("failed right after the command")
            << "send" << result_line(0) << 10 << "CAL: Failed" << red << Mode::Idle
            << "Calibration status: Failed";
        // The one result whose status text is a sentence of its own instead of the label's text
        // behind "Calibration status: ".
        QTest::addRow("completed right after the command")
            << "send" << result_line(5) << 10 << "CAL: Completed" << green << Mode::Idle
            << "Calibration completed successfully.";
        QTest::addRow("time out after progress 4")
            << "send" << progress_line(4) + result_line(1) << 10 << "CAL: " + timed_out << orange
            << Mode::Idle << "Calibration status: " + timed_out;
        QTest::addRow("invalid after progress 10")
            << "send" << progress_line(10) + result_line(4) << 10 << "CAL: Invalid" << dark_grey
            << Mode::Idle << "Calibration status: Invalid";
        // Codes 2 and 3 describe a step on the way and not an end, so the window stays in
        // calibration although a result line came.
        QTest::addRow("code 3 goes on calibrating")
            << "send" << progress_line(2) + result_line(3) << 10 << "CAL: " + starting << blue
            << Mode::Calibrating << "Calibration status: " + starting;
        QTest::addRow("code 2 goes on calibrating")
            << "send" << result_line(2) << 10 << "CAL: " + not_started << grey_blue
            << Mode::Calibrating << "Calibration status: " + not_started;
        // A code without a text is shown in hexadecimal and in the idle colours. It does not end
        // the calibration, as it is not known to be a final one.
        QTest::addRow("unknown code goes on calibrating")
            << "send" << result_line(0x1A3) << 10 << "CAL: Unknown (0x1A3)" << plain
            << Mode::Calibrating << "Calibration status: Unknown (0x1A3)";
        // Progress below 10 keeps its number in the bar and the text for the first nine commands.
        // Sampling goes on, hence the combined mode.
        QTest::addRow("progress while sampling")
            << "sampling" << progress_line(6) << 6 << "CAL: " + not_started << grey_blue
            << Mode::CalibratingWhileSampling << "Calibration status: " + not_started;
        // Reports count even when the calibration was not started from this window: the device's
        // word alone moves it into the calibrating mode.
        QTest::addRow("progress 10 nobody asked for")
            << "" << progress_line(10) << 10 << "CAL: " + starting << blue << Mode::Calibrating
            << "Calibration status: " + starting;
        QTest::addRow("time out while not calibrating")
            << "" << result_line(1) << 10 << "CAL: " + timed_out << orange << Mode::Idle
            << "Calibration status: " + timed_out;
    }

    // What the device reports about its calibration, as the operator sees it.
    void calibration_outcomes()
    {
        QFETCH(QString, before);
        QFETCH(QByteArray, device);
        QFETCH(int, bar);
        QFETCH(QString, label);
        QFETCH(QString, style);
        QFETCH(Mode, mode);
        QFETCH(QString, status);
        QVERIFY(connect_window());
        // An empty value matches neither branch and leaves the window idle, which is the state the
        // unrequested reports need.
        if (before == QLatin1String("send"))
            click(child<QPushButton>(*w, "btn_send_cfg"));
        else if (before == QLatin1String("sampling"))
            click(child<QPushButton>(*w, "btn_start_sampling"));
        // Queued behind the window's own handlers: once counted, they have run.
        int handled = 0;
        // The window is the context, so the counter runs on its thread, and the queued connection
        // puts it behind handlers that were connected earlier. It writes to a local by reference,
        // so no calibration line may still be coming when the test returns.
        connect(
            reader_of(*w), &SerialQtReader::calibProgress, w.get(), [&] { ++handled; },
            Qt::QueuedConnection);
        connect(
            reader_of(*w), &SerialQtReader::calibResult, w.get(), [&] { ++handled; },
            Qt::QueuedConnection);
        QVERIFY(pty->write(device));
        // Each line the device writes ends in one line feed and leads to one signal. A progress
        // line followed by a result therefore has to be counted twice before the labels are read.
        QTRY_COMPARE(handled, int(device.count('\n')));
        QCOMPARE(child<QLabel>(*w, "_calib_label")->text(), label);
        QCOMPARE(child<QProgressBar>(*w, "_calib_prog")->value(), bar);
        QCOMPARE(child<QLabel>(*w, "_calib_label")->styleSheet(),
                 QString::fromLatin1(CAL_BASE_STYLE) + style);
        QCOMPARE(controls_off_table(*w, mode), QStringList());
        QCOMPARE(w->statusBar()->currentMessage(), status);
    }

    // Sampling can still be stopped during a calibration, and then nothing can be started
    // until the calibration ends.
    void stopping_sampling_during_a_calibration()
    {
        QVERIFY(connect_window());
        click(child<QPushButton>(*w, "btn_start_sampling"));
        // Progress alone is used, without pressing Send, so the S of the start is the one command
        // on the line until it is drained below.
        QVERIFY(pty->write(progress_line(6)));
        QTRY_COMPARE(child<QProgressBar>(*w, "_calib_prog")->value(), 6);
        QCOMPARE(controls_off_table(*w, Mode::CalibratingWhileSampling), QStringList());
        sent_before_marker(*w, *pty);
        events.clear();
        click(child<QPushButton>(*w, "btn_start_sampling"));
        // Stopping shows the usual box and no calibration text: the running calibration is neither
        // announced again nor touched.
        QCOMPARE(events, QStringList{"box: Command Sent|STOP SAMPLING sent."});
        QCOMPARE(sent_before_marker(*w, *pty), QByteArray("T\r\n"));
        QCOMPARE(child<QPushButton>(*w, "btn_start_sampling")->text(),
                 QStringLiteral("START SAMPLING"));
        // Just the sampling half of the combined mode has ended. The start button already reads
        // START SAMPLING, but the controls are those of a calibration in progress.
        QCOMPARE(controls_off_table(*w, Mode::Calibrating), QStringList());
        // The final report arrives without any sampling going on and brings the window all the way
        // to idle.
        QVERIFY(pty->write(progress_line(10) + result_line(5)));
        QTRY_COMPARE(child<QLabel>(*w, "_calib_label")->text(), QStringLiteral("CAL: Completed"));
        QCOMPARE(controls_off_table(*w, Mode::Idle), QStringList());

        // A second calibration starts from nothing again.
        click(child<QPushButton>(*w, "btn_send_cfg"));
        // The bar stood at 10 after the completed run, and the label said Completed. Both have to
        // start over on the press itself, before the device has answered.
        QCOMPARE(child<QProgressBar>(*w, "_calib_prog")->text(), QStringLiteral("0 / 10"));
        QCOMPARE(child<QLabel>(*w, "_calib_label")->text(),
                 QString::fromUtf8("CAL: Calibration not started (1–9 cmds)"));
        QCOMPARE(controls_off_table(*w, Mode::Calibrating), QStringList());
    }
};

// The platform has to be chosen before QApplication is constructed, since it is loaded there; a
// value already set in the environment is kept. The test object is created after the application
// and so is destroyed before it, along with any widgets it still holds. The exit code is the one
// from qExec, which is zero when all tests pass.
int main(int argc, char **argv)
{
    test_support::use_offscreen_platform();
    QApplication app(argc, argv);
    TestConsoleActions t;
    return QTest::qExec(&t, argc, argv);
}
#include "tst_console_actions.moc"
