#include "device/serial_qt_reader.h"
#include "device/serial_input_queue.h"
#include "device/serial_settings.h"

#include <QSerialPort>
#include <QSocketNotifier>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

SerialQtReader::SerialQtReader(int baud, QObject *parent) : QObject(parent)
{
    static const int registered = [] {
        qRegisterMetaType<SampleRecord>("SampleRecord");
        qRegisterMetaType<SampleBatch>("SampleBatch");
        return 0;
    }();
    Q_UNUSED(registered);

    ser = new QSerialPort(this);
    apply_serial_settings(*ser, baud);

    // Reserved capacity survives the per-drain removal of consumed bytes.
    _buf.reserve(64 * 1024);

    _coalesce = new QTimer(this);
    _coalesce->setSingleShot(true);
    _coalesce->setInterval(COALESCE_MS);
    connect(_coalesce, &QTimer::timeout, this, &SerialQtReader::_drain_buffer);
    _quiet = new QTimer(this);
    _quiet->setSingleShot(true);
    connect(_quiet, &QTimer::timeout, this, &SerialQtReader::_on_quiet_time);
    connect(ser, &QSerialPort::readyRead, this, &SerialQtReader::_on_ready_read);
    connect(ser, &QSerialPort::errorOccurred, this, &SerialQtReader::_on_port_error);
}

void SerialQtReader::set_pending_read_query(std::function<bool()> query)
{
    _read_pending = std::move(query);
}

bool SerialQtReader::open(const QString &port_name)
{
    ser->setPortName(port_name);
    if (open_serial_port(*ser)) {
        _buf.resize(0);
        _kept_after_cut = 0;
        _paused = false;
        _steady = false;
        _pause_bytes = pause_bytes_max(input_buffer_kind(*ser));
        _sync.opened();
        _quiet->start(serial_quiet_ms(ser->baudRate()));
        // Concatenated, so that a "%1" in a port name is shown as it is.
        emit status(QStringLiteral("Connected: ") + port_name + QStringLiteral(" @ ") +
                    QString::number(ser->baudRate()));
        return true;
    }
    emit error(QStringLiteral("Open failed: ") + ser->errorString());
    return false;
}

void SerialQtReader::close()
{
    if (!ser->isOpen())
        return;
    write(QByteArray(CMD_STOP));
    ser->flush();
    // Closing cancels output still queued (on Windows, pending overlapped writes), so the stop
    // command is given a bounded moment to leave: a stuck adapter must not freeze the window.
    QElapsedTimer waited;
    waited.start();
    while (ser->bytesToWrite() > 0 && waited.elapsed() < CLOSE_DRAIN_MAX_MS) {
        if (!ser->waitForBytesWritten(int(CLOSE_DRAIN_MAX_MS - waited.elapsed())))
            break;
    }
    ser->close();
    emit status(QStringLiteral("Disconnected"));
}

void SerialQtReader::write(const QByteArray &data)
{
    if (ser->isOpen()) {
        ser->write(data);
        _sync.next_byte_begins_line();
    }
}

void SerialQtReader::reset_timestamp_base()
{
    _t0.reset();
}

std::optional<SampleValues> SerialQtReader::_parse_line(const QByteArray &line)
{
    return decode_sample_line(line);
}

std::optional<RegisterReply> SerialQtReader::_try_parse_reg_reply(const QByteArray &line)
{
    return decode_register_reply(line);
}

bool SerialQtReader::_try_parse_calib_line(const QByteArray &line)
{
    const CalibLine c = decode_calib_line(line);
    switch (c.kind) {
    case CalibLine::Progress:
        _send_batch();
        emit calibProgress(c.n);
        return true;
    case CalibLine::Result:
        _send_batch();
        emit calibResult(c.cal_status, c.dev_status);
        return true;
    case CalibLine::None:
        break;
    }
    return false;
}

void SerialQtReader::_on_ready_read()
{
    const QByteArray chunk = ser->readAll();
    _sync.arrived(chunk.size());
    _buf.append(chunk);
    if (_steady)
        return; // read by the drain, on its own clock
    if (!_first_undrained.isValid())
        _first_undrained.start();
    _schedule_drain();
}

void SerialQtReader::_schedule_drain()
{
    const qint64 waited = _first_undrained.elapsed();
    if (waited >= COALESCE_MAX_MS) {
        _coalesce->stop();
        _drain_buffer();
        return;
    }
    const int delay = int(qMin<qint64>(COALESCE_MS, COALESCE_MAX_MS - waited));
    // Unwatched, the port leaves what arrives meanwhile to the system: the drain looks once the
    // quiet time has passed, and finds whether the stream goes on.
    _pause_port();
    _drain_due_ms = waited + delay;
    _coalesce->start(delay);
}

// Qt's own read handler watches the port through a socket notifier where there is one (not on
// Windows, where the port reads as ever).
void SerialQtReader::_pause_port()
{
    if (!_pausing)
        return;
    if (!_port_notifier) {
        const auto notifiers =
            ser->findChildren<QSocketNotifier *>(QString(), Qt::FindDirectChildrenOnly);
        for (QSocketNotifier *n : notifiers)
            if (n->type() == QSocketNotifier::Read)
                _port_notifier = n;
    }
    if (_port_notifier) {
        _port_notifier->setEnabled(false);
        _paused = true;
    }
}

