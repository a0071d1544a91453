// The console driven as an operator would, against the encoder simulator over a
// real pseudo-terminal: widgets found by name, clicks through QTest, modal boxes
// answered from a timer.

#include "box_closer.h"
#include "console/console_logic.h"
#include "console/serial_plotter.h"
#include "display/position_dial.h"
#include "sim_process.h"
#include "test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <memory>

using test_support::child;
using test_support::shows_connected;

namespace {

// Drives the console window against a simulated encoder and checks its widgets, its status texts
// and the commands the simulator logged. Every test first calls start(), which launches a
// simulator, passes its port path through an environment variable and builds the window;
// connect_console() then opens the link. Simulator, window and box closer are shared members that
// start() replaces and cleanup() takes down after each test. Results that depend on the device or
// the event loop are polled with a timeout, the others compared at once. The names here are the
// controls that need a connected, idle device.
const char *const kDeviceControls[] = {"btn_reset_position", "btn_reset_errors", "btn_reset_steps",
                                       "btn_start_sampling", "btn_send_cfg",     "btn_write_reg",
                                       "btn_read_reg",       "edt_reg_addr",     "edt_reg_write"};

} // namespace

class TestConsoleE2E : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<SerialPlotter> w;
    std::unique_ptr<BoxCloser> boxes;
    // Holds the non-empty status bar texts since the last clear, oldest first.
    QStringList messages;

    // Returns false when the simulator does not start or its port is not in the window's list. It
    // only selects the port; connecting is left to the caller.
    bool start(const QStringList &sim_args = {})
    {
        sim = std::make_unique<SimProcess>();
        if (!sim->start(sim_args))
            return false;
        // Has to be set before the window is built: the lookup below expects the path in the port
        // list without pressing refresh.
        qputenv("TARNEL_EXTRA_PORTS", sim->path().toLocal8Bit());
        w = std::make_unique<SerialPlotter>();
        w->show();
        messages.clear();
        // The window is the context object, so the connection ends with it. The status bar also
        // signals an empty text when a message expires or is cleared; those are dropped so that
        // tests can count and index real messages.
        connect(w->statusBar(), &QStatusBar::messageChanged, w.get(), [this](const QString &m) {
            if (!m.isEmpty())
                messages << m;
        });
        // Must exist before the first click that opens a modal box, because such a click would
        // otherwise wait for an answer. A new closer also restarts the indexes of `seen` at 0.
        boxes = std::make_unique<BoxCloser>();
        // The path is the item's data, not its visible label; findData() gives -1 when it is
        // absent.
        const int idx = child<QComboBox>(*w, "cmb_ports")->findData(sim->path());
        if (idx < 0)
            return false;
        child<QComboBox>(*w, "cmb_ports")->setCurrentIndex(idx);
        return true;
    }

    bool connect_console()
    {
        QTest::mouseClick(child<QPushButton>(*w, "btn_connect"), Qt::LeftButton);
        // Connecting produces two messages, so waiting for the connected state alone could return
        // before the second one has been recorded.
        return QTest::qWaitFor([this] { return shows_connected(*w) && messages.size() >= 2; },
                               10000);
    }

    void click(QPushButton *b) { QTest::mouseClick(b, Qt::LeftButton); }

    // Waits until the simulator logged a command, then returns all it received.
    QStringList wait_command(const QString &cmd)
    {
        // A match needs the whole command text. On a timeout the empty list makes the caller's own
        // check fail.
        const bool seen = QTest::qWaitFor([&] { return sim->commands().contains(cmd); }, 10000);
        return seen ? sim->commands() : QStringList();
    }

    // A failed check returns from this helper only: the failure is recorded, with the control's
    // name, but the calling test runs on.
    void check_controls(bool enabled)
    {
        for (const char *name : kDeviceControls)
            QVERIFY2(w->findChild<QWidget *>(QString::fromLatin1(name))->isEnabled() == enabled, name);
    }

