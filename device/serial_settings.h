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

// Opens `port` for reading and writing and drops the input the system buffered before: old
// bytes of a device that was already streaming.
bool open_serial_port(QSerialPort &port);

// How long a port must stay silent after opening before the device counts as quiet. The first
// bytes of a device that streams come within the longer of an adapter's latency timer (16 ms on
// FTDI-class chips under Windows) and the gap between two of its lines (10 ms at 100 lines/s),
// plus a line's time on the wire (up to 64 bytes at `baud`): three times that here, and down to
// 20 lines/s still in time, while the recorder's wait before its start command stays short.
inline int serial_quiet_ms(int baud)
{
    return 50 + int(64LL * 10 * 1000 / qMax(baud, 1));
}

// What a device that went away means to the operator, where the port's own text says nothing.
inline constexpr char DEVICE_GONE_TEXT[] = "the device is no longer connected";

// The port's own description of a failure, or `otherwise` where it gives none: empty, or one of
// Qt's fillers ("Unknown error", which is what a hang-up on Linux reads, or "No error").
QString port_error_text(const QString &port_text, const QString &otherwise);
