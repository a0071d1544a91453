// The console streaming from the encoder simulator over a pseudo-terminal, offscreen at
// 1366 x 768, operated through its own buttons: Connect, START SAMPLING, and after the
// sampling time STOP SAMPLING. Prints what the simulator sent and the console ingested,
// the console's CPU time, the event-loop latency (a call posted to the GUI thread every 20 ms
// from another thread, as a click would meet it), the display tick intervals and the memory
// figures; the GUI thread's wake-ups, the events the event loop delivered by kind, and under
// xcb the pixels handed to the X server and the X server's own CPU (its pid in
// TARNEL_BENCH_XSERVER_PID). Runs on whatever platform QT_QPA_PLATFORM names (offscreen when
// unset).
//
//   bench_stream [--rate LINES_PER_S] [--seconds S] [--chunk-ms MS] [--without-readouts]
//                [--restart-at SEC]   (the device restarts once, its clock back to 0)
//                [--idle]             (connected, sampling never started)
//                [--trace-ticks FILE]
//                [--adapter MS[:BYTES[:FIFO]]] (the simulator's bridge, which may lose)
//                [--hold MS --hold-every MS] (the GUI thread held MS ms every MS ms, as a
//                                     busy window would be: a timer whose handler sleeps)
//
// The benchmark's own probes are kept off the console's account: message boxes are accepted
// when they show (no polling timer), RSS is read from /proc/self/statm at the display tick
// (no wake-up of its own), and the CPU time of the probes (the latency probe's thread, the
// handler hooked to the display tick) is measured and left out of the console's figure.
//
// The display tick interval is stamped twice: when the timer's event arrives, before the window
// handles it, and at the timer's timeout after the window's own handler has run (as a harness
// connected to the timer sees it). --trace-ticks times every event the event loop delivers and
// writes, per display tick, how late it came against the timer's 60 ms grid and what ran
// between its due time and its delivery.
//
// --without-readouts delivers the batches (queued, as the window does) to the page arithmetic
// and history ring alone, so that the cost of writing the readouts and the dial shows as the
// difference from a normal run.

#include "app/startup.h"
#include "bench/bench_support.h"
#include "bench/bench_xcb_count.h"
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
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

XCB_COUNT_PUT_IMAGE(xcb_put_image)
XCB_COUNT_PUT_IMAGE(xcb_put_image_checked)
XCB_COUNT_SHM_PUT_IMAGE(xcb_shm_put_image)
XCB_COUNT_SHM_PUT_IMAGE(xcb_shm_put_image_checked)
XCB_COUNT_COPY_AREA(xcb_copy_area)
XCB_COUNT_COPY_AREA(xcb_copy_area_checked)

// The event loop's sleeps: the GUI thread's voluntary context switches inside the event
// dispatcher's poll (glib's main loop polls through poll()). Other sleeps, such as a terminal's
// read waiting for the kernel's own input work, are not the event loop being woken.
namespace
{
std::atomic<pthread_t> g_gui_thread{};
std::atomic<long> g_loop_wake_ups{0};
long thread_wake_ups();
} // namespace

extern "C" int poll(pollfd *fds, nfds_t n, int timeout)
{
    using Fn = int (*)(pollfd *, nfds_t, int);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "poll"));
    if (timeout == 0 || !pthread_equal(pthread_self(), g_gui_thread.load()))
        return real(fds, n, timeout);
    const long before = thread_wake_ups();
    const int r = real(fds, n, timeout);
    g_loop_wake_ups += thread_wake_ups() - before;
    return r;
}

