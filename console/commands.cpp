/*
 * Handles the reset and sampling buttons and decides which device controls are usable. A click
 * passes the connection check, writes its command through the reader, and then tells the operator.
 * The start/stop button's caption is part of the state: it picks the branch taken here, feeds
 * mode_enabling(), and is put back by _disconnect().
 */
#include "console/serial_plotter.h"

#include "console/console_logic.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSerialPort>
#include <QStatusBar>

// Sets all the controls alike, then lets the current mode narrow that. Callers update `connected`
// first: when it is false the second step changes nothing, and the plain value given here stands.
void SerialPlotter::_set_device_controls_enabled(bool enabled)
{
    for (QWidget *w : std::initializer_list<QWidget *>{
             btn_reset_position, btn_reset_errors, btn_reset_steps, btn_start_sampling,
             btn_send_cfg, btn_write_reg, btn_read_reg, edt_reg_addr, edt_reg_write})
        w->setEnabled(enabled);
    _apply_mode_enabledness();
}

void SerialPlotter::_apply_mode_enabledness()
{
    // While sampling, for example, this turns off everything but the start/stop button.
    const auto e = mode_enabling(connected, _is_sampling, _calibrating, btn_start_sampling->text());
    if (!e)
        return;
    for (QWidget *w : std::initializer_list<QWidget *>{btn_reset_position, btn_reset_errors,
                                                       btn_reset_steps, btn_write_reg,
                                                       btn_read_reg, edt_reg_addr, edt_reg_write})
        w->setEnabled(e->commands);
    btn_send_cfg->setEnabled(e->send_calib);
    btn_start_sampling->setEnabled(e->start_stop);
}

bool SerialPlotter::_ensure_connected()
{
    // All three are needed: the reader is null after a disconnect, and its port may have closed
    // before the window has handled the queued error.
    if (connected && reader && reader->is_open())
        return true;
    QMessageBox::warning(this, QStringLiteral("Warning"),
                         QStringLiteral("Not connected.\n\nChoose a port and press Connect."));
    return false;
}

void SerialPlotter::_on_reset_position()
{
    if (!_ensure_connected())
        return;
    reader->write(CMD_RESET);
    // The box runs its own event loop, in which a lost device can disconnect the window and null
    // `reader`, so the reader is not used after it.
    QMessageBox::information(this, QStringLiteral("Command Sent"),
                             QStringLiteral("RESET POSITION sent."));
    statusBar()->showMessage(QStringLiteral("Position / multiturn set to 0."), 2000);
}

void SerialPlotter::_on_reset_errors()
{
    if (!_ensure_connected())
        return;
    reader->write(CMD_ERROR);
    QMessageBox::information(this, QStringLiteral("Command Sent"),
                             QStringLiteral("RESET ERRORS sent."));
    statusBar()->showMessage(QStringLiteral("Device errors reset command sent."), 2000);
}

void SerialPlotter::_on_start_sampling()
{
    if (!_ensure_connected())
        return;
    if (btn_start_sampling->text().startsWith(QLatin1String("START"))) {
        // Timestamps and pages are reset before the command goes out, so the new run's first
        // samples meet a fresh base.
        reader->reset_timestamp_base();
        _reset_paging(true);
        reader->write(CMD_START);
        btn_start_sampling->setText(QStringLiteral("STOP SAMPLING"));
        _is_sampling = true;
        // Called once both caption and flag are set, since it reads both, and before the box, so
        // the controls are right while it is open.
        _apply_mode_enabledness();
        QMessageBox::information(this, QStringLiteral("Command Sent"),
                                 QStringLiteral("START SAMPLING sent."));
    } else {
        reader->write(CMD_STOP);
        btn_start_sampling->setText(QStringLiteral("START SAMPLING"));
        _is_sampling = false;
        _snap_view_to_current_page();
        _apply_mode_enabledness();
        QMessageBox::information(this, QStringLiteral("Command Sent"),
                                 QStringLiteral("STOP SAMPLING sent."));
    }
}
