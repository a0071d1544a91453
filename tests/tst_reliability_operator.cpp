// The console under a restless or careless operator: hundreds of Connect/Disconnect
// cycles against a fast stream, closing the window mid-stream, and bad entries in the
// baud, port and register fields. TARNEL_CYCLES sets the number of cycles (default 200).

#include "console/serial_plotter.h"
#include "pty_pair.h"
#include "sim_process.h"
#include "test_support.h"
#include "tst_reliability_support.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSerialPort>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace reliability;

namespace {

constexpr char FAST_RATE[] = "35000";

// Sends key presses one by one, so the field's validator judges each character, which setText
// would skip. Refused characters simply do not appear: typing 120000000 into the baud field leaves
// 12000000.
void type_into(QLineEdit *edit, const QString &text)
{
    edit->clear();
    edit->setFocus();
    edit->setCursorPosition(0);
    QTest::keyClicks(edit, text);
}

} // namespace

// Each test opens its window with open_window and drives it by mouse and keys. SimProcess plays a
// streaming device that logs its commands, while PtyPair lets a test exchange raw bytes with the
// window. check_disconnected is the common check after a connection was refused or ended by the
// button.
class TestReliabilityOperator : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SerialPlotter> w;
    // Held apart from the window so that a test can drop it and leave a message box open, as
    // close_while_streaming does; register_entry reads the boxes it met from seen.
    std::unique_ptr<BoxCloser> boxes;

    bool open_window(const QString &ports, const QString &select)
    {
        boxes.reset();
        w.reset();
        // Has to be set before the window is built, because the port list is searched straight
        // afterwards without a refresh. Several paths are joined with QDir::listSeparator().
        qputenv("TARNEL_EXTRA_PORTS", ports.toLocal8Bit());
        w = std::make_unique<SerialPlotter>();
        w->show();
        boxes = std::make_unique<BoxCloser>();
        const int idx = child<QComboBox>(*w, "cmb_ports")->findData(select);
        if (idx >= 0)
            child<QComboBox>(*w, "cmb_ports")->setCurrentIndex(idx);
        return idx >= 0;
    }

    void click(QPushButton *b) { QTest::mouseClick(b, Qt::LeftButton); }

    // The state after any disconnect or refused Connect.
    void check_disconnected()
    {
        // An object given to deleteLater stays a child of its parent until the deferred delete is
        // handled, so this must run before the search for leftover readers.
        run_deferred_deletes();
        QVERIFY(!shows_connected(*w));
        QVERIFY(!reader_of(*w));
        QVERIFY(w->findChildren<SerialQtReader *>().isEmpty());
        QVERIFY(child<QPushButton>(*w, "btn_connect")->isEnabled());
        QVERIFY(!child<QPushButton>(*w, "btn_disconnect")->isEnabled());
        QCOMPARE(child<QLabel>(*w, "lbl_status")->text(), QStringLiteral("Disconnected"));
        QCOMPARE(controls_off_table(*w, Mode::Disconnected), QStringList());
    }

