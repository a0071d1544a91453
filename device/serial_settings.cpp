#include "device/serial_settings.h"
#include "device/serial_input_queue.h"

#include <QCoreApplication>
#include <limits>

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
        // The zero timeout keeps this from blocking, and poll reports hang-up, error and invalid
        // descriptor even though only POLLIN is asked for.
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
    // Optional: a driver that keeps its own queue size still works, with less headroom.
    enlarge_input_queue(port);
    port.clear(QSerialPort::Input);
    return true;
}

QString port_error_text(const QString &port_text, const QString &otherwise)
{
    // Qt's fillers for a failure it was given no reason for.
    const QString text = port_text.trimmed();
    // Each filler is compared as written and as Qt translates it, so a localized program
    // recognises it too.
    for (const char *filler : {"Unknown error", "No error"}) {
        if (text == QLatin1String(filler) ||
            text == QCoreApplication::translate("QIODevice", filler) ||
            text == QCoreApplication::translate("QSerialPort", filler))
            return otherwise;
    }
    return text.isEmpty() ? otherwise : port_text;
}

std::optional<int> parse_baud_text(const QString &text, int default_baud, QString *error)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return default_baud;
    bool plain = true;
    for (const QChar c : t)
        plain = plain && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    bool ok = false;
    // The digit check refuses signs that toLongLong would accept, as in +9600; 3000000000 fits 64
    // bits and is then refused by the int limit.
    const qlonglong v = plain ? t.toLongLong(&ok, 10) : 0;
    if (!plain || !ok || v > std::numeric_limits<int>::max()) {
        if (error)
            *error = QStringLiteral("baud rate '%1' is not a decimal integer").arg(t);
        return std::nullopt;
    }
    return int(v);
}
