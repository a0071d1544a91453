// The console behind a USB bridge that cannot wait (the simulator's --adapter: its FIFO loses
// what overflows while the terminal holds 4,096 - 128 unread bytes), its GUI thread held up
// as a busy window would be: by a timer whose handler sleeps. Nothing is lost at the full line
// rate, and a lost device, a device restart and a Disconnect that meet a held window behave as
// they do in a quiet one.

#include "console/serial_plotter.h"
#include "sim_process.h"
#include "test_support.h"
#include "tst_reliability_support.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <memory>

using namespace reliability;

namespace
{

// Qt's complaints about objects used from the wrong thread, caught while a test runs.
QStringList g_thread_warnings;
QtMessageHandler g_previous_handler = nullptr;

void catch_thread_warnings(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    if (msg.contains(QLatin1String("thread"), Qt::CaseInsensitive))
        g_thread_warnings << msg;
    if (g_previous_handler)
        g_previous_handler(type, context, msg);
}

// Holds the GUI thread for `hold_ms` every `every_ms`, from the event loop, as a long repaint or
// a slow X server would.
class WindowHolder : public QObject
{
public:
    WindowHolder(int hold_ms, int every_ms) : m_hold_ms(hold_ms)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            QThread::msleep(ulong(m_hold_ms));
            ++holds;
        });
        m_timer.start(every_ms);
    }
    void stop() { m_timer.stop(); }
    int holds = 0;

private:
    QTimer m_timer;
    int m_hold_ms;
};

} // namespace

