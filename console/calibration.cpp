/*
 * Follows a device calibration from the button press to its final result code. Sending the command
 * sets _calibrating, progress and result reports from the device move the bar and the label, and a
 * final code clears the flag again. _apply_mode_enabledness must run after each change of that
 * flag, because it derives the controls from it.
 */
#include "console/serial_plotter.h"

#include "console/console_logic.h"

#include <QLabel>
#include <QProgressBar>
#include <QStatusBar>

void SerialPlotter::_set_calib_status(int code)
{
    // An entry in the map wins; a code without one gets the default text.
    const QString text = _calib_status_map.value(code, calib_status_text(code));
    _calib_label->setText(QStringLiteral("CAL: ") + text);
    _calib_label->setStyleSheet(QString::fromLatin1(CALIB_BASE_STYLE) +
                                _calib_style_map.value(code, calib_status_style(code)));
    statusBar()->showMessage(QStringLiteral("Calibration status: ") + text, 3000);
}

void SerialPlotter::_on_send_calib()
{
    if (!_ensure_connected())
        return;
    _calibrating = true;
    _apply_mode_enabledness();
    _calib_prog->setValue(0);
    _set_calib_status(2);
    reader->write(CMD_CALIB);
    statusBar()->showMessage(
        QStringLiteral("Calibration command sent (C). Awaiting device response\u2026"));
}

void SerialPlotter::_on_calib_progress(int n)
{
    // Queued news of a connection that is gone would lock the controls of the next one.
    if (!connected)
        return;
    _calibrating = true;
    _apply_mode_enabledness();
    _calib_prog->setValue(n);
    // With n = 9 the status stays at 2, with n = 10 it becomes 3.
    _set_calib_status(n >= 10 ? 3 : 2);
}

void SerialPlotter::_on_calib_result(int cal_status, int dev_status)
{
    Q_UNUSED(dev_status);
    if (!connected)
        return;
    _set_calib_status(cal_status);
    if (_calib_prog->value() < 10)
        _calib_prog->setValue(10);
    // Any other code leaves _calibrating set until a later result or a disconnect.
    if (is_final_calib_code(cal_status)) {
        _calibrating = false;
        _apply_mode_enabledness();
        if (cal_status == 5)
            statusBar()->showMessage(QStringLiteral("Calibration completed successfully."), 4000);
    }
}
