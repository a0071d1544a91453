// Ingestion and display costs inside the real window, offscreen at 1366 x 768:
//  - one-record batches through a queued connection into _on_batch_ready, readouts and dial
//    included, in samples/s;
//  - the page arithmetic and history ring alone, in samples/s;
//  - one display tick (_update_gui_tick plus a synchronous repaint of both plots) with a full
//    page, rotor-like and noisy data, in ms.
// Prints figures only; nothing here judges them.

#include "app/startup.h"
#include "bench/bench_support.h"
#include "device/serial_qt_reader.h"
#include "display/paging.h"
#include "display/plot_widget.h"

#include <QApplication>
#include <QByteArray>
#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QObject>
#include <QString>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

namespace
{

constexpr double PI = 3.14159265358979323846;

struct Point {
    double rpm;
    double ang;
    double trn;
};

// The simulator's rotor: 600 +- 150 RPM over a 10 s period, angle and turns integrated.
Point rotor_at(double t)
{
    constexpr double counts = 1 << 20;
    const double w = 2 * PI / 10.0;
    const double travel = (600.0 * t - 150.0 / w * std::cos(w * t)) * counts / 60.0;
    const double turns = std::floor(travel / counts);
    const double ang = (travel - turns * counts) * (360.0 / counts);
    return {600.0 + 150.0 * std::sin(w * t), ang, turns};
}

PlotWidget *plot_named(const SerialPlotter &w, const char *name)
{
    return w.findChild<PlotWidget *>(QString::fromLatin1(name));
}

// Worst case for drawing: a 1 Hz sine with noise of a tenth of its amplitude.
Point noisy_at(double t, std::mt19937 &rng)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const double s = std::sin(2 * PI * t);
    return {1500.0 * s + 150.0 * u(rng), 180.0 + 170.0 * s + 17.0 * u(rng), 0.0};
}

// CPU time of the calling thread: what a tick costs, less sensitive than the wall clock to
// other work on a shared machine.
double thread_cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

#ifndef PLOT_WIDGET_HOLDS_ITS_PLOT
// Older trees, where a PlotWidget is the library's widget: draws of a graph that sampled only
// the points new since the last one, where the plot code counts them; -1 where it does not.
template <typename G> auto resumed_of(const G *graph, int) -> decltype(graph->resumed_samplings())
{
    return graph->resumed_samplings();
}
template <typename G> int resumed_of(const G *, long)
{
    return -1;
}
#endif

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    const double pos = p * double(v.size() - 1);
    const size_t i = size_t(pos);
    const double f = pos - double(i);
    return i + 1 < v.size() ? v[i] * (1 - f) + v[i + 1] * f : v[i];
}

// One-record batches, emitted by a reader (never opened) in groups of one drain's worth at
// 35,000 lines/s, each group delivered through the window's queued connection by running the
// event loop, which then also repaints the readouts and the dial once. A steady stream is handed
// over every HANDOVER_MS; a faster drain shows what a reader handing over more often would cost.
void bench_queued_batches(SerialPlotter &w, int rounds, int drain_ms)
{
    SerialQtReader emitter;
    QObject::connect(
        &emitter, &SerialQtReader::batchReady, &w,
        [&w](const SampleBatch &batch) { SerialPlotterProbe::hand_batch(w, batch); },
        Qt::QueuedConnection);
    constexpr int PER_ROUND = 35000; // one second at 35,000 lines/s
    const int group = PER_ROUND * drain_ms / 1000;
    std::vector<double> rates;
    qint64 n = 0;
    qint64 p_ms = -1;
    Point p{};
    SerialPlotterProbe::clear_data(w);
    drain_events();
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer clock;
        clock.start();
        const qint64 before = SerialPlotterProbe::samples_taken(w);
        for (int i = 0; i < PER_ROUND; i += group) {
            for (int k = 0; k < group && i + k < PER_ROUND; ++k, ++n) {
                const qint64 t_ms = n * 1000 / 35000;
                if (t_ms != p_ms) {
                    p_ms = t_ms;
                    p = rotor_at(double(t_ms) / 1000.0);
                }
                SampleBatch batch;
                batch.append(SampleRecord{t_ms, p.ang, qint64(p.trn), p.rpm});
                emit emitter.batchReady(batch);
            }
            drain_events();
        }
        const double s = double(clock.nsecsElapsed()) / 1e9;
        if (SerialPlotterProbe::samples_taken(w) - before != PER_ROUND) {
            std::printf("queued batches: only %lld of %d samples arrived\n",
                        static_cast<long long>(SerialPlotterProbe::samples_taken(w) - before),
                        PER_ROUND);
            return;
        }
        rates.push_back(PER_ROUND / s);
    }
    std::printf("ingest_queued_one_record_batches drain %d ms: median %.0f samples/s, min %.0f "
                "samples/s (%d rounds of %d samples, %d per drain, readouts and dial written per "
                "batch)\n",
                drain_ms, percentile(rates, 0.5), *std::min_element(rates.begin(), rates.end()),
                rounds, PER_ROUND, group);
    std::fflush(stdout);
}

