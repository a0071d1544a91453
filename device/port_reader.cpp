#include "device/port_reader.h"
#include "device/serial_settings.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <poll.h>
#include <unistd.h>
#endif

PortReader::PortReader(int baud) : ser(new QSerialPort(this))
{
    apply_serial_settings(*ser, baud);

    // Reserved capacity survives the removal of the lines cut.
    _buf.reserve(64 * 1024);

    _quiet = new QTimer(this);
    _quiet->setSingleShot(true);
    connect(_quiet, &QTimer::timeout, this, &PortReader::_on_quiet_time);
    _resume = new QTimer(this);
    _resume->setSingleShot(true);
    _resume->setTimerType(Qt::PreciseTimer);
    connect(_resume, &QTimer::timeout, this, &PortReader::_resume_port);
    _handover = new QTimer(this);
    _handover->setSingleShot(true);
    connect(_handover, &QTimer::timeout, this, &PortReader::_hand_over);
    connect(ser, &QSerialPort::readyRead, this, &PortReader::_on_ready_read);
    connect(ser, &QSerialPort::errorOccurred, this, &PortReader::_on_port_error);
    // However the port closes, the GUI thread's guard sees it closed, and no notifier of ours
    // outlives the descriptor.
    connect(ser, &QIODevice::aboutToClose, this, [this] {
        is_open = false;
        _drop_direct();
    });
}

PortOpening PortReader::open(const QString &port_name)
{
    ser->setPortName(port_name);
    if (!open_serial_port(*ser))
        return {false, 0, ser->errorString()};
    _buf.resize(0);
    _mirror_buffer(0);
    _gap.reset();
    _since_read.invalidate();
    _sync.opened();
    _watch_port();
    _quiet->start(serial_quiet_ms(ser->baudRate()));
    is_open = true;
    return {true, int(ser->baudRate()), QString()};
}

bool PortReader::close()
{
    if (!ser->isOpen())
        return false;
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
    _hand_over();
    return true;
}

void PortReader::write(const QByteArray &data)
{
    if (ser->isOpen()) {
        ser->write(data);
        _sync.next_byte_begins_line();
    }
}

bool PortReader::_try_parse_calib_line(const QByteArray &line)
{
    const CalibLine c = decode_calib_line(line);
    switch (c.kind) {
    case CalibLine::Progress:
        _note(ReaderNote::CalibProgress, c.n);
        return true;
    case CalibLine::Result:
        _note(ReaderNote::CalibResult, c.cal_status, c.dev_status);
        return true;
    case CalibLine::None:
        break;
    }
    return false;
}

void PortReader::_on_ready_read()
{
    const QByteArray chunk = ser->readAll();
    _buf.append(chunk);
    // readAll() turns Qt's own notifier back on; beside ours it would read what ours had taken
    // and report the empty read as an error.
    if (_direct && _qt_notifier)
        _qt_notifier->setEnabled(false);
    _take_arrival(chunk.size());
}

void PortReader::_take_arrival(int bytes)
{
    _sync.arrived(bytes);
    _mirror_buffer(bytes);
    _cut_buffer();
    _pause_port(bytes);
}

// Qt's own read handler watches the port through a socket notifier where there is one (not on
// Windows, where the port reads at every completion). Where the descriptor can be read directly,
// a notifier of ours reads it straight into the line buffer instead: the stream is read at every
// arrival, and each read then goes through no ring buffer, no copy of its own and no signal.
void PortReader::_watch_port()
{
    _qt_notifier = nullptr;
    const auto notifiers =
        ser->findChildren<QSocketNotifier *>(QString(), Qt::FindDirectChildrenOnly);
    // A closed port's notifiers wait for their deletion, disabled.
    for (QSocketNotifier *n : notifiers)
        if (n->type() == QSocketNotifier::Read && n->isEnabled())
            _qt_notifier = n;
    _port_notifier = _qt_notifier;
#ifdef Q_OS_UNIX
    if (!_qt_notifier)
        return;
    _drop_direct();
    _direct = new QSocketNotifier(int(ser->handle()), QSocketNotifier::Read, this);
    connect(_direct, &QSocketNotifier::activated, this, &PortReader::_on_port_readable);
    _qt_notifier->setEnabled(false);
    _port_notifier = _direct;
#endif
}

