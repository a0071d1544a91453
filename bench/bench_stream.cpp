// The console streaming from the encoder simulator over a pseudo-terminal, offscreen at
// 1366 x 768, operated through its own buttons: Connect, START SAMPLING, and after the
// sampling time STOP SAMPLING. Prints what the simulator sent and the console ingested,
// the console's CPU time, the event-loop latency (a call posted to the GUI thread every 20 ms
// from another thread, as a click would meet it), the display tick intervals and the memory
// figures. Runs on whatever platform QT_QPA_PLATFORM names (offscreen when unset).
//
//   bench_stream [--rate LINES_PER_S] [--seconds S] [--chunk-ms MS] [--without-readouts]
//                [--restart-at SEC]   (the device restarts once, its clock back to 0)
//
// --without-readouts delivers the batches (queued, as the window does) to the page arithmetic
// and history ring alone, so that the cost of writing the readouts and the dial shows as the
// difference from a normal run.

#include "app/startup.h"
#include "bench/bench_support.h"
#include "device/serial_qt_reader.h"
#include "display/plot_widget.h"
#include "display/position_dial.h"

#include <QApplication>
#include <QByteArray>
#include <QColor>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

// utime + stime of another process, from /proc/PID/stat.
double cpu_seconds_of(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray s = f.readAll();
    const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Counts the paint events of one widget.
class PaintCounter : public QObject
{
public:
    qint64 paints = 0;
    bool counting = false;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (counting && event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

void wait_ms(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

template <typename F> bool wait_for(F cond, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms)
            return false;
        wait_ms(5);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    double rate = 7300;
    double seconds = 40;
    QString chunk_ms = QStringLiteral("1");
    QString restart_at; // device restart after this many seconds of device time
    bool readouts = true;
    for (int i = 1; i < argc; ++i) {
        const bool value = i + 1 < argc;
        if (!std::strcmp(argv[i], "--without-readouts"))
            readouts = false;
        else if (value && !std::strcmp(argv[i], "--rate"))
            rate = std::atof(argv[++i]);
        else if (value && !std::strcmp(argv[i], "--seconds"))
            seconds = std::atof(argv[++i]);
        else if (value && !std::strcmp(argv[i], "--chunk-ms"))
            chunk_ms = QString::fromLocal8Bit(argv[++i]);
        else if (value && !std::strcmp(argv[i], "--restart-at"))
            restart_at = QString::fromLocal8Bit(argv[++i]);
    }

    // The console's own start-up environment (its platform choices weigh on memory).
    apply_environment_defaults();
    set_plot_defaults(QColor(QStringLiteral("#ffffff")), QColor(QStringLiteral("#000000")),
                      ANTI_ALIAS);
    QApplication app(argc, argv);

    // TARNEL_BENCH_SIM names another simulator, so that builds compared with each other are
    // fed by the same one.
    QProcess sim;
    sim.setProgram(qEnvironmentVariableIsEmpty("TARNEL_BENCH_SIM")
                       ? QStringLiteral(ENCODER_SIM_PATH)
                       : qEnvironmentVariable("TARNEL_BENCH_SIM"));
    QStringList sim_args{QStringLiteral("--rate"),       QString::number(rate, 'f', 0),
                         QStringLiteral("--time-scale"), QStringLiteral("1"),
                         QStringLiteral("--chunk-ms"),   chunk_ms};
    if (!restart_at.isEmpty())
        sim_args << QStringLiteral("--restart-at") << restart_at;
    sim.setArguments(sim_args);
    sim.start();
    QByteArray sim_out;
    if (!sim.waitForStarted(10000))
        return std::printf("cannot start %s\n", qPrintable(sim.program())), 1;
    while (!sim_out.contains('\n') && sim.waitForReadyRead(10000))
        sim_out += sim.readAllStandardOutput();
    const QString port = QString::fromLocal8Bit(sim_out.left(sim_out.indexOf('\n'))).trimmed();
    if (port.isEmpty())
        return std::printf("the simulator printed no port\n"), 1;
    qputenv("TARNEL_EXTRA_PORTS", port.toLocal8Bit());

    SerialPlotter w;
    w.show();
    w.resize(1366, 768);
    auto *const ports = w.findChild<QComboBox *>(QStringLiteral("cmb_ports"));
    ports->setCurrentIndex(ports->findData(port));

    // Accepts the "Command Sent" boxes as soon as they show.
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            box->accept();
    });
    boxes.start(10);

    auto *const start_stop = w.findChild<QPushButton *>(QStringLiteral("btn_start_sampling"));
    auto *const disconnect = w.findChild<QPushButton *>(QStringLiteral("btn_disconnect"));
    w.findChild<QPushButton *>(QStringLiteral("btn_connect"))->click();
    SerialQtReader *reader = nullptr;
    if (!wait_for(
            [&] {
                reader = w.findChild<SerialQtReader *>();
                return disconnect->isEnabled() && reader;
            },
            10000))
        return std::printf("could not connect to %s\n", qPrintable(port)), 1;
    qint64 emitted = 0;
    QObject::connect(reader, &SerialQtReader::batchReady,
                     [&](const SampleBatch &b) { emitted += b.size(); });
    if (!readouts) {
        QObject::disconnect(reader, &SerialQtReader::batchReady, &w, nullptr);
        QObject::connect(
            reader, &SerialQtReader::batchReady, &w,
            [&w](const SampleBatch &batch) { SerialPlotterProbe::hand_batch_to_pages(w, batch); },
            Qt::QueuedConnection);
    }

    TickClock ticks;
    w.findChild<QTimer *>(QStringLiteral("timer"))->installEventFilter(&ticks);
    PaintCounter dial_paints;
    w.findChild<PositionDial *>(QStringLiteral("dial"))->installEventFilter(&dial_paints);
    // RSS at the end of the second page: the last reading before page 2 became current, so
    // that it is compared with the end of the run at the same point of a page (a full page).
    long rss_page2 = -1;
    long rss_prev = -1;
    double page2_s = -1;
    double prev_s = -1;
    QElapsedTimer run;
    // The plots show page 2 from its flip on.
    const auto *speed_plot = w.findChild<PlotWidget *>(QStringLiteral("p_rpm"));
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!run.isValid())
            return;
        if (rss_page2 < 0 && speed_plot->x_range().lower >= 2 * PAGE_SECONDS) {
            rss_page2 = rss_prev;
            page2_s = prev_s;
        }
        rss_prev = status_kb("VmRSS:");
        prev_s = double(run.nsecsElapsed()) / 1e9;
    });
    watch.start(20);
    LatencyProbe latency(&w);
    latency.start();
    wait_ms(200);

    const long rss_start = status_kb("VmRSS:");
    const double sim_cpu0 = cpu_seconds_of(sim.processId());
    const double cpu0 = cpu_seconds_self();
    run.start();
    ticks.recording = true;
    dial_paints.counting = true;
    latency.record(true);
    start_stop->click();
    wait_ms(int(seconds * 1000));
    latency.record(false);
    ticks.recording = false;
    dial_paints.counting = false;
    const double wall = double(run.nsecsElapsed()) / 1e9;
    const double cpu = cpu_seconds_self() - cpu0;
    const double sim_cpu = cpu_seconds_of(sim.processId()) - sim_cpu0;
    const long rss_end = status_kb("VmRSS:");
    start_stop->click(); // STOP SAMPLING
    latency.stop();
    const std::vector<double> latency_ms = latency.samples();

    // Everything the simulator wrote before the stop reaches the window.
    qint64 last = -1;
    QElapsedTimer quiet;
    quiet.start();
    wait_for(
        [&] {
            if (emitted != last) {
                last = emitted;
                quiet.restart();
            }
            return quiet.elapsed() > 1000 && SerialPlotterProbe::samples_taken(w) == emitted;
        },
        30000);
    sim.terminate();
    sim.waitForFinished(10000);
    sim_out += sim.readAllStandardOutput();
    const auto m = QRegularExpression(QStringLiteral("sent (\\d+) sample lines"))
                       .match(QString::fromLatin1(sim_out));
    const qint64 sent = m.hasMatch() ? m.captured(1).toLongLong() : -1;
    const qint64 ingested = SerialPlotterProbe::samples_taken(w);

    std::printf(
        "stream rate %.0f lines/s, chunk %s ms, sampled %.1f s, platform %s, window %dx%d%s%s\n",
        rate, qPrintable(chunk_ms), wall, qPrintable(QGuiApplication::platformName()), w.width(),
        w.height(), readouts ? "" : ", readouts and dial not written",
        restart_at.isEmpty()
            ? ""
            : qPrintable(QStringLiteral(", device restarts at %1 s of its time").arg(restart_at)));
    std::printf("  lines sent by the simulator:   %lld (%.1f%% of %.0f due at the rate)\n",
                static_cast<long long>(sent), 100.0 * double(sent) / (rate * wall), rate * wall);
    std::printf("  samples ingested by the window: %lld (reader emitted %lld), lost %lld\n",
                static_cast<long long>(ingested), static_cast<long long>(emitted),
                static_cast<long long>(sent - ingested));
    std::printf("  console CPU: %.1f%% of one core (%.2f s in %.1f s), per line: %.2f us; "
                "simulator CPU %.1f%%\n",
                100.0 * cpu / wall, cpu, wall, ingested > 0 ? 1e6 * cpu / double(ingested) : 0.0,
                100.0 * sim_cpu / wall);
    std::printf("  event-loop latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu calls posted "
                "every 20 ms from another thread)\n",
                percentile(latency_ms, 0.5), percentile(latency_ms, 0.99),
                latency_ms.empty() ? 0.0 : *std::max_element(latency_ms.begin(), latency_ms.end()),
                latency_ms.size());
    std::printf("  display tick interval: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu intervals)\n",
                percentile(ticks.intervals_ms, 0.5), percentile(ticks.intervals_ms, 0.99),
                ticks.intervals_ms.empty()
                    ? 0.0
                    : *std::max_element(ticks.intervals_ms.begin(), ticks.intervals_ms.end()),
                ticks.intervals_ms.size());
    std::printf("  repaints of the dial: %.0f per second\n", double(dial_paints.paints) / wall);
    std::printf("  peak RSS: %.1f MB; RSS at start %.1f MB\n", double(status_kb("VmHWM:")) / 1024,
                double(rss_start) / 1024);
    if (rss_page2 >= 0)
        std::printf("  RSS growth from the end of the second page (%.1f s) to the end: %+.1f MB "
                    "(%.1f -> %.1f MB)\n",
                    page2_s, double(rss_end - rss_page2) / 1024, double(rss_page2) / 1024,
                    double(rss_end) / 1024);
    else
        std::printf("  RSS growth from the end of the second page: n/a (run shorter than two "
                    "pages)\n");
    std::fflush(stdout);
    return 0;
}