namespace
{

// This thread's CPU time in nanoseconds.
qint64 thread_cpu_ns()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Resident set in kB, from the one short line of /proc/self/statm.
long statm_rss_kb()
{
    const int fd = ::open("/proc/self/statm", O_RDONLY);
    if (fd < 0)
        return -1;
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return -1;
    buf[n] = 0;
    long size = 0;
    long resident = 0;
    if (std::sscanf(buf, "%ld %ld", &size, &resident) != 2)
        return -1;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Voluntary context switches of the calling thread: how often it slept and was woken.
long thread_wake_ups()
{
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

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

// Times every event delivered from the event loop (not those sent from inside a handler).
class TracingApp : public QApplication
{
public:
    using QApplication::QApplication;

    struct Entry {
        qint64 start_ns;
        qint64 ns;
        int type;
        const QObject *receiver;
    };
    bool tracing = false;
    bool counting = false;
    // Events the event loop delivered while counting, by kind.
    qint64 queued_calls = 0;
    qint64 timer_events = 0;
    qint64 port_events = 0; // socket notifiers: the port, the X connection
    qint64 other_events = 0;
    const QObject *tick_timer = nullptr;
    std::vector<Entry> entries;
    std::vector<QByteArray> names; // receiver class, by entry
    QElapsedTimer clock;

    bool notify(QObject *receiver, QEvent *event) override
    {
        const int kind = event->type();
        // "Command Sent" and the like are accepted as they show.
        if (kind == QEvent::Show)
            if (auto *box = qobject_cast<QMessageBox *>(receiver))
                QMetaObject::invokeMethod(box, &QMessageBox::accept, Qt::QueuedConnection);
        if (counting && m_depth == 0) {
            if (kind == QEvent::MetaCall)
                ++queued_calls;
            else if (kind == QEvent::Timer)
                ++timer_events;
            else if (kind == QEvent::SockAct)
                ++port_events;
            else
                ++other_events;
        }
        if (!tracing || m_depth > 0) {
            ++m_depth;
            const bool r = QApplication::notify(receiver, event);
            --m_depth;
            return r;
        }
        const int type = event->type();
        QByteArray name = receiver->metaObject()->className();
        if (type == QEvent::MetaCall)
            name += " metacall";
        const qint64 t0 = clock.nsecsElapsed();
        ++m_depth;
        const bool r = QApplication::notify(receiver, event);
        --m_depth;
        entries.push_back({t0, clock.nsecsElapsed() - t0, type, receiver});
        names.push_back(name);
        return r;
    }

private:
    int m_depth = 0;
};

// Per display tick: its lateness against the grid its precise timer keeps, and what the
// event loop delivered between its due time and its delivery.
void write_tick_trace(const TracingApp &app, const QString &path)
{
    std::vector<size_t> ticks;
    for (size_t i = 0; i < app.entries.size(); ++i)
        if (app.entries[i].receiver == app.tick_timer && app.entries[i].type == QEvent::Timer)
            ticks.push_back(i);
    if (ticks.size() < 2)
        return;
    // The grid as the precise timer keeps it: each tick is due one interval after the last one
    // was due, unless that had passed when the last one fired; then one interval after that.
    std::vector<qint64> due(ticks.size());
    due[0] = app.entries[ticks[0]].start_ns;
    for (size_t k = 1; k < ticks.size(); ++k) {
        const qint64 fired = app.entries[ticks[k - 1]].start_ns;
        const qint64 next = due[k - 1] + 60000000;
        due[k] = next >= fired ? next : fired + 60000000;
    }
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Text))
        return;
    QTextStream out(&f);
    std::vector<double> late;
    std::map<QByteArray, std::pair<int, double>> blame_late; // over ticks late by > 5 ms
    int late_ticks = 0;
    size_t from = 0;
    for (size_t k = 0; k < ticks.size(); ++k) {
        const auto &t = app.entries[ticks[k]];
        const double ms = double(t.start_ns - due[k]) / 1e6;
        late.push_back(ms);
        std::map<QByteArray, std::pair<int, double>> ran;
        for (size_t i = from; i < ticks[k]; ++i) {
            const auto &e = app.entries[i];
            if (e.start_ns + e.ns < due[k])
                continue;
            auto &slot = ran[app.names[i] + " " + QByteArray::number(e.type)];
            slot.first += 1;
            slot.second += double(e.ns) / 1e6;
        }
        from = ticks[k] + 1;
        out << QString::asprintf("tick %zu late %.2f ms, handled in %.2f ms;", k, ms,
                                 double(t.ns) / 1e6);
        for (const auto &[name, v] : ran)
            out << ' ' << name << " x" << v.first << QString::asprintf(" %.2f ms;", v.second);
        out << '\n';
        if (ms > 5) {
            ++late_ticks;
            for (const auto &[name, v] : ran) {
                blame_late[name].first += v.first;
                blame_late[name].second += v.second;
            }
        }
    }
    std::printf("  display tick lateness against its grid: p50 %.1f ms, p99 %.1f ms, max %.1f "
                "ms; %d of %zu ticks later than 5 ms; what ran ahead of those (event type, count, "
                "total ms):\n",
                percentile(late, 0.5), percentile(late, 0.99),
                *std::max_element(late.begin(), late.end()), late_ticks, ticks.size());
    std::vector<std::pair<double, QByteArray>> top;
    top.reserve(blame_late.size());
    for (const auto &[name, v] : blame_late)
        top.push_back({v.second, name + QByteArray(" x") + QByteArray::number(v.first)});
    std::sort(top.rbegin(), top.rend());
    for (size_t i = 0; i < top.size() && i < 8; ++i)
        std::printf("    %s: %.1f ms\n", top[i].second.constData(), top[i].first);
}

// At the display tick, after the window's own handler: the tick interval as a harness connected
// to the timer sees it, and RSS at the end of the second page (the last reading before page 2
// became current, so that it is compared with the end of the run at the same point of a page, a
// full page), read on a wake-up the console has anyway.
class TickProbe : public QObject
{
public:
    TickProbe(const TickClock &ticks, const PlotWidget &speed_plot)
        : m_ticks(ticks), m_plot(speed_plot)
    {
        m_clock.start();
    }