void SerialQtReader::_resume_port()
{
    if (_port_notifier)
        _port_notifier->setEnabled(true);
    _paused = false;
}

// Reads what arrived while the port was unwatched; true when there was anything. Only a port
// watched through a socket notifier is ever unwatched: one with a descriptor.
bool SerialQtReader::_read_waiting()
{
    if (!ser->isOpen())
        return false;
    const int before = _buf.size();
    if (ser->bytesAvailable() > 0) {
        _buf.append(ser->readAll());
        // Reading from the port hands it back to Qt's watch.
        if (_port_notifier)
            _port_notifier->setEnabled(false);
    }
#ifdef Q_OS_UNIX
    // Straight from the descriptor until it is empty. Asking first whether bytes wait (poll)
    // makes a terminal wait for its own input work at every question, a sleep each time; a
    // failed read is left to Qt's own read, which reports it once the port is watched again.
    const int fd = int(ser->handle());
    char chunk[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        _buf.append(chunk, int(n));
    }
#endif
    _sync.arrived(_buf.size() - before);
    return _buf.size() != before;
}

void SerialQtReader::_on_port_error(QSerialPort::SerialPortError e)
{
    if (e == QSerialPort::NoError || _lost)
        return;
    if (serial_device_gone(*ser, e)) {
        // Reported once; the port is closed outside Qt's own read handler, and quietly: the
        // stop command has nowhere to go.
        _lost = true;
        // A line that hung up leaves the port a text about the failed call (often a stale
        // "Unknown error"), not about the cause, which is known here.
        const QString gone = QString::fromLatin1(DEVICE_GONE_TEXT);
        const QString text =
            QStringLiteral("Read error: ") +
            (e == QSerialPort::ResourceError ? port_error_text(ser->errorString(), gone) : gone);
        QMetaObject::invokeMethod(
            this,
            [this, text] {
                // The lines that arrived before the device went away are handed over before
                // the news of its loss: its owner lets go of the reader on that news.
                _buf.append(ser->readAll());
                _coalesce->stop();
                _cut_buffer();
                if (ser->isOpen())
                    ser->close();
                emit error(text);
            },
            Qt::QueuedConnection);
        return;
    }
    if (e == QSerialPort::ReadError) {
        // The bytes of that arrival are lost; what is buffered waits for the next one.
        emit error(QStringLiteral("Read error: ") +
                   port_error_text(ser->errorString(), QStringLiteral("the port gave no reason")));
        ser->clearError();
    }
}

void SerialQtReader::_on_quiet_time()
{
    if (!ser->isOpen() || _sync.heard)
        return;
    // Bytes the system already holds arrived within the quiet time, even where their
    // notification waits behind this timer: they are read first and count as heard.
    if (!ser->waitForReadyRead(0) && ser->error() == QSerialPort::TimeoutError)
        ser->clearError();
    _sync.next_byte_begins_line();
}

void SerialQtReader::_drain_buffer()
{
    if (!_paused) {
        _cut_buffer();
        return;
    }
    const qint64 over_ms = _steady ? _since_drain.elapsed() : _first_undrained.elapsed();
    if (!_read_waiting()) {
        // Nothing came since the last look: the stream paused, and arrivals wake the reader again.
        _steady = false;
        _resume_port();
        _cut_buffer();
        return;
    }
    // Still arriving: a steady stream is read on the reader's own clock, the port unwatched.
    _steady = true;
    const qint64 bytes = _buf.size() - _kept_after_cut;
    _cut_buffer();
    const int next = steady_read_interval_ms(bytes, over_ms, _pause_bytes);
    _drain_due_ms = next;
    _coalesce->start(next);
}

void SerialQtReader::_cut_buffer()
{
    _first_undrained.invalidate();
    _since_drain.start();
    _drain_due_ms = -1;
    cut_lines(_buf, _sync.discarding,
              [&](const char *data, int size) { _handle_line(data, size); });
    _kept_after_cut = _buf.size();
    _send_batch();
}

void SerialQtReader::_send_batch()
{
    if (_batch.isEmpty())
        return;
    emit batchReady(_batch);
    _batch = SampleBatch();
}

void SerialQtReader::_handle_line(const char *data, int size)
{
    if (const auto s = decode_sample_line(data, size)) {
        if (!_t0)
            _t0 = s->t_ms;
        // Two's complement wrap instead of overflow for absurd device timestamps.
        const qint64 rel = qint64(quint64(s->t_ms) - quint64(*_t0));
        ++_sample_lines;
        _batch.append(SampleRecord{rel, s->ang, s->trn, s->rpm});
        if (_batch.size() >= BATCH_EMIT_SIZE)
            _send_batch();
        return;
    }
    const QByteArray line = QByteArray::fromRawData(data, size);
    if (const auto reply = _try_parse_reg_reply(line)) {
        if (_read_pending && _read_pending()) {
            _send_batch();
            emit regReadValue(reply->value);
        }
        return;
    }
    if (!_try_parse_calib_line(line) && size > 0)
        ++_rejected_lines;
}
