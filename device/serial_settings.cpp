#include "device/serial_settings.h"

#include <QCoreApplication>

#ifdef Q_OS_UNIX
#include <poll.h>
#endif

bool serial_device_gone(QSerialPort &port, QSerialPort::SerialPortError e)
{
    if (e == QSerialPort::ResourceError)
        return true;
#ifdef Q_OS_UNIX
    // Qt polls such a line again at once after every failed read: it stays readable at end
    // of file for ever.
    if (e == QSerialPort::ReadError && port.isOpen()) {
        pollfd p{int(port.handle()), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
    }
#else
    Q_UNUSED(port);
#endif
    return false;
}

bool open_serial_port(QSerialPort &port)
{
    if (!port.open(QIODevice::ReadWrite))
        return false;
    port.clear(QSerialPort::Input);
    return true;
}

QString port_error_text(const QString &port_text, const QString &otherwise)
{
    // Qt's fillers for a failure it was given no reason for.
    const QString text = port_text.trimmed();
    for (const char *filler : {"Unknown error", "No error"}) {
        if (text == QLatin1String(filler) ||
            text == QCoreApplication::translate("QIODevice", filler) ||
            text == QCoreApplication::translate("QSerialPort", filler))
            return otherwise;
    }
    return text.isEmpty() ? otherwise : port_text;
}