// PageBook and HistoryRing as _on_batch_ready drives them, over ten pages at 35,000 lines/s.
void bench_page_arithmetic(int rounds)
{
    constexpr int N = 3500000;
    std::vector<Point> pts(size_t(N / 1000));
    for (size_t i = 0; i < pts.size(); ++i)
        pts[i] = rotor_at(double(i) / 35.0);
    std::vector<double> rates;
    qint64 last_page = 0;
    int ring_count = 0;
    for (int r = 0; r < rounds; ++r) {
        PageBook pages;
        HistoryRing hist;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < N; ++i) {
            const qint64 t_ms = qint64(i) * 2 / 70;
            const Point &p = pts[size_t(i % int(pts.size()))];
            const double t = double(t_ms) / 1000.0;
            if (pages.add(t, p.rpm, p.ang) == PageBook::Placed::FlipDue)
                pages.flip();
            hist.store(t, p.ang, p.trn, p.rpm);
        }
        rates.push_back(N / (double(clock.nsecsElapsed()) / 1e9));
        last_page = SerialPlotterProbe::page_index(pages);
        ring_count = SerialPlotterProbe::samples_held(hist);
    }
    std::printf("page_arithmetic_and_history_ring: median %.0f samples/s, min %.0f samples/s "
                "(%d rounds of %d samples, pages 0 to %lld, %d in the ring)\n",
                percentile(rates, 0.5), *std::min_element(rates.begin(), rates.end()), rounds, N,
                static_cast<long long>(last_page), ring_count);
    std::fflush(stdout);
}

// Display ticks with a full page of `points` per curve: before each tick a few samples are
// appended, so that no tick is skipped as unchanged. With `restart` the samples appended after
// the first tick come from a device whose clock started again: their times lie 5 s before the
// page, left of the view, and go up from there.
void bench_ticks(SerialPlotter &w, int points, bool noisy, int ticks, bool restart = false)
{
    constexpr int PER_TICK = 10;
    const int total = points + PER_TICK * (ticks + 1);
    std::mt19937 rng(3);
    int next = 0;
    auto append = [&](int n) {
        for (int k = 0; k < n; ++k, ++next) {
            const double t = restart && next >= points ? 10.0 * double(next - points) / double(total) - 5.0
                                                       : 10.0 * double(next) / double(total);
            const Point p = noisy ? noisy_at(t, rng) : rotor_at(t);
            SerialPlotterProbe::add_to_page(w, t, p.rpm, p.ang);
        }
    };
    SerialPlotterProbe::clear_data(w);
    SerialPlotterProbe::set_connected(w, true);
    append(points);
    SerialPlotterProbe::display_tick(w); // the first tick hands over the whole page
    plot_named(w, "p_rpm")->repaint_now();
    plot_named(w, "p_raw")->repaint_now();
    drain_events();

    const auto resumed = [&w] {
        int n = 0;
        for (PlotWidget *plot : {plot_named(w, "p_rpm"), plot_named(w, "p_raw")}) {
#ifdef PLOT_WIDGET_HOLDS_ITS_PLOT
            const int r = plot->curve(0)->resumed_samplings();
#else
            const auto *graph = dynamic_cast<const PageGraph *>(plot->graph(0));
            const int r = graph ? resumed_of(graph, 0) : -1;
#endif
            if (r < 0)
                return -1;
            n += r;
        }
        return n;
    };
    const int resumed_before = resumed();
    std::vector<double> ms, cpu_ms;
    for (int i = 0; i < ticks; ++i) {
        append(PER_TICK);
        QElapsedTimer clock;
        clock.start();
        const double cpu0 = thread_cpu_ms();
        SerialPlotterProbe::display_tick(w);
        plot_named(w, "p_rpm")->repaint_now();
        plot_named(w, "p_raw")->repaint_now();
        cpu_ms.push_back(thread_cpu_ms() - cpu0);
        ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        drain_events(); // the queued replots of the tick, outside the timing
    }
    const int resumed_after = resumed();
    std::printf("display_tick %s %d points/curve: median %.2f ms, p95 %.2f ms, max %.2f ms, "
                "cpu median %.2f ms (%d ticks, %d new samples per tick, %s curve draws sampled "
                "only the new points)\n",
                noisy ? "noisy" : (restart ? "rotor-restart" : "rotor"), points,
                percentile(ms, 0.5), percentile(ms, 0.95), *std::max_element(ms.begin(), ms.end()),
                percentile(cpu_ms, 0.5), ticks, PER_TICK,
                resumed_after < 0 ? "uncounted"
                                  : QByteArray::number(resumed_after - resumed_before).constData());
    std::fflush(stdout);
    SerialPlotterProbe::set_connected(w, false);
    SerialPlotterProbe::clear_data(w);
    drain_events();
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int ticks = 120;
    int rounds = 7;
    QByteArray only; // "batches", "pages", "ticks" or "restart": one part alone, for profiling
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--only") && i + 1 < argc)
            only = argv[++i];
        else if (!std::strcmp(argv[i], "--ticks") && i + 1 < argc)
            ticks = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
    }
#ifdef STARTUP_RETURNS_LARGE_BLOCKS
    return_large_blocks_to_system(); // as the console starts
#endif
    set_plot_defaults(QColor(QStringLiteral("#ffffff")), QColor(QStringLiteral("#000000")),
                      ANTI_ALIAS);
    QApplication app(argc, argv);
    SerialPlotter w;
    w.show();
    w.resize(1366, 768);
    drain_events();
    std::printf("window %dx%d, speed plot %dx%d, angle plot %dx%d, platform %s\n", w.width(),
                w.height(), plot_named(w, "p_rpm")->width(), plot_named(w, "p_rpm")->height(),
                plot_named(w, "p_raw")->width(), plot_named(w, "p_raw")->height(),
                qPrintable(QGuiApplication::platformName()));

    if (only.isEmpty() || only == "batches") {
        bench_queued_batches(w, rounds, HANDOVER_MS);
        bench_queued_batches(w, rounds, 3);
    }
    if (only.isEmpty() || only == "pages")
        bench_page_arithmetic(rounds);
    if (only.isEmpty() || only == "ticks")
        for (int points : {73000, 350000})
            for (bool noisy : {false, true})
                bench_ticks(w, points, noisy, ticks);
    if (only.isEmpty() || only == "ticks" || only == "restart")
        bench_ticks(w, 350000, false, ticks, true);
    return 0;
}