    std::vector<double> timeout_ms;
    long rss_page2 = -1;
    double page2_s = -1;
    qint64 cpu_ns = 0; // this handler's own CPU time while recording
    QElapsedTimer run; // started with the run

    void on_timeout()
    {
        const qint64 cpu_at = thread_cpu_ns();
        const qint64 now = m_clock.nsecsElapsed();
        if (m_ticks.recording && m_last >= 0)
            timeout_ms.push_back(double(now - m_last) / 1e6);
        m_last = m_ticks.recording ? now : -1;
        if (run.isValid()) {
            if (rss_page2 < 0 && m_plot.x_range().lower >= 2 * PAGE_SECONDS) {
                rss_page2 = m_rss_prev;
                page2_s = m_prev_s;
            }
            m_rss_prev = statm_rss_kb();
            m_prev_s = double(run.nsecsElapsed()) / 1e9;
        }
        if (m_ticks.recording)
            cpu_ns += thread_cpu_ns() - cpu_at;
    }

private:
    const TickClock &m_ticks;
    const PlotWidget &m_plot;
    QElapsedTimer m_clock;
    qint64 m_last = -1;
    long m_rss_prev = -1;
    double m_prev_s = -1;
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
    g_gui_thread = pthread_self();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    double rate = 7300;
    double seconds = 40;
    QString chunk_ms = QStringLiteral("1");
    QString restart_at; // device restart after this many seconds of device time
    bool readouts = true;
    QString trace_path;
    bool idle = false;
    QString adapter;
    int hold_ms = 0;
    int hold_every_ms = 1000;
    for (int i = 1; i < argc; ++i) {
        const bool value = i + 1 < argc;
        if (!std::strcmp(argv[i], "--without-readouts"))
            readouts = false;
        else if (!std::strcmp(argv[i], "--idle"))
            idle = true;
        else if (value && !std::strcmp(argv[i], "--rate"))
            rate = std::atof(argv[++i]);
        else if (value && !std::strcmp(argv[i], "--seconds"))
            seconds = std::atof(argv[++i]);
        else if (value && !std::strcmp(argv[i], "--chunk-ms"))
            chunk_ms = QString::fromLocal8Bit(argv[++i]);
        else if (value && !std::strcmp(argv[i], "--restart-at"))
            restart_at = QString::fromLocal8Bit(argv[++i]);
        else if (value && !std::strcmp(argv[i], "--trace-ticks"))
            trace_path = QString::fromLocal8Bit(argv[++i]);
        else if (value && !std::strcmp(argv[i], "--adapter"))
            adapter = QString::fromLocal8Bit(argv[++i]);
        else if (value && !std::strcmp(argv[i], "--hold"))
            hold_ms = std::atoi(argv[++i]);
        else if (value && !std::strcmp(argv[i], "--hold-every"))
            hold_every_ms = std::atoi(argv[++i]);
    }

