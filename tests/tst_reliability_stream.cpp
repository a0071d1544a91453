// The console against a hostile line, over a real pseudo-terminal: minutes of random
// bytes with sample lines among them, and a device that is killed mid-stream.
// TARNEL_SOAK_SECONDS sets the length of the soak (default 120).

#include "console/serial_plotter.h"
#include "pty_pair.h"
#include "sim_process.h"
#include "test_support.h"
#include "tst_reliability_support.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

using namespace reliability;

namespace {

constexpr int SOAK_RATE = 10000;          // sample lines per second
constexpr qint64 RSS_GROWTH_MAX_KB = 100 * 1024;
constexpr int TICK_WINDOW_MS = 10000;
constexpr double IDLE_CPU_MAX = 0.30;     // of one core
constexpr int IDLE_MEASURE_MS = 3000;

struct Probe
{
    qint64 at_ms;
    qint64 rss_kb;
    qint64 ticks;
    bool connected;
};

} // namespace

class TestReliabilityStream : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SerialPlotter> w;
    std::unique_ptr<BoxCloser> boxes;

    // A new window listing `port`, selected; the old window (if any) goes first.
    bool open_window(const QString &port)
    {
        boxes.reset();
        w.reset();
        qputenv("TARNEL_EXTRA_PORTS", port.toLocal8Bit());
        w = std::make_unique<SerialPlotter>();
        w->show();
        boxes = std::make_unique<BoxCloser>();
        return select_port(port);
    }

    bool select_port(const QString &port)
    {
        const int idx = child<QComboBox>(*w, "cmb_ports")->findData(port);
        if (idx >= 0)
            child<QComboBox>(*w, "cmb_ports")->setCurrentIndex(idx);
        return idx >= 0;
    }

    void click(QPushButton *b) { QTest::mouseClick(b, Qt::LeftButton); }

    // Writes all of `data` to the device side while the console goes on reading.
    static bool feed(PtyPair &pty, const QByteArray &data)
    {
        qsizetype done = 0;
        QElapsedTimer t;
        t.start();
        while (done < data.size()) {
            const ssize_t n = ::write(pty.master(), data.constData() + done, size_t(data.size() - done));
            if (n > 0)
                done += n;
            else if (t.elapsed() > 120000)
                return false;
            else
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }

private slots:
    void initTestCase() { set_plot_defaults(Qt::white, Qt::black, false); }

    void cleanup()
    {
        boxes.reset();
        w.reset();
    }

    // Every sample line the simulator wrote whole among the junk is decoded, memory stays
    // flat and the display keeps ticking.
    void soak_with_garbage()
    {
        const int seconds = env_int("TARNEL_SOAK_SECONDS", 120);
        SimProcess sim;
        QVERIFY(sim.start({QStringLiteral("--garbage"), QStringLiteral("--garbage-ratio"),
                           QStringLiteral("0.2"), QStringLiteral("--seed"), QStringLiteral("4242"),
                           QStringLiteral("--rate"), QString::number(SOAK_RATE),
                           QStringLiteral("--duration"), QString::number(seconds)}));
        QVERIFY(open_window(sim.path()));
        click(child<QPushButton>(*w, "btn_connect"));
        QVERIFY(shows_connected(*w));
        qint64 decoded = 0;
        connect(reader_of(*w), &SerialQtReader::batchReady, w.get(),
                [&decoded](const SampleBatch &b) { decoded += b.size(); });
        qint64 ticks = 0;
        connect(child<QTimer>(*w, "timer"), &QTimer::timeout, w.get(), [&ticks] { ++ticks; });
        click(child<QPushButton>(*w, "btn_start_sampling"));
        QCOMPARE(boxes->seen.value(0), QStringLiteral("Command Sent|START SAMPLING sent."));

        // The simulator streams for `seconds` from its start, then ends by itself.
        QElapsedTimer clock;
        clock.start();
        std::vector<Probe> probes;
        while (sim.running() && clock.elapsed() < (seconds + 120) * 1000LL) {
            QTest::qWait(1000);
            probes.push_back({clock.elapsed(), vm_rss_kb(), ticks, shows_connected(*w)});
        }
        QVERIFY2(!sim.running(), "the simulator did not end");
        const qint64 sent = sim.reported("sent (\\d+) sample lines");
        QVERIFY(sent > 0);
        QTRY_COMPARE_WITH_TIMEOUT(decoded, sent, 20000);
        QTRY_COMPARE(w->history().total(), decoded);

        // Memory after warm-up, and display ticks over each 10 s while the stream ran.
        const qint64 warm_ms = qMin<qint64>(10000, seconds * 250LL);
        qint64 base_kb = -1;
        qint64 peak_kb = 0;
        for (const Probe &p : probes) {
            if (p.at_ms >= warm_ms && base_kb < 0)
                base_kb = p.rss_kb;
            if (base_kb >= 0)
                peak_kb = std::max(peak_kb, p.rss_kb);
        }
        QVERIFY(base_kb > 0);
        qint64 last_window_ticks = -1;
        qint64 min_window_ticks = -1;
        const qint64 stream_end_ms = qint64(seconds) * 1000;
        for (size_t i = 0; i < probes.size(); ++i) {
            for (size_t j = i + 1; j < probes.size(); ++j) {
                if (probes[j].at_ms - probes[i].at_ms < TICK_WINDOW_MS)
                    continue;
                if (probes[j].at_ms <= stream_end_ms) {
                    const qint64 n = probes[j].ticks - probes[i].ticks;
                    last_window_ticks = n;
                    min_window_ticks = min_window_ticks < 0 ? n : std::min(min_window_ticks, n);
                }
                break;
            }
        }
        const qint64 expected_ticks = TICK_WINDOW_MS / UPDATE_TIME_MS;
        qInfo("soak %d s at %d lines/s: sent %lld sample lines, decoded %lld; %lld junk bytes, "
              "%lld bytes in all",
              seconds, SOAK_RATE, sent, decoded, sim.reported("garbage (\\d+) bytes"),
              sim.reported("wrote (\\d+) bytes"));
        qInfo("soak memory: VmRSS %lld kB after warm-up, peak %lld kB (growth %lld kB)", base_kb,
              peak_kb, peak_kb - base_kb);
        qInfo("soak display ticks per 10 s: last %lld, lowest %lld, nominal %lld", last_window_ticks,
              min_window_ticks, expected_ticks);
        QVERIFY2(peak_kb - base_kb < RSS_GROWTH_MAX_KB, "memory grew during the soak");
        QVERIFY2(last_window_ticks >= expected_ticks / 3, "the display tick starved");
        // Connected for as long as the device streamed; its end then closed the link.
        for (const Probe &p : probes)
            if (p.at_ms < stream_end_ms)
                QVERIFY2(p.connected, qPrintable(QStringLiteral("disconnected at %1 ms").arg(p.at_ms)));
        QTRY_VERIFY(!shows_connected(*w));
    }

    // A device whose clock stands still (or restarted far behind the time base) keeps every
    // sample on the current page: the page stops growing at its cap, the readouts go on.
    void frozen_device_clock()
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        QVERIFY(open_window(pty.slave_path()));
        click(child<QPushButton>(*w, "btn_connect"));
        QVERIFY(shows_connected(*w));
        constexpr int block_lines = 1000;
        const int blocks = PAGE_SAMPLES_MAX / block_lines + 50;
        QByteArray block;
        for (int i = 0; i < block_lines; ++i)
            block += "5000 00 00 04 03 00 00 40 1F 00\n";
        const qint64 rss0 = vm_rss_kb();
        QVERIFY(feed(pty, "\n")); // the end of the line the port opened in
        for (int b = 0; b < blocks; ++b)
            QVERIFY(feed(pty, block));
        const qint64 lines = qint64(blocks) * block_lines;
        QTRY_COMPARE_WITH_TIMEOUT(w->history().total(), lines, 60000);
        qInfo("frozen clock: %lld samples ingested, %d on the page, VmRSS %lld -> %lld kB", lines,
              int(w->pages().current_x().size()), rss0, vm_rss_kb());
        QCOMPARE(w->pages().page_index(), qint64(0));
        QCOMPARE(int(w->pages().current_x().size()), PAGE_SAMPLES_MAX);
        QCOMPARE(int(w->pages().current_ang().size()), PAGE_SAMPLES_MAX);
        QTRY_COMPARE(child<QLineEdit>(*w, "edt_turns_val")->text(), QStringLiteral("3"));
    }

    void device_vanishes_data()
    {
        QTest::addColumn<bool>("streaming");
        QTest::addRow("mid-stream") << true;
        QTest::addRow("while idle") << false;
    }

    // The device is killed: the console neither crashes nor spins, says once that the link is
    // gone and goes back to the disconnected state by itself, and a new device can be connected.
    void device_vanishes()
    {
        QFETCH(bool, streaming);
        // The device keeps its port name when it comes back, as an adapter plugged in again.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString port = dir.filePath(QStringLiteral("encoder"));
        const QStringList sim_args{QStringLiteral("--autostart"), QStringLiteral("--rate"),
                                   QStringLiteral("5000"), QStringLiteral("--link"), port};
        auto sim = std::make_unique<SimProcess>();
        QVERIFY(sim->start(sim_args));
        QVERIFY(open_window(port));
        click(child<QPushButton>(*w, "btn_connect"));
        QVERIFY(shows_connected(*w));
        QTRY_VERIFY_WITH_TIMEOUT(w->history().total() > 100, 10000);
        if (!streaming) {
            click(child<QPushButton>(
                *w,
                "btn_start_sampling")); // starts the console's view, and S to a streaming device
            click(child<QPushButton>(*w, "btn_start_sampling")); // T: the line falls quiet
            const bool quiet = QTest::qWaitFor(
                [&] { return sim->commands().endsWith(QStringLiteral("T")); }, 10000);
            QVERIFY(quiet);
        } else {
            click(child<QPushButton>(*w, "btn_start_sampling"));
            QVERIFY(shows_sampling(*w));
        }
        QPointer<SerialQtReader> old_reader = reader_of(*w);
        QStringList errors;
        connect(old_reader.data(), &SerialQtReader::error, w.get(),
                [&errors](const QString &e) { errors << e; });
        QStringList messages;
        connect(w->statusBar(), &QStatusBar::messageChanged, w.get(), [&messages](const QString &m) {
            if (!m.isEmpty())
                messages << m;
        });
        sim->kill();
        // Its port goes with it, as an unplugged adapter's device node does. (The killed
        // simulator leaves its link behind, pointing at a pseudo-terminal number that another
        // program on the machine may be given next.)
        QVERIFY(QFile::remove(port));

        QTRY_VERIFY_WITH_TIMEOUT(!shows_connected(*w), 10000);
        // Let any further notice of the loss arrive, then measure with the window left alone.
        QTest::qWait(500);
        const double cpu0 = cpu_seconds();
        QElapsedTimer wall;
        wall.start();
        QTest::qWait(IDLE_MEASURE_MS);
        const double share = (cpu_seconds() - cpu0) / (double(wall.elapsed()) / 1000.0);
        qInfo("CPU after the device vanished (%s): %.1f %% of one core",
              streaming ? "mid-stream" : "idle", share * 100);
        QVERIFY2(share < IDLE_CPU_MAX, "the console spins on the dead port");

        // Reported once, and what the operator is left with is the reason, in plain words.
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors[0], QStringLiteral("Read error: the device is no longer connected"));
        QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("Error: ") + errors[0]);
        QVERIFY2(!messages.contains(QStringLiteral("Disconnected")), qPrintable(messages.join('|')));
        QCOMPARE(child<QLabel>(*w, "_calib_label")->text(), QString::fromUtf8("CAL: —"));
        QCOMPARE(child<QPushButton>(*w, "btn_start_sampling")->text(),
                 QStringLiteral("START SAMPLING"));

        run_deferred_deletes();
        QVERIFY(old_reader.isNull());
        QVERIFY(w->findChildren<SerialQtReader *>().isEmpty());
        QVERIFY(!shows_connected(*w));
        QCOMPARE(child<QLabel>(*w, "lbl_status")->text(), QStringLiteral("Disconnected"));
        QCOMPARE(child<QLabel>(*w, "lbl_status")->styleSheet(),
                 QStringLiteral("color:#aa0000; font-weight:800;"));
        QVERIFY(child<QPushButton>(*w, "btn_connect")->isEnabled());
        QVERIFY(!child<QPushButton>(*w, "btn_disconnect")->isEnabled());
        QCOMPARE(controls_off_table(*w, Mode::Disconnected), QStringList());

        // Its port has left the list by now, and the reason stays in the status bar.
        QCOMPARE(child<QComboBox>(*w, "cmb_ports")->findData(port), -1);
        QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("Error: ") + errors[0]);

        // The device is back on the same port: the console says so and has it selected, and
        // Connect works as on a first connection.
        sim = std::make_unique<SimProcess>();
        QVERIFY(sim->start(sim_args));
        QTRY_COMPARE_WITH_TIMEOUT(w->statusBar()->currentMessage(),
                                  port + QStringLiteral(" is back: press Connect"), 5000);
        QCOMPARE(child<QComboBox>(*w, "cmb_ports")->currentData().toString(), port);
        const qint64 before = w->history().total();
        click(child<QPushButton>(*w, "btn_connect"));
        QVERIFY(shows_connected(*w));
        QTRY_COMPARE(w->statusBar()->currentMessage(), QStringLiteral("Connected: %1 @ 2500000").arg(port));
        QCOMPARE(controls_off_table(*w, Mode::Idle), QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(w->history().total() > before + 100, 10000);
        click(child<QPushButton>(*w, "btn_start_sampling"));
        QVERIFY(shows_sampling(*w));
        QCOMPARE(controls_off_table(*w, Mode::Sampling), QStringList());
        click(child<QPushButton>(*w, "btn_disconnect"));
        QVERIFY(QTest::qWaitFor([&] { return !sim->running(); }, 10000));
    }
};

int main(int argc, char **argv)
{
    test_support::use_offscreen_platform();
    QApplication app(argc, argv);
    TestReliabilityStream t;
    return QTest::qExec(&t, argc, argv);
}
#include "tst_reliability_stream.moc"
