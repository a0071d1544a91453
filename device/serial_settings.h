#pragma once

// The line settings every program of this project opens the encoder's port with.

#include <QSerialPort>
#include <QString>

#include <optional>

inline constexpr int DEFAULT_BAUD = 2500000;
// Baud rates a port may be opened at; the console's field and encoder_capture both hold to them.
inline constexpr int BAUD_MIN = 1200;
inline constexpr int BAUD_MAX = 12000000;
inline constexpr int READ_BUFFER_SIZE = 8192;

inline void apply_serial_settings(QSerialPort &port, int baud)
{
    port.setBaudRate(baud);
    port.setDataBits(QSerialPort::Data8);
    port.setParity(QSerialPort::NoParity);
    port.setStopBits(QSerialPort::OneStop);
    port.setFlowControl(QSerialPort::NoFlowControl);
    port.setReadBufferSize(READ_BUFFER_SIZE);
}

// A baud rate as typed, trimmed, as a plain decimal integer; empty gives the default.
// On failure returns nullopt and sets *error to a description. The range is the caller's check.
std::optional<int> parse_baud_text(const QString &text, int default_baud, QString *error);

// Whether a port error means the device went away: a pulled adapter shows as a resource error,
// a pseudo-terminal whose far end closed as a read error on a line that has hung up.
bool serial_device_gone(QSerialPort &port, QSerialPort::SerialPortError e);
