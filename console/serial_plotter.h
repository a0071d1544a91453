#pragma once

// The console's one window: builds the widgets and holds the state of the
// connection, the live display, the device commands, register access and the
// calibration monitor. Its operations live in the file of their concern.

#include "console/console_logic.h"
#include "device/serial_qt_reader.h"
#include "display/paging.h"
#include "display/plot_widget.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMainWindow>
#include <QPointer>
#include <QString>

class PositionDial;
class QCloseEvent;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScreen;
class QTimer;
class QWidget;

inline constexpr char LOGO_MORVANE[] = "Images/Morvane_Quessel_logo.png";
inline constexpr char LOGO_PELLWICK[] = "Images/Pellwick_Embedded_logo.png";
inline constexpr char LOGO_ARDENY[] = "Images/Ardeny_logo_2021.png";

class SerialPlotter : public QMainWindow
{
    Q_OBJECT
    friend struct SerialPlotterProbe; // the benchmarks' reach, in console/serial_plotter_probe.h
    friend class TestMainWindow;      // the logo fallback for an empty path, which no window passes

public:
    SerialPlotter();
    ~SerialPlotter() override;

    // Read-only views of what the live display holds, for tests: the window shows a page
    // and the newest sample, not how many samples lie behind them.
    const PageBook &pages() const { return _pages; }
    const HistoryRing &history() const { return _hist; }

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    // What the buttons, the timers, the plots and the reader set off.
    void _on_screen_changed(QScreen *screen);
    void _on_rpm_range_changed(PlotWidget *view, AxisRange x, AxisRange y);
    void _on_batch_ready(const SampleBatch &batch_list);
    void _update_gui_tick();
    void _on_reset_steps();
    void _refresh_ports();
    void _connect_clicked();
    void _disconnect_clicked();
    void _on_reader_status(const QString &text);
    void _on_reader_error(const QString &text);
    void _watch_ports();
    void _on_port_chosen(int index);
    void _update_link_health();
    void _on_reset_position();
    void _on_reset_errors();
    void _on_start_sampling();
    void _on_write_reg();
    void _on_read_reg();
    void _on_reg_read_value(int value_16);
    void _on_send_calib();
    void _on_calib_progress(int n);
    void _on_calib_result(int cal_status, int dev_status);

private:
    // Construction and layout.
    void _build_ui();
    QLabel *_logo_holder(const QString &path, const QString &fallback_text, int h);
    QHBoxLayout *_labeled(const QString &text, QWidget *widget);
    QLineEdit *_ro_lineedit(const QString &txt);
    void _fit_to_screen_initial();
    void _bind_screen_signals();

    // Plots.
    void _setup_speed_plot();
    void _setup_angle_plot();
    void _style_plot(PlotWidget *pw, const QPair<QString, QString> &x_label,
                     const QPair<QString, QString> &y_label);
    void _safe_plotwidget_perf(PlotWidget *pw);
    void _safe_curve_perf(PlotCurve *curve);

    // Ingestion and paging.
    void _flip_to_next_page();
    void _write_readouts();
    void _reset_paging(bool clear_buffers = true);
    void _snap_view_to_current_page();

    // Connection.
    void _disconnect(bool show_messages = false);
    void _status_error(const QString &text);
    void _update_port_list(bool asked);

    // Device commands and control modes.
    void _set_device_controls_enabled(bool enabled);
    void _apply_mode_enabledness();
    bool _ensure_connected();

    // Calibration monitor.
    void _set_calib_status(int code);

    QPointer<SerialQtReader> reader;
    bool connected = false;
    bool _awaiting_reg_read = false;
    bool _is_sampling = false;
    bool _calibrating = false;
    HistoryRing _hist;
    PageBook _pages;
    bool _rpm_range_sync = false;

    // Widgets.
    QComboBox *cmb_ports = nullptr;
    QPushButton *btn_refresh = nullptr;
    QLineEdit *edt_baud = nullptr;
    QPushButton *btn_connect = nullptr;
    QPushButton *btn_disconnect = nullptr;
    QLabel *lbl_status = nullptr;
    QLineEdit *edt_reg_addr = nullptr;
    QLineEdit *edt_reg_write = nullptr;
    QLineEdit *edt_reg_read = nullptr;
    QPushButton *btn_write_reg = nullptr;
    QPushButton *btn_read_reg = nullptr;
    QLineEdit *edt_rpm_value = nullptr;
    QLineEdit *edt_turns_val = nullptr;
    QLineEdit *edt_raw_pos = nullptr;
    PlotWidget *p_rpm = nullptr;
    PlotCurve *curve_rpm = nullptr;
    PositionDial *dial = nullptr;
    PlotWidget *p_raw = nullptr;
    PlotCurve *curve_raw = nullptr;
    QLineEdit *edt_abs_turns = nullptr;
    QLineEdit *edt_abs_steps = nullptr;
    QPushButton *btn_reset_position = nullptr;
    QPushButton *btn_reset_errors = nullptr;
    QPushButton *btn_reset_steps = nullptr;
    QPushButton *btn_start_sampling = nullptr;
    QPushButton *btn_send_cfg = nullptr;
    QProgressBar *_calib_prog = nullptr;
    QLabel *_calib_label = nullptr;
    QHash<int, QString> _calib_status_map;
    QHash<int, QString> _calib_style_map;
    QLabel *_ver_label = nullptr;
    QTimer *timer = nullptr;
    // Rescans the port list while disconnected, so an adapter plugged in shows by itself.
    QTimer *_port_watch = nullptr;
    // Sample rate and rejected lines of the connection, once a second while connected.
    QLabel *lbl_link_health = nullptr;
    QTimer *_link_timer = nullptr;

    // The port of the current connection and the node it opened; the port the operator last
    // chose in the list or connected to; the port of a device that vanished under its
    // connection, until it is back.
    QString _connected_port;
    std::optional<PortNode> _connected_node;
    QString _chosen_port;
    LostPort _lost_port;

    QElapsedTimer _link_clock;
    quint64 _link_samples_at_update = 0;

    // What the curves were last given, so a tick with nothing new skips the replot.
    quint64 _drawn_generation = 0;
    int _drawn_points = -1;
    // The page the plots' x range shows; differs from the current page between a jump and
    // the flip that follows it.
    qint64 _view_page_idx = 0;
    // A batch came since the readouts and the dial were last written.
    bool _readouts_due = false;
};
