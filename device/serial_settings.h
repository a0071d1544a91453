#pragma once

// The line settings every program of this project opens the encoder's port with.

#include <QSerialPort>

inline constexpr int DEFAULT_BAUD = 2500000;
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

// Whether a port error means the device went away: a pulled adapter shows as a resource error,
// a pseudo-terminal whose far end closed as a read error on a line that has hung up.
bool serial_device_gone(QSerialPort &port, QSerialPort::SerialPortError e);