    // The console's own start-up environment (its platform choices weigh on memory).
#ifdef STARTUP_RETURNS_LARGE_BLOCKS
    return_large_blocks_to_system(); // as the console starts
#endif
    apply_environment_defaults();
    set_plot_defaults(QColor(QStringLiteral("#ffffff")), QColor(QStringLiteral("#000000")),
                      ANTI_ALIAS);
    TracingApp app(argc, argv);
    app.clock.start();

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
    if (!adapter.isEmpty())
        sim_args << QStringLiteral("--adapter") << adapter;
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
    // Destroyed before `emitted`, it ends the connection first; clazy cannot see that.
    QObject counting;
    QObject::connect(reader, &SerialQtReader::batchReady, &counting, [&](const SampleBatch &b) {
        emitted += b.size(); // clazy:exclude=lambda-in-connect
    });
    if (!readouts) {
        QObject::disconnect(reader, &SerialQtReader::batchReady, &w, nullptr);
        QObject::connect(
            reader, &SerialQtReader::batchReady, &w,
            [&w](const SampleBatch &batch) { SerialPlotterProbe::hand_batch_to_pages(w, batch); },
            Qt::QueuedConnection);
    }

    TickClock ticks;
    auto *const display_timer = w.findChild<QTimer *>(QStringLiteral("timer"));
    display_timer->installEventFilter(&ticks);
    app.tick_timer = display_timer;
    PaintCounter dial_paints;
    w.findChild<PositionDial *>(QStringLiteral("dial"))->installEventFilter(&dial_paints);
    // The plots show page 2 from its flip on.
    TickProbe at_tick(ticks, *w.findChild<PlotWidget *>(QStringLiteral("p_rpm")));
    QObject::connect(display_timer, &QTimer::timeout, &at_tick, &TickProbe::on_timeout);
    LatencyProbe latency(&w);
    latency.start();
    wait_ms(200);

