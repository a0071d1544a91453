// Memory of the live display inside the real window, offscreen: a steady stream of 35,000
// samples/s, then the device restarting 60 s behind so that the page fills to its cap with
// samples left of the view until the clock comes back into it, then the flip to the next page
// and Clear data. Prints VmRSS, what the page buffers hold and the longest display tick (with
// its replot) at each step; judges nothing.

#include "app/startup.h"
#include "bench/bench_support.h"
#include "display/paging.h"
#include "display/plot_widget.h"

#include <QApplication>
#include <QByteArray>
#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QList>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{

constexpr int RATE = 35000;
constexpr int PER_BATCH = 350; // one 10 ms drain
constexpr int BATCHES_PER_TICK = 6;

// The longest display tick of the last stream(), with its replot, in ms.
double longest_tick_ms = 0;

void report(const SerialPlotter &w, const char *step)
{
    std::printf("capped_page_memory %-40s VmRSS %7.1f MB, page buffers %6.1f MB (page %lld, "
                "%d samples, %d in view), curves %d points, longest tick %.0f ms\n",
                step, double(status_kb("VmRSS:")) / 1024.0,
                double(SerialPlotterProbe::page_buffer_bytes(w)) / (1024.0 * 1024.0),
                static_cast<long long>(SerialPlotterProbe::page_index(w)),
                SerialPlotterProbe::page_samples(w), SerialPlotterProbe::page_samples_in_view(w),
                SerialPlotterProbe::curve_points(w), longest_tick_ms);
    std::fflush(stdout);
}

void tick(SerialPlotter &w)
{
    QElapsedTimer clock;
    clock.start();
    SerialPlotterProbe::display_tick(w);
    drain_events();
    longest_tick_ms = std::max(longest_tick_ms, double(clock.nsecsElapsed()) / 1e6);
}

// Device time from `from_s` to `to_s` in batches, a display tick every 60 ms of it.
void stream(SerialPlotter &w, double from_s, double to_s)
{
    static int batches = 0;
    longest_tick_ms = 0;
    SampleBatch batch;
    const qint64 n = qint64((to_s - from_s) * RATE);
    for (qint64 i = 0; i < n; ++i) {
        const double t = from_s + double(i) / RATE;
        const double ang = std::fmod(t * 3600.0, 360.0);
        batch.append(SampleRecord{qint64(std::floor(t * 1000.0)), ang < 0 ? ang + 360.0 : ang, 0,
                                  600.0 + 150.0 * std::sin(t)});
        if (batch.size() == PER_BATCH) {
            SerialPlotterProbe::hand_batch(w, batch);
            batch.clear();
            if (++batches % BATCHES_PER_TICK == 0)
                tick(w);
        }
    }
    if (!batch.isEmpty())
        SerialPlotterProbe::hand_batch(w, batch);
    tick(w);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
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
    SerialPlotterProbe::set_connected(w, true);
    report(w, "window shown");
    stream(w, 0.0, 30.5);
    report(w, "steady stream, page 3");
    stream(w, -29.5, 39.99);
    report(w, "restart 60 s behind, page 3 at its cap");
    stream(w, 40.0, 45.0);
    report(w, "5 s after the flip to page 4");
    stream(w, 45.0, 55.0);
    report(w, "5 s after the flip to page 5");
    SerialPlotterProbe::clear_data(w);
    drain_events();
    report(w, "Clear data");
    SerialPlotterProbe::set_connected(w, false);
    return 0;
}
