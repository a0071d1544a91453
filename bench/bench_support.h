/*
 * Drives a SerialPlotter with sample batches and display ticks, reads back its page and history
 * state, and measures memory, CPU time and delays. LatencyProbe works from its own thread: it
 * posts calls that run on the GUI thread, where each wait is computed and stored under a mutex.
 * TickClock sits on the receiving side, as an event filter timing the gaps between timer events.
 * Both keep figures only while recording is on, and both depend on the GUI thread's event loop
 * being run, which drain_events can do.
 */
#pragma once

// What the benchmarks share: the window's probe (or, in trees whose window kept its inside
// public, the same reach through its members), a field of /proc/self/status, and running the
// posted events. scripts/bench.sh builds these sources against older trees as well.

#include "console/serial_plotter.h"
#if __has_include("console/serial_plotter_probe.h")
#include "console/serial_plotter_probe.h"
#else
#include <QVector>

#include <algorithm>

struct SerialPlotterProbe {
    static void set_connected(SerialPlotter &w, bool on) { w.connected = on; }
    static void hand_batch(SerialPlotter &w, const SampleBatch &batch) { w._on_batch_ready(batch); }
    // Feeds pages and history directly, bypassing _on_batch_ready. Milliseconds become seconds, so
    // a t_ms_rel of 1500 is stored at 1.5. A due flip is carried out before the sample enters the
    // history. Mind the argument order: add() takes rpm before ang, store() takes ang first and
    // rpm last.
    static void hand_batch_to_pages(SerialPlotter &w, const SampleBatch &batch)
    {
        for (const SampleRecord &r : batch) {
            const double t = double(r.t_ms_rel) / 1000.0;
            if (w._pages.add(t, r.rpm, r.ang) == PageBook::Placed::FlipDue)
                w._flip_to_next_page();
            w._hist.store(t, r.ang, double(r.trn), r.rpm);
        }
    }
    static void add_to_page(SerialPlotter &w, double t, double rpm, double ang)
    {
        w._pages.add(t, rpm, ang);
    }
    static void display_tick(SerialPlotter &w) { w._update_gui_tick(); }
    static void clear_data(SerialPlotter &w) { w._on_reset_steps(); }

    static qint64 samples_taken(const SerialPlotter &w) { return w._hist._idx; }
    static qint64 page_index(const SerialPlotter &w) { return w._pages._page_idx; }
    static int page_samples(const SerialPlotter &w) { return w._pages._cur_x.size(); }
    static int page_samples_in_view(const SerialPlotter &w)
    {
        const PageBook &b = w._pages;
        return int(std::count_if(b._cur_x.cbegin(), b._cur_x.cend(),
                                 [&b](double t) { return t >= b._page_start; }));
    }
    // Uses capacity, not size, so reserved but unfilled room counts: six vectors with room for
    // 1000 doubles each give 6000 x 8 = 48000 bytes.
    static qint64 page_buffer_bytes(const SerialPlotter &w)
    {
        const PageBook &b = w._pages;
        qint64 doubles = 0;
        for (const QVector<double> *v :
             {&b._cur_x, &b._cur_rpm, &b._cur_ang, &b._next_x, &b._next_rpm, &b._next_ang})
            doubles += v->capacity();
        return doubles * qint64(sizeof(double));
    }
    static int curve_points(const SerialPlotter &w) { return w.curve_rpm->data_count(); }

    static qint64 page_index(const PageBook &b) { return b._page_idx; }
    static int samples_held(const HistoryRing &h) { return h._count; }
};
#endif

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QMetaObject>
#include <QObject>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"); -1 where there is none.
inline long status_kb(const char *key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = f.readAll().split('\n');
    // The key must include its colon. For "VmRSS:\t  1234 kB" the key is 6 long, mid(7) also skips
    // the tab, trimming leaves "1234 kB" and the first word gives 1234.
    for (const QByteArray &line : lines)
        if (line.startsWith(key))
            return line.mid(int(std::strlen(key)) + 1).trimmed().split(' ').value(0).toLong();
    return -1;
}

inline void drain_events()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// User plus system time of all the process's threads, LatencyProbe's included;
// thread_cpu_seconds() tells that share.
inline double cpu_seconds_self()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Interpolates between neighbouring ranks, sorting its own copy. p must lie in 0..1. For {10, 20,
// 30, 40} and p = 0.5, pos is 1.5 and the result 25; at p = 1 there is no upper neighbour, so the
// last value is returned as it is. Empty input gives 0.
inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const double pos = p * double(v.size() - 1);
    const size_t i = size_t(pos);
    const double f = pos - double(i);
    return i + 1 < v.size() ? v[i] * (1 - f) + v[i + 1] * f : v[i];
}

// From its own thread, posts a call to the GUI thread every 20 ms and records how long each
// waited before it ran.
class LatencyProbe
{
public:
    explicit LatencyProbe(QObject *gui) : m_gui(gui) {}
    ~LatencyProbe() { stop(); }

    // Call stop() before starting again: assigning to a std::thread that is still joinable
    // terminates the program.
    void start()
    {
        m_run = true;
        m_thread = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            while (m_run) {
                // Advancing a fixed schedule instead of sleeping 20 ms from now keeps the posting
                // rate from drifting with the loop's own cost.
                next += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(next);
                const auto posted = std::chrono::steady_clock::now();
                // The call runs in m_gui's thread and holds a bare pointer to the probe, so calls
                // still queued after stop() must have run before the probe is destroyed.
                QMetaObject::invokeMethod(
                    m_gui,
                    [this, posted] {
                        const double ms = std::chrono::duration<double, std::milli>(
                                              std::chrono::steady_clock::now() - posted)
                                              .count();
                        std::lock_guard<std::mutex> lock(m_mutex);
                        // Tested when the call runs, not when it was posted: a call posted before
                        // record(true) but run after it is kept.
                        if (m_recording)
                            m_ms.push_back(ms);
                    },
                    Qt::QueuedConnection);
                timespec cpu{};
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
                m_cpu_ns = qint64(cpu.tv_sec) * 1000000000 + cpu.tv_nsec;
            }
        });
    }
    // CPU time the probe's own thread has used so far.
    double thread_cpu_seconds() const { return double(m_cpu_ns) / 1e9; }
    void stop()
    {
        // The thread sees the flag only after its current sleep, so the join can take about one 20
        // ms period.
        m_run = false;
        if (m_thread.joinable())
            m_thread.join();
    }
    void record(bool on)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_recording = on;
    }
    std::vector<double> samples()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ms;
    }
    // The waits recorded since the last take.
    std::vector<double> take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<double> out;
        out.swap(m_ms);
        return out;
    }

private:
    QObject *m_gui;
    std::thread m_thread;
    std::atomic<bool> m_run{false};
    std::atomic<qint64> m_cpu_ns{0};
    std::mutex m_mutex;
    bool m_recording = false;
    std::vector<double> m_ms;
};

// Sees the display timer's event before the window handles it.
class TickClock : public QObject
{
public:
    std::vector<double> intervals_ms;
    bool recording = false;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Timer) {
            const qint64 now = m_clock.nsecsElapsed();
            if (recording && m_last >= 0)
                intervals_ms.push_back(double(now - m_last) / 1e6);
            // Forgetting the last tick while not recording keeps a pause from being counted as an
            // interval; the first tick after switching on only sets the start, so five ticks give
            // four intervals.
            m_last = recording ? now : -1;
        }
        return QObject::eventFilter(watched, event);
    }

    TickClock() { m_clock.start(); }

private:
    QElapsedTimer m_clock;
    qint64 m_last = -1;
};
