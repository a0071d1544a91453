#include "device/serial_qt_reader.h"

#include <QCoreApplication>
#include <QThread>

SerialQtReader::SerialQtReader(int baud, QObject *parent) : QObject(parent)
{
    static const int registered = [] {
        qRegisterMetaType<SampleRecord>("SampleRecord");
        qRegisterMetaType<SampleBatch>("SampleBatch");
        qRegisterMetaType<ReaderNotes>("ReaderNotes");
        // The port's errors, where they are raised on another thread than its own.
        qRegisterMetaType<QSerialPort::SerialPortError>("QSerialPort::SerialPortError");
        return 0;
    }();
    Q_UNUSED(registered);

    _port = new PortReader(baud);
    ser = _port->ser;
    connect(_port, &PortReader::notes, this, &SerialQtReader::_deliver, Qt::QueuedConnection);
    _thread = new QThread(this);
    _thread->setObjectName(QStringLiteral("serial port"));
    _port->moveToThread(_thread);
    // It reads and then sleeps: ahead of the window where the system gives threads priorities.
    _thread->start(QThread::HighestPriority);
}

SerialQtReader::~SerialQtReader()
{
    // The port, its notifiers and timers end on their own thread, and then the thread.
    PortReader *const port = _port;
    QMetaObject::invokeMethod(
        _port, [port] { delete port; }, Qt::BlockingQueuedConnection);
    _thread->quit();
    _thread->wait();
}

bool SerialQtReader::open(const QString &port_name)
{
    PortOpening opened;
    QMetaObject::invokeMethod(
        _port, [&] { opened = _port->open(port_name); }, Qt::BlockingQueuedConnection);
    if (opened.ok) {
        // Concatenated, so that a "%1" in a port name is shown as it is.
        emit status(QStringLiteral("Connected: ") + port_name + QStringLiteral(" @ ") +
                    QString::number(opened.baud));
        return true;
    }
    emit error(QStringLiteral("Open failed: ") + opened.error);
    return false;
}

void SerialQtReader::close()
{
    bool was_open = false;
    QMetaObject::invokeMethod(
        _port, [&] { was_open = _port->close(); }, Qt::BlockingQueuedConnection);
    if (!was_open)
        return;
    // What the lines before the close said is told before the close itself.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    emit status(QStringLiteral("Disconnected"));
}

void SerialQtReader::write(const QByteArray &data)
{
    // Queued behind earlier commands; the reading thread sends it when its port is open.
    QMetaObject::invokeMethod(
        _port, [port = _port, data] { port->write(data); }, Qt::QueuedConnection);
}

void SerialQtReader::reset_timestamp_base()
{
    // Before any command written after it: the next sample line cut becomes time 0.
    QMetaObject::invokeMethod(
        _port, [port = _port] { port->reset_timestamp_base(); }, Qt::QueuedConnection);
}

std::optional<SampleValues> SerialQtReader::_parse_line(const QByteArray &line)
{
    return decode_sample_line(line);
}

std::optional<RegisterReply> SerialQtReader::_try_parse_reg_reply(const QByteArray &line)
{
    return decode_register_reply(line);
}

void SerialQtReader::_deliver(const ReaderNotes &notes)
{
    for (const ReaderNote &n : notes) {
        switch (n.kind) {
        case ReaderNote::Samples:
            emit batchReady(n.samples);
            break;
        case ReaderNote::RegValue:
            emit regReadValue(n.a);
            break;
        case ReaderNote::CalibProgress:
            emit calibProgress(n.a);
            break;
        case ReaderNote::CalibResult:
            emit calibResult(n.a, n.b);
            break;
        case ReaderNote::Error:
            emit error(n.text);
            break;
        }
    }
}
