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
#include <QFile>

#include <cstring>

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"); -1 where there is none.
inline long status_kb(const char *key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = f.readAll().split('\n');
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
