#include "console/serial_plotter.h"

#include "console/console_logic.h"
#include "display/position_dial.h"

#include <QLineEdit>
#include <QStatusBar>

void SerialPlotter::_on_batch_ready(const SampleBatch &batch_list)
{
    for (const SampleRecord &r : batch_list) {
        const double t = double(r.t_ms_rel) / 1000.0;
        if (_pages.add(t, r.rpm, r.ang) == PageBook::Placed::FlipDue)
            _flip_to_next_page();
        _hist.store(t, r.ang, double(r.trn), r.rpm);
    }
    // The readouts and the dial show the newest sample from the next display tick on: a fast
    // stream brings a batch every sample, and shaping each one into text nobody can read
    // cost more than all the rest of the ingestion.
    _readouts_due = true;
}

void SerialPlotter::_write_readouts()
{
    if (!_readouts_due || _hist.count() == 0)
        return;
    _readouts_due = false;
    const int j = _hist.newest();
    const QString turns = format_turns_readout(_hist.trn()[j]);
    // A field is laid out again on every write, so one that shows the text already is left.
    const auto show = [](QLineEdit *field, const QString &text) {
        if (field->text() != text)
            field->setText(text);
    };
    show(edt_rpm_value, format_rpm_readout(_hist.rpm()[j]));
    show(edt_turns_val, turns);
    show(edt_raw_pos, format_raw_pos_readout(_hist.ang()[j]));
    show(edt_abs_turns, turns);
    if (dial->angle() != _hist.ang()[j])
        dial->setAngle(_hist.ang()[j]);
}

void SerialPlotter::_flip_to_next_page()
{
    _pages.flip();
    _snap_view_to_current_page();
}

void SerialPlotter::_update_gui_tick()
{
    _write_readouts();
    if (!connected || _pages.current_x().isEmpty())
        return;
    // After a jump the view still shows the old page until the flip: the curves keep what
    // they drew, since the new page's samples would all lie outside the view.
    if (_view_page_idx != _pages.page_index())
        return;
    // Nothing new since the last tick: the curves already show this page.
    if (_pages.generation() == _drawn_generation && _pages.current_x().size() == _drawn_points)
        return;
    if (_pages.generation() == _drawn_generation && _drawn_points >= 0) {
        // The same page, grown: the curves take only the new samples.
        curve_rpm->extend_data(_pages.current_x(), _pages.current_rpm(), _drawn_points);
        curve_raw->extend_data(_pages.current_x(), _pages.current_ang(), _drawn_points);
    } else {
        curve_rpm->set_data(_pages.current_x(), _pages.current_rpm());
        curve_raw->set_data(_pages.current_x(), _pages.current_ang());
    }
    _drawn_generation = _pages.generation();
    _drawn_points = _pages.current_x().size();
}

void SerialPlotter::_reset_paging(bool clear_buffers)
{
    _pages.reset(clear_buffers);
    if (clear_buffers) {
        curve_rpm->clear();
        curve_raw->clear();
        _drawn_points = -1;
    }
    _snap_view_to_current_page();
    p_rpm->set_y_range(-RPM_Y_HALF_DEFAULT, RPM_Y_HALF_DEFAULT);
    p_raw->set_y_range(0.0, 360.0);
}

void SerialPlotter::_snap_view_to_current_page()
{
    p_rpm->set_x_range(_pages.page_start(), _pages.page_end());
    p_raw->set_x_range(_pages.page_start(), _pages.page_end());
    _view_page_idx = _pages.page_index();
}

void SerialPlotter::_on_reset_steps()
{
    _hist.clear();
    _reset_paging(true);
    statusBar()->showMessage(QStringLiteral("Local data cleared; view reset to 0\u201310 s."), 2000);
}
