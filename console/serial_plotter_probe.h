#pragma once

// For the benchmarks only: what they time or count inside the window that no operator
// action reaches by itself. They drive the window without a device (samples handed to
// the display, display ticks on demand, the page arithmetic fed without the readouts)
// and report what the page buffers hold. Tests observe the window through its widgets
// and SerialPlotter::pages() and history() instead.

#include "console/readout_field.h"
#include "console/serial_plotter.h"
#include "display/position_dial.h"

struct SerialPlotterProbe {
    // Lets display ticks draw as while connected; no port is opened.
    static void set_connected(SerialPlotter &w, bool on) { w.connected = on; }
    static void hand_batch(SerialPlotter &w, const SampleBatch &batch) { w._on_batch_ready(batch); }
    // The page arithmetic and the history ring as a batch drives them, readouts left alone.
    static void hand_batch_to_pages(SerialPlotter &w, const SampleBatch &batch)
    {
        for (const SampleRecord &r : batch) {
            const double t = double(r.t_ms_rel) / 1000.0;
            if (w._pages.add(t, r.rpm, r.ang) == PageBook::Placed::FlipDue)
                w._flip_to_next_page();
            w._hist.store(t, r.ang, double(r.trn), r.rpm);
        }
    }
    // One sample onto the page alone: no history, no flip.
    static void add_to_page(SerialPlotter &w, double t, double rpm, double ang)
    {
        w._pages.add(t, rpm, ang);
    }
    static void display_tick(SerialPlotter &w) { w._update_gui_tick(); }
    static void clear_data(SerialPlotter &w) { w._on_reset_steps(); }

    static qint64 samples_taken(const SerialPlotter &w) { return w._hist.total(); }
    static qint64 page_index(const SerialPlotter &w) { return w._pages.page_index(); }
    static int page_samples(const SerialPlotter &w) { return w._pages.current_x().size(); }
    static int page_samples_in_view(const SerialPlotter &w) { return w._pages.current_in_page(); }
    static qint64 page_buffer_bytes(const SerialPlotter &w)
    {
        const PageBook &b = w._pages;
        qint64 doubles = 0;
        for (const QVector<double> *v : {&b.current_x(), &b.current_rpm(), &b.current_ang(),
                                         &b.pending_x(), &b.pending_rpm(), &b.pending_ang()})
            doubles += v->capacity();
        return doubles * qint64(sizeof(double));
    }
    static int curve_points(const SerialPlotter &w) { return w.curve_rpm->data_count(); }
    // Pixels the live display repainted since the window was made, in the window's own pixels
    // (times the square of the device pixel ratio on a scaled screen): the area of every paint
    // event of the two plots, the dial and the three readouts, which is what a display tick
    // sends to the screen. Widgets behind them are not repainted by a tick.
    static qint64 painted_pixels(const SerialPlotter &w)
    {
        qint64 sum =
            w.p_rpm->painted_pixels() + w.p_raw->painted_pixels() + w.dial->painted_pixels();
        for (const QLineEdit *field : {w.edt_rpm_value, w.edt_turns_val, w.edt_raw_pos})
            sum += static_cast<const ReadoutField *>(field)->painted_pixels();
        return sum;
    }
    // Draws of a plot that took only the pixels a data change touched, both plots together.
    static int partial_redraws(const SerialPlotter &w)
    {
        return w.p_rpm->partial_redraws() + w.p_raw->partial_redraws();
    }

    static qint64 page_index(const PageBook &b) { return b.page_index(); }
    static int samples_held(const HistoryRing &h) { return h.count(); }
};