void PortReader::_on_port_readable()
{
#ifdef Q_OS_UNIX
    const int kept = _buf.size();
    // Within the reserved capacity: no allocation.
    _buf.resize(kept + DIRECT_READ_BYTES);
    qint64 got = 0;
    do {
        got = ::read(int(ser->handle()), _buf.data() + kept, size_t(_buf.size() - kept));
    } while (got < 0 && errno == EINTR);
    _buf.resize(kept + int(qMax<qint64>(got, 0)));
    if (got > 0) {
        direct_reads.fetch_add(1, std::memory_order_relaxed);
        _take_arrival(int(got));
        return;
    }
    // Nothing read, on a line still up: another read took the bytes first (Qt's own handler,
    // where the reader asked the port itself), and the notifier fires again with the next ones.
    if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd line{int(ser->handle()), POLLIN, 0};
        if (::poll(&line, 1, 0) >= 0 && !(line.revents & (POLLHUP | POLLERR | POLLNVAL)))
            return;
    }
    // A hang-up or a failure: Qt's own handler reads again and reports it as it always has (a
    // lost device, a read error), and reads from then on.
    _read_through_port();
#endif
}

void PortReader::_read_through_port()
{
    _drop_direct();
    _port_notifier = _qt_notifier;
    if (_qt_notifier && ser->isOpen())
        _qt_notifier->setEnabled(true);
}

void PortReader::_drop_direct()
{
    // Possibly from inside its own notification: it goes when the event loop is back.
    if (_direct) {
        _direct->setEnabled(false);
        _direct->deleteLater();
    }
    _direct = nullptr;
}

// Left unwatched for a gap after each read, the port wakes this thread once per gap rather than
// once per arrival; when the gap ends, what came meanwhile is read at once.
void PortReader::_pause_port(int bytes)
{
    const qint64 over_us = _since_read.isValid() ? _since_read.nsecsElapsed() / 1000 : 0;
    _since_read.start();
    if (!_port_notifier || !ser->isOpen())
        return;
    const int gap = _gap.after_read(bytes, over_us);
    gap_ms = gap;
    // A stream that fills the gap's bytes within a millisecond is read at every arrival.
    if (gap <= 1)
        return;
    _port_notifier->setEnabled(false);
    _resume->start(gap);
}

void PortReader::_resume_port()
{
    if (_port_notifier && ser->isOpen())
        _port_notifier->setEnabled(true);
}

void PortReader::_on_port_error(QSerialPort::SerialPortError e)
{
    if (e == QSerialPort::NoError || lost)
        return;
    if (serial_device_gone(*ser, e)) {
        // Reported once; the port is closed outside Qt's own read handler, and quietly: the
        // stop command has nowhere to go.
        lost = true;
        // A line that hung up leaves the port a text about the failed call (often a stale
        // "Unknown error", EIO from a read that raced the hang-up's own notification, or EAGAIN
        // left by the read before it), not about the cause, which is known here.
        const QString gone = QString::fromLatin1(DEVICE_GONE_TEXT);
        QString cause =
            e == QSerialPort::ResourceError ? port_error_text(ser->errorString(), gone) : gone;
        if (cause == QString::fromLocal8Bit(std::strerror(EIO)) ||
            cause == QString::fromLocal8Bit(std::strerror(EAGAIN)))
            cause = gone;
        const QString text = QStringLiteral("Read error: ") + cause;
        QMetaObject::invokeMethod(
            this,
            [this, text] {
                // The lines that arrived before the device went away are handed over before
                // the news of its loss: its owner lets go of the reader on that news.
                const QByteArray rest = ser->readAll();
                _buf.append(rest);
                _mirror_buffer(rest.size());
                _cut_buffer();
                if (ser->isOpen())
                    ser->close();
                _note(ReaderNote::Error, 0, 0, text);
                _hand_over();
            },
            Qt::QueuedConnection);
        return;
    }
    if (e == QSerialPort::ReadError) {
        // The bytes of that arrival are lost; what is buffered waits for the next one.
        _note(ReaderNote::Error, 0, 0,
              QStringLiteral("Read error: ") +
                  port_error_text(ser->errorString(), QStringLiteral("the port gave no reason")));
        _hand_over();
        ser->clearError();
    }
}