private slots:
    // Runs once before all tests, so the defaults are in place when the first window creates its
    // plots.
    void initTestCase() { set_plot_defaults(Qt::white, Qt::black, false); }

    // QtTest runs this after each test, also a failed one. The window goes before the simulator,
    // so its port still has a device behind it while the window shuts down.
    void cleanup()
    {
        boxes.reset();
        w.reset();
        if (sim)
            sim->stop();
        sim.reset();
    }

    void connect_reports_in_order()
    {
        QVERIFY(start());
        QVERIFY(connect_console());
        const QString text = QStringLiteral("%1 @ 2500000").arg(sim->path());
        QTRY_COMPARE(w->statusBar()->currentMessage(), QStringLiteral("Connected: ") + text);
        // The last two entries are checked for order: with two messages these are indexes 0 and 1.
        // value() gives an empty text for a bad index, so a missing message fails the comparison
        // instead of asserting.
        QCOMPARE(messages.value(messages.size() - 2), QStringLiteral("Connected to ") + text);
        QCOMPARE(messages.last(), QStringLiteral("Connected: ") + text);
        QCOMPARE(child<QLabel>(*w, "lbl_status")->text(), QStringLiteral("Connected: ") + text);
        QCOMPARE(child<QLabel>(*w, "lbl_status")->styleSheet(),
                 QStringLiteral("color:#006400; font-weight:800;"));
        QVERIFY(!child<QPushButton>(*w, "btn_connect")->isEnabled());
        QVERIFY(child<QPushButton>(*w, "btn_disconnect")->isEnabled());
        check_controls(true);
    }

    void sampling_pages_and_readouts()
    {
        // Device time runs ten times faster, so a 10 s page fills in about a second.
        QVERIFY(start({QStringLiteral("--time-scale"), QStringLiteral("10")}));
        QVERIFY(connect_console());
        click(child<QPushButton>(*w, "btn_start_sampling"));
        // Entries have the form "title|text". This one is read without polling, so it must be
        // recorded by the time the click returns.
        QCOMPARE(boxes->seen.value(0), QStringLiteral("Command Sent|START SAMPLING sent."));
        QCOMPARE(child<QPushButton>(*w, "btn_start_sampling")->text(),
                 QStringLiteral("STOP SAMPLING"));
        // The same button starts and stops, so it has to stay enabled while the other commands are
        // locked.
        QVERIFY(child<QPushButton>(*w, "btn_start_sampling")->isEnabled());
        for (const char *name : {"btn_reset_position", "btn_reset_errors", "btn_reset_steps",
                                 "btn_send_cfg", "btn_write_reg", "btn_read_reg"})
            QVERIFY2(!w->findChild<QWidget *>(QString::fromLatin1(name))->isEnabled(), name);

        // Pages are 10 s wide, so a lower edge of 10 means the first page is full and the second,
        // 10 to 20, is showing.
        QTRY_COMPARE_WITH_TIMEOUT(child<PlotWidget>(*w, "p_rpm")->x_range().lower, 10.0, 30000);
        QCOMPARE(child<PlotWidget>(*w, "p_rpm")->x_range().upper, 20.0);
        QCOMPARE(child<PlotWidget>(*w, "p_raw")->x_range().lower, 10.0);
        // A sample at exactly 10 s is not expected on this page; the small tolerance at the upper
        // end allows for rounding.
        for (double t : w->pages().current_x())
            QVERIFY(t > 10.0 && t < 20.0 + 1e-6);
        QTRY_VERIFY(child<PlotWidget>(*w, "p_rpm")->curve(0)->data_count() > 0);

        click(child<QPushButton>(*w, "btn_start_sampling"));
        // Once the stream stops, a display tick shows the newest sample in the readouts and
        // the dial.
        const auto newest = [&] { return w->history().newest(); };
        // Both sides are evaluated again on every retry, and newest() looks up the index afresh,
        // so lines that still arrive after the stop do not leave the test comparing with an old
        // sample.
        QTRY_COMPARE(child<QLineEdit>(*w, "edt_rpm_value")->text(),
                     format_rpm_readout(w->history().rpm()[newest()]));
        QTRY_COMPARE(child<QLineEdit>(*w, "edt_turns_val")->text(),
                     format_turns_readout(w->history().trn()[newest()]));
        QTRY_COMPARE(child<QLineEdit>(*w, "edt_raw_pos")->text(),
                     format_raw_pos_readout(w->history().ang()[newest()]));
        QTRY_COMPARE(child<PositionDial>(*w, "dial")->angle(), w->history().ang()[newest()]);
        QCOMPARE(boxes->seen.value(1), QStringLiteral("Command Sent|STOP SAMPLING sent."));
        QVERIFY(wait_command(QStringLiteral("T")).endsWith(QStringLiteral("T")));
        const AxisRange stopped = child<PlotWidget>(*w, "p_rpm")->x_range();
        QCOMPARE(stopped.lower, w->pages().page_start());
        QCOMPARE(stopped.upper, w->pages().page_end());
        // Gives the window time to move the axis if it were still following the clock; the range
        // must stay where the stop left it.
        QTest::qWait(300);
        QCOMPARE(child<PlotWidget>(*w, "p_rpm")->x_range().lower, stopped.lower);
        check_controls(true);
        QCOMPARE(child<QPushButton>(*w, "btn_start_sampling")->text(),
                 QStringLiteral("START SAMPLING"));
    }

    void reset_position_zeroes_turns()
    {
        // 600 RPM is 10 turns a second, so the 15 turns awaited below take about 1.5 s.
        QVERIFY(start({QStringLiteral("--rpm"), QStringLiteral("600")}));
        QVERIFY(connect_console());
        click(child<QPushButton>(*w, "btn_start_sampling"));
        // The count comes first so that the turns are not indexed while the history is empty.
        QTRY_VERIFY_WITH_TIMEOUT(
            w->history().count() > 0 && w->history().trn()[w->history().newest()] >= 15, 20000);
        click(child<QPushButton>(*w, "btn_start_sampling"));
        // Lines the device sent before it heard the stop are still on their way on a loaded
        // machine; the reset's effect is judged on the lines after it.
        QSignalSpy late(test_support::newest_child<SerialQtReader>(*w), &SerialQtReader::batchReady);
        // Each pass waits up to 300 ms for a batch and drops it. The loop ends at the first quiet
        // 300 ms, or after 20 passes, 6 s at most.
        for (int i = 0; i < 20 && late.wait(300); ++i)
            late.clear();

        click(child<QPushButton>(*w, "btn_reset_position"));
        QVERIFY(boxes->seen.contains(QStringLiteral("Command Sent|RESET POSITION sent.")));
        QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("Position / multiturn set to 0."));
        QVERIFY(wait_command(QStringLiteral("Z")).contains(QStringLiteral("Z")));

        // Created after the reset and before the start click, so its first entry is the first
        // batch of the new run.
        QSignalSpy batches(test_support::newest_child<SerialQtReader>(*w),
                           &SerialQtReader::batchReady);
        click(child<QPushButton>(*w, "btn_start_sampling"));
        QVERIFY(batches.wait(10000));
        // Reads the first signal, its first argument, then the first sample of that batch.
        // Relative time must start again at 0.
        const SampleRecord first = batches.at(0).at(0).value<SampleBatch>().at(0);
        QCOMPARE(first.t_ms_rel, qint64(0));
        // Without the reset the count would still be 15 or more; the limit of 5 leaves room for
        // motion between the reset and this sample.
        QVERIFY2(first.trn < 5, qPrintable(QString::number(first.trn)));
        // The status text lasts two seconds.
        QTRY_VERIFY_WITH_TIMEOUT(w->statusBar()->currentMessage() !=
                                     QStringLiteral("Position / multiturn set to 0."),
                                 5000);
    }

    void calibration_is_followed_to_completion()
    {
        QVERIFY(start({QStringLiteral("--calib-step-ms"), QStringLiteral("60")}));
        QVERIFY(connect_console());
        click(child<QPushButton>(*w, "btn_send_cfg"));
        // Calibration is announced in the status bar only, unlike sampling and reset, which open a
        // box.
        QVERIFY(boxes->seen.isEmpty());
        QCOMPARE(w->statusBar()->currentMessage(),
                 QString::fromUtf8("Calibration command sent (C). Awaiting device response…"));
        QCOMPARE(child<QLabel>(*w, "_calib_label")->text(),
                 QString::fromUtf8("CAL: Calibration not started (1–9 cmds)"));
        QCOMPARE(child<QProgressBar>(*w, "_calib_prog")->text(), QStringLiteral("0 / 10"));
        check_controls(false);
        // Uses at least 3, not exactly 3, because polling can miss a value. The controls must
        // still be locked partway through.
        QTRY_VERIFY_WITH_TIMEOUT(child<QProgressBar>(*w, "_calib_prog")->value() >= 3, 10000);
        check_controls(false);
        QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(*w, "_calib_label")->text(),
                                  QStringLiteral("CAL: Completed"), 10000);
        // Only the end of the style is compared; it is the green that the status "Completed"
        // carries.
        QVERIFY(child<QLabel>(*w, "_calib_label")
                    ->styleSheet()
                    .endsWith(QStringLiteral("background:#2e7d32; color:white;")));
        QCOMPARE(child<QProgressBar>(*w, "_calib_prog")->text(), QStringLiteral("10 / 10"));
        check_controls(true); // calibration mode left
        QVERIFY(messages.contains(QStringLiteral("Calibration completed successfully.")));
        QVERIFY(sim->commands().contains(QStringLiteral("C")));
    }

    void register_write_and_read_back()
    {
        QVERIFY(start());
        QVERIFY(connect_console());
        child<QLineEdit>(*w, "edt_reg_addr")->setFocus();
        // Typed keys go in at the cursor, so it is put at the start of the field first.
        child<QLineEdit>(*w, "edt_reg_addr")->setCursorPosition(0);
        QTest::keyClicks(child<QLineEdit>(*w, "edt_reg_addr"), QStringLiteral("1a"));
        child<QLineEdit>(*w, "edt_reg_write")->setFocus();
        child<QLineEdit>(*w, "edt_reg_write")->setCursorPosition(0);
        QTest::keyClicks(child<QLineEdit>(*w, "edt_reg_write"), QStringLiteral("00ab"));
        QCOMPARE(child<QLineEdit>(*w, "edt_reg_write")->text(), QStringLiteral("00AB"));

        click(child<QPushButton>(*w, "btn_write_reg"));
        QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("Write Reg: addr=0x1A, value=0x00AB"));
        click(child<QPushButton>(*w, "btn_read_reg"));
        QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("Read Reg: addr=0x1A (waiting response)"));
        // The value comes back from the simulator, so this shows that the write reached it and not
        // just that the field kept its text.
        QTRY_COMPARE_WITH_TIMEOUT(w->statusBar()->currentMessage(),
                                  QStringLiteral("Register read value = 0x00AB"), 10000);
        QCOMPARE(child<QLineEdit>(*w, "edt_reg_read")->text(), QStringLiteral("00AB"));
        const QStringList cmds = sim->commands();
        QVERIFY(cmds.indexOf(QStringLiteral("W,1A,00AB")) < cmds.indexOf(QStringLiteral("R,1A")));

        // A bad entry is refused before anything is sent.
        child<QLineEdit>(*w, "edt_reg_addr")->clear();
        click(child<QPushButton>(*w, "btn_read_reg"));
        // Index 0 also shows that the write and the read before it opened no box.
        QCOMPARE(boxes->seen.value(0),
                 QStringLiteral("Input Error|Register address must be exactly 2 hex digits."));
        // Still one read command, the earlier one: the refused entry sent nothing.
        QCOMPARE(sim->commands().count(QStringLiteral("R,1A")), 1);
    }

    void disconnect_while_sampling()
    {
        QVERIFY(start());
        QVERIFY(connect_console());
        click(child<QPushButton>(*w, "btn_start_sampling"));
        QTRY_VERIFY_WITH_TIMEOUT(w->history().count() > 10, 10000);
        // Leaves only the messages caused by the disconnect for the comparison below.
        messages.clear();
        click(child<QPushButton>(*w, "btn_disconnect"));
        const QStringList cmds = wait_command(QStringLiteral("T"));
        // Cut from the start command on, so that anything sent while connecting does not count;
        // only the stop may follow.
        QCOMPARE(cmds.mid(cmds.indexOf(QStringLiteral("S"))), (QStringList{"S", "T"}));
        QVERIFY(!shows_connected(*w));
        QCOMPARE(child<QLabel>(*w, "_calib_label")->text(), QString::fromUtf8("CAL: —"));
        QCOMPARE(child<QPushButton>(*w, "btn_start_sampling")->text(),
                 QStringLiteral("START SAMPLING"));
        check_controls(false);
        QVERIFY(child<QPushButton>(*w, "btn_connect")->isEnabled());
        QVERIFY(!child<QPushButton>(*w, "btn_disconnect")->isEnabled());
        QCOMPARE(child<QLabel>(*w, "lbl_status")->text(), QStringLiteral("Disconnected"));
        // The window's "Disconnected" and then the reader's; the status bar signals a change once.
        QTRY_COMPARE(messages, QStringList{QStringLiteral("Disconnected")});
        QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("Disconnected"));
        // Polled because the reader object may be deleted only once the event loop has run.
        QTRY_COMPARE(w->findChildren<SerialQtReader *>().size(), 0);
        // The simulator sees its port closed and ends.
        QVERIFY(sim->wait_finished(10000));
    }

    void closing_the_window_stops_the_device()
    {
        QVERIFY(start());
        QVERIFY(connect_console());
        // The test still owns the window after close(), so its status bar can be read. Sampling
        // was never started, yet the stop command is expected.
        w->close();
        QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("Program stopped."));
        QVERIFY(wait_command(QStringLiteral("T")).contains(QStringLiteral("T")));
        QVERIFY(!shows_connected(*w));
    }

    void failed_open_leaves_nothing_behind()
    {
        QVERIFY(start());
        // A path that is there but is no serial port.
        QTemporaryFile not_a_port;
        // A QTemporaryFile has no name until it is opened, so this must precede the use of
        // fileName().
        QVERIFY(not_a_port.open());
        qputenv("TARNEL_EXTRA_PORTS", not_a_port.fileName().toLocal8Bit());
        // The list was filled when the window was built; only a refresh picks up the changed
        // variable.
        click(child<QPushButton>(*w, "btn_refresh"));
        child<QComboBox>(*w, "cmb_ports")
            ->setCurrentIndex(child<QComboBox>(*w, "cmb_ports")->findData(not_a_port.fileName()));
        click(child<QPushButton>(*w, "btn_connect"));
        // The rest of the message is the reason for the failure, which can vary, so only the
        // prefix is compared.
        QTRY_VERIFY(w->statusBar()->currentMessage().startsWith(QStringLiteral("Error: Open failed: ")));
        QVERIFY(!shows_connected(*w));
        QCOMPARE(child<QLabel>(*w, "lbl_status")->text(), QStringLiteral("Disconnected"));
        QVERIFY(child<QPushButton>(*w, "btn_connect")->isEnabled());
        QTRY_COMPARE(w->findChildren<SerialQtReader *>().size(), 0);
    }
};

int main(int argc, char **argv)
{
    // The platform is chosen when QApplication is constructed, so this has to come first. The test
    // object is declared after the application and is therefore destroyed before it, as its
    // widgets require.
    test_support::use_offscreen_platform();
    QApplication app(argc, argv);
    TestConsoleE2E t;
    return QTest::qExec(&t, argc, argv);
}
#include "tst_console_e2e.moc"