    const qint64 xserver = qEnvironmentVariableIntValue("TARNEL_BENCH_XSERVER_PID");
    const long rss_start = status_kb("VmRSS:");
    const double sim_cpu0 = cpu_seconds_of(sim.processId());
    const double x_cpu0 = xserver > 0 ? cpu_seconds_of(xserver) : -1;
    const double cpu0 = cpu_seconds_self();
    const double probe_thread0 = latency.thread_cpu_seconds();
    const long wake0 = thread_wake_ups();
    const long loop_wake0 = g_loop_wake_ups;
    xcb_count::Figures &x = xcb_count::figures();
    const uint64_t put_px0 = x.put_pixels, put_b0 = x.put_bytes, put_n0 = x.put_requests;
    const uint64_t copy_px0 = x.copy_pixels, copy_n0 = x.copy_requests;
    at_tick.run.start();
    ticks.recording = true;
    app.tracing = !trace_path.isEmpty();
    app.counting = true;
    dial_paints.counting = true;
    latency.record(true);
    if (!idle)
        start_stop->click();
    QTimer hold;
    hold.setTimerType(Qt::PreciseTimer);
    int holds = 0;
    QObject::connect(&hold, &QTimer::timeout, &counting, [&holds, hold_ms] {
        QThread::msleep(ulong(hold_ms));
        ++holds; // clazy:exclude=lambda-in-connect
    });
    if (hold_ms > 0)
        hold.start(hold_every_ms);
    wait_ms(int(seconds * 1000));
    hold.stop();
    latency.record(false);
    ticks.recording = false;
    app.tracing = false;
    app.counting = false;
    dial_paints.counting = false;
    const double wall = double(at_tick.run.nsecsElapsed()) / 1e9;
    const double cpu_all = cpu_seconds_self() - cpu0;
    const long wake_ups = thread_wake_ups() - wake0;
    const long loop_wake_ups = g_loop_wake_ups - loop_wake0;
    const double put_px = double(x.put_pixels - put_px0), put_b = double(x.put_bytes - put_b0);
    const double put_n = double(x.put_requests - put_n0);
    const double copy_px = double(x.copy_pixels - copy_px0);
    const double copy_n = double(x.copy_requests - copy_n0);
    const double sim_cpu = cpu_seconds_of(sim.processId()) - sim_cpu0;
    const double x_cpu = xserver > 0 ? cpu_seconds_of(xserver) - x_cpu0 : -1;
    const long rss_end = status_kb("VmRSS:");
    // The latency probe's thread and the handler at the display tick are the benchmark's.
    const double probes =
        latency.thread_cpu_seconds() - probe_thread0 + double(at_tick.cpu_ns) / 1e9;
    const double cpu = cpu_all - probes;
    if (!idle)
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
    // What the device and a bridge lost on the way, as the simulator reports it.
    qint64 lost_on_the_way = 0;
    const QString sim_text = QString::fromLatin1(sim_out);
    for (const char *pattern : {"dropped (\\d+) sample lines", "lost (\\d+) sample lines"}) {
        const auto d = QRegularExpression(QString::fromLatin1(pattern)).match(sim_text);
        if (d.hasMatch())
            lost_on_the_way += d.captured(1).toLongLong();
    }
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
    if (!adapter.isEmpty() || hold_ms > 0)
        std::printf("  behind the bridge %s, the GUI thread held %d ms every %d ms (%d times): "
                    "lost on the way %lld\n",
                    adapter.isEmpty() ? "(none)" : qPrintable(adapter), hold_ms, hold_every_ms,
                    holds, static_cast<long long>(lost_on_the_way));
    std::printf("  samples ingested by the window: %lld (reader emitted %lld), lost %lld\n",
                static_cast<long long>(ingested), static_cast<long long>(emitted),
                static_cast<long long>(sent - ingested));
    std::printf("  console CPU: %.1f%% of one core (%.2f s in %.1f s), per line: %.2f us; "
                "simulator CPU %.1f%%\n",
                100.0 * cpu / wall, cpu, wall, ingested > 0 ? 1e6 * cpu / double(ingested) : 0.0,
                100.0 * sim_cpu / wall);
    std::printf("  benchmark probes: %.3f s of CPU, left out of the console's figure (process "
                "total %.1f%%)\n",
                probes, 100.0 * cpu_all / wall);
    std::printf("  wake-ups of the event loop: %.0f per second (the GUI thread slept in its poll "
                "and was woken; the latency probe's calls are 50 of them)\n",
                double(loop_wake_ups) / wall);
    std::printf("  voluntary context switches of the GUI thread: %.0f per second (also the "
                "kernel's own waits inside reads and X calls)\n",
                double(wake_ups) / wall);
    std::printf("  events delivered by the event loop, per second: queued calls %.0f, timers "
                "%.0f, socket notifications %.0f, other %.0f\n",
                double(app.queued_calls) / wall, double(app.timer_events) / wall,
                double(app.port_events) / wall, double(app.other_events) / wall);
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        std::printf("  pixels flushed to the X server: %.0f per second (%.1f MB/s in %.0f image "
                    "requests/s); copied inside it: %.0f per second (%.0f requests/s)\n",
                    put_px / wall, put_b / wall / 1e6, put_n / wall, copy_px / wall, copy_n / wall);
    if (x_cpu >= 0)
        std::printf("  X server CPU: %.1f%% of one core\n", 100.0 * x_cpu / wall);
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
    std::printf("  display tick interval at timeout, after the window's tick: p50 %.1f ms, p99 "
                "%.1f ms, max %.1f ms (%zu intervals)\n",
                percentile(at_tick.timeout_ms, 0.5), percentile(at_tick.timeout_ms, 0.99),
                at_tick.timeout_ms.empty()
                    ? 0.0
                    : *std::max_element(at_tick.timeout_ms.begin(), at_tick.timeout_ms.end()),
                at_tick.timeout_ms.size());
    if (!trace_path.isEmpty())
        write_tick_trace(app, trace_path);
    std::printf("  repaints of the dial: %.0f per second\n", double(dial_paints.paints) / wall);
    std::printf("  peak RSS: %.1f MB; RSS at start %.1f MB\n", double(status_kb("VmHWM:")) / 1024,
                double(rss_start) / 1024);
    if (at_tick.rss_page2 >= 0)
        std::printf("  RSS growth from the end of the second page (%.1f s) to the end: %+.1f MB "
                    "(%.1f -> %.1f MB)\n",
                    at_tick.page2_s, double(rss_end - at_tick.rss_page2) / 1024,
                    double(at_tick.rss_page2) / 1024, double(rss_end) / 1024);
    else
        std::printf("  RSS growth from the end of the second page: n/a (run shorter than two "
                    "pages)\n");
    if (!idle) {
        const auto verdict = [](bool holds) { return holds ? "holds" : "does not hold"; };
        std::printf("  targets: nothing lost: %s; display tick interval p99 <= 65 ms: %s; "
                    "event-loop latency p99 <= 5 ms: %s\n",
                    verdict(sent >= 0 && sent == ingested),
                    verdict(percentile(ticks.intervals_ms, 0.99) <= 65.0),
                    verdict(percentile(latency_ms, 0.99) <= 5.0));
    }
    std::fflush(stdout);
    return 0;
}