void PortReader::_on_quiet_time()
{
    if (!ser->isOpen() || _sync.heard)
        return;
    // Bytes the system already holds arrived within the quiet time, even where their
    // notification waits behind this timer: they are read first and count as heard.
    if (!ser->waitForReadyRead(0) && ser->error() == QSerialPort::TimeoutError)
        ser->clearError();
    _sync.next_byte_begins_line();
}

void PortReader::_cut_buffer()
{
    cut_lines(_buf, _sync.discarding,
              [&](const char *data, int size) { _handle_line(data, size); });
    _mirror_buffer(0);
    if (_notes.isEmpty())
        return;
    // A steady stream's notes gather until the next hand-over; a line after a quiet spell goes
    // at once.
    const qint64 since = _since_handover.isValid() ? _since_handover.elapsed() : HANDOVER_MS;
    if (since >= HANDOVER_MS)
        _hand_over();
    else if (!_handover->isActive())
        _handover->start(int(HANDOVER_MS - since));
}

void PortReader::_hand_over()
{
    _handover->stop();
    _since_handover.start();
    if (_notes.isEmpty())
        return;
    _batch_hint = 0;
    for (const ReaderNote &n : std::as_const(_notes))
        _batch_hint = qMax(_batch_hint, int(n.samples.size()));
    // Queued: the reading thread goes on at once, whatever the window is doing.
    emit notes(_notes);
    _notes = ReaderNotes();
}

void PortReader::_mirror_buffer(int arrived)
{
    bytes_received.fetch_add(quint64(arrived), std::memory_order_relaxed);
    pending_bytes.store(_buf.size(), std::memory_order_relaxed);
}

void PortReader::_note(ReaderNote::Kind kind, int a, int b, const QString &text)
{
    ReaderNote n;
    n.kind = kind;
    n.a = a;
    n.b = b;
    n.text = text;
    _notes.append(n);
}

void PortReader::_handle_line(const char *data, int size)
{
    if (const auto s = decode_sample_line(data, size)) {
        if (!_t0)
            _t0 = s->t_ms;
        // Two's complement wrap instead of overflow for absurd device timestamps.
        const qint64 rel = qint64(quint64(s->t_ms) - quint64(*_t0));
        sample_lines.fetch_add(1, std::memory_order_relaxed);
        // Samples of consecutive lines travel in one note, up to BATCH_EMIT_SIZE.
        if (_notes.isEmpty() || _notes.last().kind != ReaderNote::Samples ||
            _notes.last().samples.size() >= BATCH_EMIT_SIZE) {
            _note(ReaderNote::Samples);
            // A steady stream's next batch grows to about the last one's size in one allocation.
            _notes.last().samples.reserve(qMin(_batch_hint, BATCH_EMIT_SIZE));
        }
        _notes.last().samples.append(SampleRecord{rel, s->ang, s->trn, s->rpm});
        return;
    }
    const QByteArray line = QByteArray::fromRawData(data, size);
    if (const auto reply = decode_register_reply(line)) {
        // The owner's flag at the moment the line is cut, as set from the GUI thread.
        if (read_pending)
            _note(ReaderNote::RegValue, reply->value);
        return;
    }
    if (!_try_parse_calib_line(line) && size > 0)
        rejected_lines.fetch_add(1, std::memory_order_relaxed);
}