private slots:
    void initTestCase() { set_plot_defaults(Qt::white, Qt::black, false); }

    // QtTest calls this after each row, failed ones included, so a window left open by a failed
    // check does not reach the next run.
    void cleanup()
    {
        boxes.reset();
        w.reset();
    }

    // Connect and Disconnect again and again while the device streams, with Start/Stop and
    // register reads between: no reader outlives its connection and the controls always
    // follow the enabling table.
    void connect_disconnect_cycles()
    {
        const int cycles = env_int("TARNEL_CYCLES", 200);
        SimProcess sim;
        // One simulator serves all cycles, so it must outlive the closing of its port, and it must
        // stream unasked, since samples are awaited below before START SAMPLING is clicked.
        QVERIFY(sim.start({QStringLiteral("--persist"), QStringLiteral("--autostart"),
                           QStringLiteral("--rate"), QString::fromLatin1(FAST_RATE)}));
        QVERIFY(open_window(sim.path(), sim.path()));
        child<QLineEdit>(*w, "edt_reg_addr")->setText(QStringLiteral("1A"));
        int stops = 0;
        int starts = 0;
        int reads = 0;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < cycles; ++i) {
            const QByteArray cycle = "cycle " + QByteArray::number(i);
            const char *at = cycle.constData();
            click(child<QPushButton>(*w, "btn_connect"));
            QVERIFY2(shows_connected(*w), at);
            QVERIFY2(controls_off_table(*w, Mode::Idle).isEmpty(), at);
            // The pointer turns null when the reader is destroyed, which lets the end of the cycle
            // prove that this very object is gone.
            QPointer<SerialQtReader> reader = reader_of(*w);
            // Read after Connect, so growth beyond this value shows that the new connection
            // delivers, whatever earlier cycles left in the total.
            const qint64 before = w->history().total();
            QVERIFY2(QTest::qWaitFor([&] { return w->history().total() > before; }, 10000), at);

            // Remainders 0 and 5 fall to the default and disconnect straight away. The counters
            // raised in the other cases keep score of the commands the simulator must have logged
            // at the end.
            switch (i % 6) {
            case 1: // a short sampling run
                click(child<QPushButton>(*w, "btn_start_sampling"));
                ++starts;
                QVERIFY2(controls_off_table(*w, Mode::Sampling).isEmpty(), at);
                QVERIFY2(QTest::qWaitFor([&] { return w->history().total() > before + 50; }, 10000),
                         at);
                // The same button stops the run, which sends a T of its own in addition to the one
                // from Disconnect.
                click(child<QPushButton>(*w, "btn_start_sampling"));
                ++stops;
                QVERIFY2(controls_off_table(*w, Mode::Idle).isEmpty(), at);
                break;
            case 2: // a register read answered amid the stream
            {
                bool answered = false;
                // Connected before the click so the reply cannot be missed, and remembered in a
                // flag because another message may replace it in the status bar.
                const QMetaObject::Connection shown = connect(
                    w->statusBar(), &QStatusBar::messageChanged, w.get(), [&](const QString &m) {
                        answered |= m.startsWith(QStringLiteral("Register read value = "));
                    });
                click(child<QPushButton>(*w, "btn_read_reg"));
                ++reads;
                QVERIFY2(QTest::qWaitFor([&] { return answered; }, 10000), at);
                // The lambda refers to answered, which ends with this block, while the status bar
                // lives on for the coming cycles.
                disconnect(shown);
            }
                QCOMPARE(child<QLineEdit>(*w, "edt_reg_read")->text(), QStringLiteral("0000"));
                break;
            case 3: // disconnected while sampling
                click(child<QPushButton>(*w, "btn_start_sampling"));
                ++starts;
                QVERIFY2(controls_off_table(*w, Mode::Sampling).isEmpty(), at);
                break;
            case 4: // disconnected with a read pending
                click(child<QPushButton>(*w, "btn_read_reg"));
                ++reads;
                break;
            default:
                break;
            }

            click(child<QPushButton>(*w, "btn_disconnect"));
            // Disconnect sends one T whether or not sampling was on, so it counts in each cycle.
            ++stops;
            QVERIFY2(!shows_sampling(*w), at);
            QCOMPARE(child<QPushButton>(*w, "btn_start_sampling")->text(),
                     QStringLiteral("START SAMPLING"));
            check_disconnected();
            QVERIFY2(reader.isNull(), at);
        }
        const qint64 ms = clock.elapsed();

        // Every stop and every disconnect put T on the wire, every start S.
        QVERIFY(QTest::qWaitFor([&] { return sim.commands().count(QStringLiteral("T")) >= stops; },
                                10000));
        // Commands arrive in order and the last one sent is a T, so once the expected number of T
        // is there, the S and R before it are too. The exact comparisons then also catch one too
        // many.
        const QStringList cmds = sim.commands();
        // With 200 cycles, the remainders 0 and 1 come up 34 times each and 2 to 5 come up 33
        // times each. That makes 200 + 34 = 234 T, 34 + 33 = 67 S and 33 + 33 = 66 reads.
        QCOMPARE(cmds.count(QStringLiteral("T")), stops);
        QCOMPARE(cmds.count(QStringLiteral("S")), starts);
        QCOMPARE(cmds.count(QStringLiteral("R,1A")), reads);
        qInfo("%d Connect/Disconnect cycles at %s lines/s in %lld ms; %lld samples ingested",
              cycles, FAST_RATE, ms, w->history().total());
        QVERIFY(sim.running());
    }

    void close_while_streaming_data()
    {
        QTest::addColumn<bool>("box_open");
        QTest::addRow("window closed") << false;
        QTest::addRow("window closed under the start box") << true;
    }

    // Closing the window stops the device before the port closes.
    void close_while_streaming()
    {
        QFETCH(bool, box_open);
        SimProcess sim;
        // Started without --persist, so it ends when its port closes, which the wait further down
        // relies on.
        QVERIFY(sim.start({QStringLiteral("--rate"), QString::fromLatin1(FAST_RATE)}));
        QVERIFY(open_window(sim.path(), sim.path()));
        click(child<QPushButton>(*w, "btn_connect"));
        QVERIFY(shows_connected(*w));
        if (box_open) {
            // The operator closes the window while "START SAMPLING sent." waits for OK.
            boxes.reset();
            bool box_was_open = false;
            // Armed before the click, because the click does not return while the box is open; the
            // timer fires inside the box's own event loop. The box is closed after the window, if
            // it is still there, so that the click can return.
            QTimer::singleShot(300, w.get(), [&] {
                box_was_open = QApplication::activeModalWidget() != nullptr;
                w->close();
                if (QWidget *box = QApplication::activeModalWidget())
                    box->close();
            });
            click(child<QPushButton>(*w, "btn_start_sampling"));
            // Without this the row would pass even if no box had been open when the window was
            // closed.
            QVERIFY(box_was_open);
        } else {
            click(child<QPushButton>(*w, "btn_start_sampling"));
            QTRY_VERIFY_WITH_TIMEOUT(w->history().total() > 1000, 10000);
            w->close();
        }
        // Closing hides the window but w still owns it, so its status bar and state can be read.
        QVERIFY(!w->isVisible());
        QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("Program stopped."));
        QVERIFY(!shows_connected(*w));
        // The simulator ends when its port closes; T came before.
        QVERIFY(sim.wait_finished(10000));
        // Compared after the simulator has ended, when its log can no longer grow: exactly one S
        // and one T, with no second T from closing.
        QCOMPARE(sim.commands(), (QStringList{QStringLiteral("S"), QStringLiteral("T")}));
        run_deferred_deletes();
        QVERIFY(w->findChildren<SerialQtReader *>().isEmpty());
    }

    void baud_entry_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("baud");       // opened at; 0 when Connect refuses
        QTest::addColumn<QString>("refusal"); // status-bar text when refused
        // An empty field means 2500000, and a field whose typed keys were all refused ends up the
        // same way.
        QTest::addRow("empty field") << "" << "" << 2500000 << "";
        QTest::addRow("leading zero") << "0115200" << "0115200" << 115200 << "";
        QTest::addRow("lowest") << "1200" << "1200" << 1200 << "";
        QTest::addRow("highest") << "12000000" << "12000000" << 12000000 << "";
        QTest::addRow("a minus sign is refused") << "-" << "" << 2500000 << "";
        QTest::addRow("a lone plus sign")
            << "+" << "+" << 0 << "Could not open serial: baud rate '+' is not a decimal integer";
        QTest::addRow("a signed number")
            << "+9600" << "+9600" << 0
            << "Could not open serial: baud rate '+9600' is not a decimal integer";
        QTest::addRow("letters are refused") << "abc" << "" << 2500000 << "";
        QTest::addRow("a ninth digit is refused") << "120000000" << "12000000" << 12000000 << "";
        QTest::addRow("half-typed") << "12" << "12" << 0
                                    << "Could not open serial: baud rate 12 is outside 1200 to 12000000";
        // Eight digits fit the field, so the validator lets this through and the range check on
        // Connect has to refuse it.
        QTest::addRow("just above the top")
            << "12000001" << "12000001" << 0
            << "Could not open serial: baud rate 12000001 is outside 1200 to 12000000";
        QTest::addRow("group separator")
            << "1,200" << "1,200" << 0
            << "Could not open serial: baud rate '1,200' is not a decimal integer";
    }

    // What the validator lets the operator type, and what Connect makes of it.
    void baud_entry()
    {
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(int, baud);
        QFETCH(QString, refusal);
        PtyPair pty;
        QVERIFY(pty.ok());
        QVERIFY(open_window(pty.slave_path(), pty.slave_path()));
        type_into(child<QLineEdit>(*w, "edt_baud"), typed);
        QCOMPARE(child<QLineEdit>(*w, "edt_baud")->text(), shown);
        click(child<QPushButton>(*w, "btn_connect"));
        if (baud == 0) {
            QCOMPARE(w->statusBar()->currentMessage(), refusal);
            check_disconnected();
            return;
        }
        QVERIFY(shows_connected(*w));
        // Built from the number and not the typed text: 0115200 must read as 115200 here.
        const QString text = QStringLiteral("Connected: %1 @ %2").arg(pty.slave_path()).arg(baud);
        QCOMPARE(child<QLabel>(*w, "lbl_status")->text(), text);
        QTRY_COMPARE(w->statusBar()->currentMessage(), text);
        // Asks the open port itself, so a label that is right over a wrong rate does not pass.
        QCOMPARE(reader_of(*w)->ser->baudRate(), baud);
        click(child<QPushButton>(*w, "btn_disconnect"));
        check_disconnected();
    }

    void port_refused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::addRow("empty port list")
            << "none" << "No ports available. Click Refresh and select a port.";
        // Listed while there, gone before Connect: an adapter pulled after the list was read.
        QTest::addRow("no such path") << "missing" << "Error: Open failed: No such file or directory";
        QTest::addRow("a directory") << "directory" << "Error: Open failed: Is a directory";
        QTest::addRow("a regular file")
            << "file" << "Error: Open failed: Inappropriate ioctl for device";
        QTest::addRow("a port another program holds")
            << "held" << "Error: Open failed: Permission error while locking the device";
    }

    // Each refused Connect says why and leaves nothing behind; the next Connect works.
    void port_refused()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        PtyPair pty;
        QVERIFY(pty.ok());
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QTemporaryFile file;
        QVERIFY(file.open());
        QSerialPort holder;
        QString bad;
        // The file has to exist while the window builds its list; it is removed just before
        // Connect so that the open fails.
        if (kind == QLatin1String("missing")) {
            bad = dir.filePath(QStringLiteral("no-such-port"));
            QFile gone(bad);
            QVERIFY(gone.open(QIODevice::WriteOnly));
        } else if (kind == QLatin1String("directory")) {
            bad = dir.path();
        } else if (kind == QLatin1String("file")) {
            bad = file.fileName();
        } else if (kind == QLatin1String("held")) {
            // QSerialPort locks the device while it is open, so a second open of the same path
            // from the window fails until holder is closed.
            bad = pty.slave_path();
            holder.setPortName(bad);
            QVERIFY(holder.open(QIODevice::ReadWrite));
        }
        // The bad path comes first and the working pseudo-terminal second. For held the two are
        // the same path.
        const QString ports = bad.isEmpty() ? QString() : bad + QDir::listSeparator() + pty.slave_path();
        QVERIFY(open_window(ports, bad) || kind == QLatin1String("none"));
        if (kind == QLatin1String("none")) {
            // As if Refresh found nothing at all.
            child<QComboBox>(*w, "cmb_ports")->clear();
        }
        if (kind == QLatin1String("missing"))
            QVERIFY(QFile::remove(bad));
        click(child<QPushButton>(*w, "btn_connect"));
        QTRY_COMPARE(w->statusBar()->currentMessage(), message);
        check_disconnected();

        // In the held row the port to be connected next is the one holder has open.
        holder.close();
        qputenv("TARNEL_EXTRA_PORTS", pty.slave_path().toLocal8Bit());
        click(child<QPushButton>(*w, "btn_refresh"));
        child<QComboBox>(*w, "cmb_ports")
            ->setCurrentIndex(child<QComboBox>(*w, "cmb_ports")->findData(pty.slave_path()));
        click(child<QPushButton>(*w, "btn_connect"));
        QVERIFY(shows_connected(*w));
        QCOMPARE(controls_off_table(*w, Mode::Idle), QStringList());
        click(child<QPushButton>(*w, "btn_disconnect"));
        check_disconnected();
    }

    void register_entry_data()
    {
        QTest::addColumn<QString>("addr");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("write");    // Write Reg, else Read Reg
        QTest::addColumn<QString>("box");   // "" when none
        QTest::addColumn<QByteArray>("sent");
        const QString addr_box =
            QStringLiteral("Input Error|Register address must be exactly 2 hex digits.");
        const QString value_box =
            QStringLiteral("Input Error|Register value must be exactly 4 hex digits.");
        QTest::addRow("write, empty address") << "" << "1234" << true << addr_box << QByteArray();
        QTest::addRow("read, empty address") << "" << "" << false << addr_box << QByteArray();
        QTest::addRow("read, one digit") << "7" << "" << false << addr_box << QByteArray();
        QTest::addRow("write, not hex") << "zq" << "1234" << true << addr_box << QByteArray();
        // The address is checked first and its box ends the attempt, so the bad value gets no box
        // of its own.
        QTest::addRow("write, both bad: address first") << "1" << "12" << true << addr_box
                                                        << QByteArray();
        QTest::addRow("write, empty value") << "0A" << "" << true << value_box << QByteArray();
        QTest::addRow("write, two digits") << "0A" << "12" << true << value_box << QByteArray();
        QTest::addRow("write, lower case") << "1f" << "00ab" << true << "" << QByteArray("W,1F,00AB\r\n");
        // A read takes the address alone: typing zz into the value field neither raises a box nor
        // changes what goes out.
        QTest::addRow("read, lower case") << "c3" << "zz" << false << "" << QByteArray("R,C3\r\n");
    }

    void register_entry()
    {
        QFETCH(QString, addr);
        QFETCH(QString, value);
        QFETCH(bool, write);
        QFETCH(QString, box);
        QFETCH(QByteArray, sent);
        PtyPair pty;
        QVERIFY(pty.ok());
        QVERIFY(open_window(pty.slave_path(), pty.slave_path()));
        click(child<QPushButton>(*w, "btn_connect"));
        QVERIFY(shows_connected(*w));
        type_into(child<QLineEdit>(*w, "edt_reg_addr"), addr);
        type_into(child<QLineEdit>(*w, "edt_reg_write"), value);
        boxes->seen.clear();
        click(write ? child<QPushButton>(*w, "btn_write_reg")
                    : child<QPushButton>(*w, "btn_read_reg"));
        QCOMPARE(boxes->seen, box.isEmpty() ? QStringList() : QStringList{box});
        QCOMPARE(sent_before_marker(*w, pty), sent);
        // A reply is shown only for a read that went out.
        const qint64 samples = w->history().total();
        // The register value comes low byte first: CD AB is shown as ABCD. The sample line after
        // the reply acts as a fence: lines are handled in order, so once the total has risen by
        // one, the reply has been dealt with and the field can be read without waiting.
        QVERIFY(
            pty.write("\r\n0x52 0x00 0xC3 0xCD 0xAB 0x00\r\n130 00 00 04 03 00 00 40 1F 00\r\n"));
        QTRY_COMPARE(w->history().total(), samples + 1);
        // A write or a refused read leaves no read pending, so the same reply must not touch the
        // field, which stays at 0000.
        QCOMPARE(child<QLineEdit>(*w, "edt_reg_read")->text(),
                 !write && box.isEmpty() ? QStringLiteral("ABCD") : QStringLiteral("0000"));
        QVERIFY(shows_connected(*w));
        QCOMPARE(controls_off_table(*w, Mode::Idle), QStringList());
        click(child<QPushButton>(*w, "btn_disconnect"));
        check_disconnected();
    }
};

int main(int argc, char **argv)
{
    test_support::use_offscreen_platform();
    QApplication app(argc, argv);
    TestReliabilityOperator t;
    // The number of failed tests becomes the exit code, so zero means that none failed.
    return QTest::qExec(&t, argc, argv);
}
#include "tst_reliability_operator.moc"