class TestConsoleStalls : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<SerialPlotter> w;
    std::unique_ptr<BoxCloser> boxes;
    QTemporaryDir dir;
    QStringList messages;
    // Every sample the window was handed, in order, by its device time.
    QVector<qint64> times;

    QString counts_path() const { return dir.filePath(QStringLiteral("counts")); }

    // The simulator behind the bridge, streaming at `rate` once started. At the full line rate the
    // bridge's FIFO is 4 KiB (real chips have 256 B to 4 KiB): with 1 KiB the terminal and the FIFO
    // hold some 4 ms of the line, less than the system may take to wake the reading thread on a
    // machine busy with other builds, which is not what these tests are about.
    bool start_sim(int rate, const QStringList &more = {})
    {
        const QString bridge = rate > 10000 ? QStringLiteral("16:62:4096") : QStringLiteral("16");
        sim = std::make_unique<SimProcess>();
        return sim->start(QStringList{QStringLiteral("--adapter"), bridge, QStringLiteral("--rate"),
                                      QString::number(rate), QStringLiteral("--counts-file"),
                                      counts_path()} +
                          more);
    }

    // A window on `port`, connected, every batch it is handed also recorded here.
    bool connect_window(const QString &port)
    {
        qputenv("TARNEL_EXTRA_PORTS", port.toLocal8Bit());
        w = std::make_unique<SerialPlotter>();
        w->show();
        connect(w->statusBar(), &QStatusBar::messageChanged, w.get(), [this](const QString &m) {
            if (!m.isEmpty())
                messages << m;
        });
        boxes = std::make_unique<BoxCloser>();
        auto *ports = child<QComboBox>(*w, "cmb_ports");
        ports->setCurrentIndex(ports->findData(port));
        QTest::mouseClick(child<QPushButton>(*w, "btn_connect"), Qt::LeftButton);
        SerialQtReader *reader = reader_of(*w);
        if (!shows_connected(*w) || !reader)
            return false;
        // Queued after the window's own connection: handled once the window has the batch.
        connect(
            reader, &SerialQtReader::batchReady, w.get(),
            [this](const SampleBatch &b) {
                for (const SampleRecord &r : b)
                    times << r.t_ms_rel;
            },
            Qt::QueuedConnection);
        return true;
    }

    void click(const char *button)
    {
        QTest::mouseClick(child<QPushButton>(*w, button), Qt::LeftButton);
    }

    // Lines the simulator sent and those its bridge lost (device and bridge both drop; the
    // bridge counts apart what overflowed its FIFO).
    qint64 count(const char *name) { return sim_counts(counts_path()).value(name, -1); }
    qint64 lost_on_the_way()
    {
        return qMax<qint64>(count("dropped"), 0) + qMax<qint64>(count("lost"), 0);
    }

    // Waits until the window has taken every sample the simulator sent.
    bool all_taken(qint64 sent, int ms)
    {
        return QTest::qWaitFor([&] { return w->history().total() >= sent; }, ms);
    }

    // The times handed to the window never go back, but for `restarts` device restarts.
    int steps_back() const
    {
        int back = 0;
        for (int i = 1; i < times.size(); ++i)
            back += times[i] < times[i - 1];
        return back;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        set_plot_defaults(Qt::white, Qt::black, false);
        g_previous_handler = qInstallMessageHandler(catch_thread_warnings);
    }

    void init()
    {
        g_thread_warnings.clear();
        messages.clear();
        times.clear();
    }

    void cleanup()
    {
        boxes.reset();
        w.reset();
        if (sim)
            sim->stop();
        sim.reset();
        QCOMPARE(g_thread_warnings, QStringList());
    }

    void held_window_loses_no_line_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("hold_ms");
        QTest::addColumn<int>("every_ms");
        // About 12 Mbaud: the bridge's FIFO and the terminal hold some 4 ms of the line.
        QTest::addRow("35,000 lines/s, held 200 ms every second") << 35000 << 200 << 1000;
        // About 2.5 Mbaud, the console's default baud rate.
        QTest::addRow("7,000 lines/s, held 500 ms every 2 s") << 7000 << 500 << 2000;
    }

    // Ten seconds of the line with the window held again and again: every line the device sent
    // reaches the window, in order, and the bridge never had to drop one.
    void held_window_loses_no_line()
    {
        QFETCH(int, rate);
        QFETCH(int, hold_ms);
        QFETCH(int, every_ms);
        constexpr int SECONDS = 10;
        const qint64 lines = qint64(rate) * SECONDS;
        QVERIFY(start_sim(rate, {QStringLiteral("--count"), QString::number(lines)}));
        QVERIFY(connect_window(sim->path()));
        click("btn_start_sampling");
        WindowHolder holder(hold_ms, every_ms);
        QVERIFY(QTest::qWaitFor([&] { return count("sent") + lost_on_the_way() >= lines; },
                                (SECONDS + 30) * 1000));
        holder.stop();
        const qint64 sent = count("sent");
        QVERIFY(all_taken(sent, 10000));
        QTest::qWait(200);
        qInfo("%d lines/s, held %d ms every %d ms (%d times): sent %lld, lost on the way %lld, "
              "taken by the window %lld",
              rate, hold_ms, every_ms, holder.holds, sent, lost_on_the_way(), w->history().total());
        QVERIFY2(holder.holds >= SECONDS * 1000 / every_ms - 1,
                 qPrintable(QString::number(holder.holds)));
        QCOMPARE(lost_on_the_way(), qint64(0));
        QCOMPARE(sent, lines);
        QCOMPARE(w->history().total(), sent);
        QCOMPARE(qint64(times.size()), sent);
        QCOMPARE(steps_back(), 0);
    }

    // The cable is pulled while the window is held: the lines that crossed before it reach the
    // window before the news of the loss, and the window then disconnects by itself, without a
    // word to the dead port.
    void device_lost_while_the_window_is_held()
    {
        const QString link = dir.filePath(QStringLiteral("port"));
        QVERIFY(start_sim(7000, {QStringLiteral("--link"), link, QStringLiteral("--unplug-every"),
                                 QStringLiteral("2")}));
        QElapsedTimer since_start;
        since_start.start();
        QVERIFY(connect_window(link));
        click("btn_start_sampling");
        // Held from before the pull (2 s after the simulator began) until after it.
        const qint64 hold_at = qMax<qint64>(0, 1500 - since_start.elapsed());
        bool held = false;
        QTimer::singleShot(int(hold_at), w.get(), [&] {
            QThread::msleep(1200);
            held = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(held, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!shows_connected(*w), 5000);
        QTest::qWait(200);
        const qint64 crossed = sim->reported("unplugged after (\\d+) sample lines");
        qInfo("pulled after %lld lines; the window took %lld, lost on the way %lld", crossed,
              w->history().total(), lost_on_the_way());
        QVERIFY(crossed > 7000);
        QCOMPARE(lost_on_the_way(), qint64(0));
        QCOMPARE(w->history().total(), crossed);
        QCOMPARE(qint64(times.size()), crossed);
        QCOMPARE(steps_back(), 0);
        QVERIFY(messages.contains(
            QStringLiteral("Error: Read error: the device is no longer connected")));
        QVERIFY(!reader_of(*w) || !reader_of(*w)->is_open());
        QVERIFY(!sim->commands().contains(QStringLiteral("T")));
    }

    // The device restarts while the window is held: its new clock's samples follow the old
    // ones, none lost.
    void device_restart_while_the_window_is_held()
    {
        constexpr qint64 LINES = 7000 * 4;
        QVERIFY(start_sim(7000, {QStringLiteral("--restart-at"), QStringLiteral("2"),
                                 QStringLiteral("--count"), QString::number(LINES)}));
        QElapsedTimer since_start;
        since_start.start();
        QVERIFY(connect_window(sim->path()));
        click("btn_start_sampling");
        const qint64 hold_at = qMax<qint64>(0, 1500 - since_start.elapsed());
        bool held = false;
        QTimer::singleShot(int(hold_at), w.get(), [&] {
            QThread::msleep(1200);
            held = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(held, 10000);
        QVERIFY(QTest::qWaitFor([&] { return count("sent") + lost_on_the_way() >= LINES; }, 30000));
        QVERIFY(all_taken(LINES, 10000));
        QTest::qWait(200);
        QCOMPARE(lost_on_the_way(), qint64(0));
        QCOMPARE(w->history().total(), LINES);
        QCOMPARE(qint64(times.size()), LINES);
        // One step back: the restart, which the window shows as a clock from 0 again.
        QCOMPARE(steps_back(), 1);
        QVERIFY(shows_connected(*w));
    }

    // Disconnect pressed the moment a held window comes back, its notes still on their way:
    // every line the reader cut reaches the window before "Disconnected", the stop command
    // leaves, and nothing on the port's thread outlives the reader.
    void disconnect_as_a_held_window_comes_back()
    {
        QVERIFY(start_sim(35000, {QStringLiteral("--persist")}));
        QVERIFY(connect_window(sim->path()));
        click("btn_start_sampling");
        QTest::qWait(500);
        QPointer<SerialQtReader> reader = reader_of(*w);
        quint64 cut = 0;
        bool done = false;
        QTimer::singleShot(0, w.get(), [&] {
            QThread::msleep(300);
            click("btn_disconnect");
            cut = reader ? reader->sample_lines() : 0;
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!reader, 5000);
        QTest::qWait(200);
        QVERIFY(!shows_connected(*w));
        QCOMPARE(messages.value(messages.size() - 1), QStringLiteral("Disconnected"));
        QVERIFY(cut > 35000 / 2);
        QCOMPARE(w->history().total(), qint64(cut));
        QCOMPARE(steps_back(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(sim->commands().contains(QStringLiteral("T")), 5000);
        QCOMPARE(lost_on_the_way(), qint64(0));
    }
};

QTEST_MAIN(TestConsoleStalls)
#include "tst_console_stalls.moc"
