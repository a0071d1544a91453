/*
 * Sets up the speed and angle plots and keeps the speed plot's y range centred on zero. Each setup
 * styles its plot, sets ranges and limits, then adds one curve with down-sampling and clipping on.
 * After that, the speed plot's range changes arrive at _on_rpm_range_changed, which passes them to
 * symmetric_rpm_range and writes back whatever correction it returns.
 */
#include "console/serial_plotter.h"

#include "display/range_rule.h"

#include <QColor>
#include <QFont>

#include <cmath>

namespace {
QPair<QString, QString> time_label()
{
    return {QStringLiteral("Time"), QStringLiteral("s")};
}
}

void SerialPlotter::_style_plot(PlotWidget *pw, const QPair<QString, QString> &x_label,
                                const QPair<QString, QString> &y_label)
{
    const QColor label_color(QStringLiteral("#000"));
    constexpr double label_pt = 14.0;
    pw->set_axis_label(PlotAxis::X, x_label.first, x_label.second, label_color, label_pt);
    pw->set_axis_label(PlotAxis::Y, y_label.first, y_label.second, label_color, label_pt);
    QFont tick_font;
    tick_font.setPointSize(11);
    pw->set_tick_font(PlotAxis::Y, tick_font);
    pw->set_tick_font(PlotAxis::X, tick_font);
}

void SerialPlotter::_safe_plotwidget_perf(PlotWidget *pw)
{
    pw->set_clip_to_view(true);
}

void SerialPlotter::_safe_curve_perf(PlotCurve *curve)
{
    curve->set_down_sampling(true);
    curve->set_clip_to_view(true);
}

void SerialPlotter::_setup_speed_plot()
{
    p_rpm = new PlotWidget();
    p_rpm->setObjectName(QStringLiteral("p_rpm"));
    _style_plot(p_rpm, time_label(), {QStringLiteral("RPM"), QString()});
    p_rpm->set_auto_range(false, false);
    p_rpm->show_grid(true, true, 0.25);
    p_rpm->set_context_menu_enabled(false);
    p_rpm->hide_auto_range_button();
    p_rpm->set_mouse_enabled(false, true);
    ViewLimits limits;
    // Equal minimum and maximum pin the x span to one page width, so the view can move along x but
    // not zoom.
    limits.x_span_min = _pages.page_width();
    limits.x_span_max = _pages.page_width();
    p_rpm->set_limits(limits);
    p_rpm->set_y_range(-RPM_Y_HALF_DEFAULT, RPM_Y_HALF_DEFAULT);
    limits.y_min = -RPM_Y_HALF_MAX;
    limits.y_max = RPM_Y_HALF_MAX;
    // A range from -h to h spans 2h, so these spans admit the same half-heights as the clamp in
    // symmetric_rpm_range, and a corrected range passes the limits unaltered.
    limits.y_span_min = 2 * RPM_Y_HALF_MIN;
    limits.y_span_max = 2 * RPM_Y_HALF_MAX;
    p_rpm->set_limits(limits);
    // Connected after the starting range and limits are in place, so setting those does not call
    // the handler.
    connect(p_rpm, &PlotWidget::rangeChanged, this, &SerialPlotter::_on_rpm_range_changed);
    _safe_plotwidget_perf(p_rpm);
    curve_rpm = p_rpm->add_curve(QColor(QStringLiteral("#0077cc")), LINE_WIDTH_RPM);
    _safe_curve_perf(curve_rpm);
}

void SerialPlotter::_setup_angle_plot()
{
    p_raw = new PlotWidget();
    p_raw->setObjectName(QStringLiteral("p_raw"));
    _style_plot(p_raw, time_label(), {QStringLiteral("Degrees"), QString()});
    p_raw->set_auto_range(false, false);
    p_raw->set_y_range(0.0, 360.0);
    p_raw->show_grid(true, true, 0.25);
    p_raw->set_context_menu_enabled(false);
    p_raw->hide_auto_range_button();
    p_raw->set_mouse_enabled(false, false);
    ViewLimits limits;
    limits.x_span_min = _pages.page_width();
    limits.x_span_max = _pages.page_width();
    limits.y_min = 0.0;
    limits.y_max = 360.0;
    // With bounds 0 and 360 and a span of exactly 360, the one range left is the full turn.
    limits.y_span_min = 360.0;
    limits.y_span_max = 360.0;
    p_raw->set_limits(limits);
    _safe_plotwidget_perf(p_raw);
    curve_raw = p_raw->add_curve(QColor(QStringLiteral("#cc2200")), LINE_WIDTH_ANG);
    _safe_curve_perf(curve_raw);
}

void SerialPlotter::_on_rpm_range_changed(PlotWidget *view, AxisRange, AxisRange y)
{
    if (_rpm_range_sync)
        return;
    if (!view || !std::isfinite(y.lower) || !std::isfinite(y.upper))
        return;
    const auto target = symmetric_rpm_range(y.lower, y.upper, RPM_Y_HALF_MIN, RPM_Y_HALF_MAX);
    if (!target)
        return;
    // set_y_range notifies again from inside the call; with the flag up, that nested call returns
    // at the top instead of correcting again.
    _rpm_range_sync = true;
    // The guard is cleared even when the range change throws.
    struct ClearGuard
    {
        bool &flag;
        ~ClearGuard() { flag = false; }
    } clear{_rpm_range_sync};
    view->set_y_range(target->lower, target->upper);
}
