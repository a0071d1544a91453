// What a display tick costs on screen, in the real window at 1366 x 768 (offscreen unless
// QT_QPA_PLATFORM says otherwise), while a rotor streams at a given line rate: samples handed to
// the window in drains, a display tick every 60 ms of stream, then the event loop run until the
// plots' redraws and every repaint are done. Per tick: the thread's CPU time of the tick and
// its drawing and repaints (the hand-off of the samples apart), and the area repainted, counted
// over every widget of the window (an application-wide filter of paint events, so that older trees
// measure the same way). Prints figures only; nothing here judges them.
//   bench_paint [--rate LINES_PER_S] [--ticks N] [--idle]

#include "app/startup.h"
#include "bench/bench_support.h"
#include "display/plot_widget.h"

#include <QApplication>
#include <QColor>
#include <QPaintEvent>
#include <QRect>
#include <QString>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace
{

constexpr double PI = 3.14159265358979323846;
constexpr int TICK_MS = 60;
constexpr int DRAIN_MS = 20;

// Area of every widget paint event while installed on the application.
class PaintArea : public QObject
{
public:
    qint64 pixels = 0;
    qint64 events = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            ++events;
            for (const QRect &r : static_cast<QPaintEvent *>(event)->region())
                pixels += qint64(r.width()) * r.height();
        }
        return QObject::eventFilter(watched, event);
    }
};

double thread_cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The simulator's rotor: 600 +- 150 RPM over a 10 s period.
SampleRecord rotor_at(qint64 t_ms)
{
    constexpr double counts = 1 << 20;
    const double t = double(t_ms) / 1000.0;
    const double w = 2 * PI / 10.0;
    const double travel = (600.0 * t - 150.0 / w * std::cos(w * t)) * counts / 60.0;
    const double turns = std::floor(travel / counts);
    const double ang = (travel - turns * counts) * (360.0 / counts);
    return SampleRecord{t_ms, ang, qint64(turns), 600.0 + 150.0 * std::sin(w * t)};
}

// Runs the event loop until nothing is drawn any more.
void settle(const PaintArea &area)
{
    for (int quiet = 0, pass = 0; quiet < 2 && pass < 50; ++pass) {
        const qint64 before = area.events;
        drain_events();
        quiet = area.events == before ? quiet + 1 : 0;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    int rate = 35000;
    int ticks = 500;
    bool idle = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rate") && i + 1 < argc)
            rate = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--ticks") && i + 1 < argc)
            ticks = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--idle"))
            idle = true;
    }
#ifdef STARTUP_RETURNS_LARGE_BLOCKS
    return_large_blocks_to_system();
#endif
    set_plot_defaults(QColor(QStringLiteral("#ffffff")), QColor(QStringLiteral("#000000")),
                      ANTI_ALIAS);
    QApplication app(argc, argv);
    SerialPlotter w;
    w.resize(1366, 768);
    w.show();
    PaintArea area;
    settle(area);
    SerialPlotterProbe::set_connected(w, true);
    app.installEventFilter(&area);

    // Drains of DRAIN_MS of lines, TICK_MS / DRAIN_MS of them before each tick.
    qint64 line = 0;
    std::vector<double> cpu, ingest, pixels;
    const int warmup = 20;
    for (int tick = 0; tick < warmup + ticks; ++tick) {
        const double cpu0 = thread_cpu_ms();
        const qint64 px0 = area.pixels;
        for (int d = 0; d < TICK_MS / DRAIN_MS && !idle; ++d) {
            SampleBatch batch;
            const qint64 n = qint64(rate) * DRAIN_MS / 1000;
            for (qint64 k = 0; k < n; ++k, ++line)
                batch.append(rotor_at(line * 1000 / rate));
            SerialPlotterProbe::hand_batch(w, batch);
        }
        const double cpu1 = thread_cpu_ms();
        SerialPlotterProbe::display_tick(w);
        settle(area);
        if (tick >= warmup) {
            ingest.push_back(cpu1 - cpu0);
            cpu.push_back(thread_cpu_ms() - cpu1);
            pixels.push_back(double(area.pixels - px0));
        }
    }
    double sum = 0;
    for (double p : pixels)
        sum += p;
    const double mean_px = sum / double(pixels.size());
    std::printf("paint_tick %s %d lines/s, %d ticks: tick and repaint cpu median %.3f ms, p95 "
                "%.3f ms (samples handed over apart: median %.3f ms); repainted median %.0f px, "
                "mean %.0f px a tick, %.2f Mpx/s; platform %s\n",
                idle ? "idle" : "stream", idle ? 0 : rate, ticks, percentile(cpu, 0.5),
                percentile(cpu, 0.95), percentile(ingest, 0.5), percentile(pixels, 0.5), mean_px,
                mean_px * 1000.0 / TICK_MS / 1e6, qPrintable(QGuiApplication::platformName()));
    return 0;
}
