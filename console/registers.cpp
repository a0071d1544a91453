/*
 * Handles register access from the operator's side: it checks the typed hex entries, hands a write
 * or read command to the reader, and shows the value a read brings back. A write expects no answer
 * here. A read raises _awaiting_reg_read, and the value slot accepts a reply only while that flag
 * is up.
 */
#include "console/serial_plotter.h"

#include "console/console_logic.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QStatusBar>

namespace {
void input_error(QWidget *parent, const QString &text)
{
    QMessageBox::warning(parent, QStringLiteral("Input Error"), text);
}
const QString kAddrError = QStringLiteral("Register address must be exactly 2 hex digits.");
const QString kValueError = QStringLiteral("Register value must be exactly 4 hex digits.");
} // namespace

void SerialPlotter::_on_write_reg()
{
    if (!_ensure_connected())
        return;
    const QString addr = read_register_entry(edt_reg_addr->text());
    const QString val = read_register_entry(edt_reg_write->text());
    // The address is checked before the value, so when both are wrong the operator sees one
    // message at a time and nothing is sent.
    if (!is_valid_register_entry(addr, 2)) {
        input_error(this, kAddrError);
        return;
    }
    if (!is_valid_register_entry(val, 4)) {
        input_error(this, kValueError);
        return;
    }
    reader->write(register_write_command(addr, val));
    statusBar()->showMessage(QStringLiteral("Write Reg: addr=0x%1, value=0x%2").arg(addr, val));
}

void SerialPlotter::_on_read_reg()
{
    if (!_ensure_connected())
        return;
    const QString addr = read_register_entry(edt_reg_addr->text());
    if (!is_valid_register_entry(addr, 2)) {
        input_error(this, kAddrError);
        return;
    }
    _awaiting_reg_read = true;
    // Before the command: its reply may be cut on the reading thread the moment it comes.
    reader->set_read_pending(true);
    reader->write(register_read_command(addr));
    statusBar()->showMessage(QStringLiteral("Read Reg: addr=0x%1 (waiting response)").arg(addr));
}

void SerialPlotter::_on_reg_read_value(int value_16)
{
    // A value that comes when no read is waiting, such as a second reply to one request, is
    // dropped and leaves the field alone.
    if (!_awaiting_reg_read)
        return;
    _awaiting_reg_read = false;
    if (reader)
        reader->set_read_pending(false);
    // Padded to the four positions of the field's mask: 26 is shown as 001A.
    const QString hex = QString::asprintf("%04X", unsigned(value_16));
    edt_reg_read->setText(hex);
    statusBar()->showMessage(QStringLiteral("Register read value = 0x") + hex);
}
