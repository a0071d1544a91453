#include "capture/capture_session.h"

#include "device/serial_settings.h"

#include <QMetaObject>

#include <cerrno>
#include <cmath>
#include <cstring>

CaptureSession::CaptureSession(const CaptureOptions &options, std::FILE *messages, bool progress,
                               QObject *parent)
    : QObject(parent), _opt(options), _messages(messages), _progress(progress)
{
    apply_serial_settings(_port, _opt.baud);
    _buf.reserve(64 * 1024);
    _rows.reserve(CAPTURE_WRITE_CHUNK + 4096);

    _limit.setSingleShot(true);
    _limit.setTimerType(Qt::PreciseTimer);
    connect(&_limit, &QTimer::timeout, this,
            [this] { _finish(CAPTURE_EXIT_DONE, QStringLiteral("time")); });
    _flush.setSingleShot(true);
    _flush.setTimerType(Qt::PreciseTimer);
    _flush.setInterval(CAPTURE_FLUSH_MS);
    connect(&_flush, &QTimer::timeout, this, &CaptureSession::_hand_over);
    _tick.setInterval(CAPTURE_PROGRESS_MS);
    connect(&_tick, &QTimer::timeout, this, &CaptureSession::_show_progress);
    connect(&_port, &QSerialPort::readyRead, this, &CaptureSession::_on_ready_read);
    connect(&_port, &QSerialPort::errorOccurred, this, &CaptureSession::_on_port_error);
}

int CaptureSession::start()
{
    _port.setPortName(_opt.port);
    if (!open_serial_port(_port)) {
        _message(QStringLiteral("encoder_capture: cannot open port %1: %2")
                     .arg(_opt.port, _port.errorString()));
        return CAPTURE_EXIT_BAD_START;
    }
    // The file only once the port is open, so that a wrong port leaves no empty file.
    const bool to_stdout = _opt.output == QLatin1String("-");
    const bool opened =
        to_stdout ? _out.open(fileno(stdout), QIODevice::WriteOnly, QFileDevice::DontCloseHandle)
                  : (_out.setFileName(_opt.output), _out.open(QIODevice::WriteOnly));
    if (!opened) {
        _message(QStringLiteral("encoder_capture: cannot open output file %1: %2")
                     .arg(to_stdout ? QStringLiteral("(standard output)") : _opt.output,
                          _out.errorString()));
        _port.close();
        return CAPTURE_EXIT_BAD_START;
    }
    _writer = std::make_unique<CaptureWriter>(_out, _rows.capacity(), [this] {
        QMetaObject::invokeMethod(this, &CaptureSession::_on_write_failed, Qt::QueuedConnection);
    });
    _rows.append(CAPTURE_CSV_HEADER);
    _rows_added();
    _sync.opened();
    _clock.start();

    // A device that is already streaming shows itself within the quiet time; its first bytes
    // may then be the tail of a line. One that stays silent that long begins a line with its
    // next byte, whether it answers the start command or starts on its own later.
    _port.waitForReadyRead(serial_quiet_ms(_opt.baud));
    if (_done)
        return CAPTURE_EXIT_DONE;
    _sync.next_byte_begins_line();
    if (_opt.send_start)
        _port.write(CMD_START);
    if (_opt.seconds)
        _limit.start(int(*_opt.seconds * 1000.0));
    if (_progress)
        _tick.start();
    return CAPTURE_EXIT_DONE;
}

void CaptureSession::request_stop(const QString &why)
{
    _finish(CAPTURE_EXIT_DONE, why);
}

void CaptureSession::_on_ready_read()
{
    const QByteArray chunk = _port.readAll();
    if (_done)
        return;
    _bytes += chunk.size();
    _sync.arrived(chunk.size());
    _buf.append(chunk);
    cut_lines(_buf, _sync.discarding,
              [this](const char *data, int size) { _handle_line(data, size); });
    _rows_added();
}

void CaptureSession::_on_port_error(QSerialPort::SerialPortError e)
{
    if (_done || !serial_device_gone(_port, e))
        return;
    // On a line that hung up, the port's own text describes the failed call, not the cause; a
    // removed adapter's text is shown where it says something.
    QString why = QStringLiteral(" (the line hung up)");
    if (e == QSerialPort::ResourceError) {
        // A terminal that hung up fails its reads with EIO, which names only the failed call;
        // whether that or the hang-up's own notification comes first is a race.
        const QString text = port_error_text(_port.errorString(), QString());
        if (text != QString::fromLocal8Bit(std::strerror(EIO)))
            why = text.isEmpty() ? QString() : QStringLiteral(" (") + text + QLatin1Char(')');
    }
    // Outside the port's own read handler, which is still on the stack.
    QMetaObject::invokeMethod(
        this,
        [this, why] {
            if (_done)
                return;
            _message(QStringLiteral("encoder_capture: ") + _opt.port +
                     QStringLiteral(": the device vanished") + why);
            _finish(CAPTURE_EXIT_DEVICE_GONE, QStringLiteral("device vanished"));
        },
        Qt::QueuedConnection);
}

void CaptureSession::_handle_line(const char *data, int size)
{
    // Lines after the count, in the same arrival, are not recorded.
    if (_done || size == 0)
        return;
    ++_lines;
    if (const auto f = decode_sample_fields(data, size)) {
        if (!_first_t_ms)
            _first_t_ms = f->t_ms;
        if (const auto brk = _stamps.push(f->t_ms); brk && brk->kind == report::TimeBreak::Gap) {
            ++_gaps;
            _gap_lines += brk->missing_ms * _stamps.rate_hz() / 1000.0;
        }
        append_capture_row(_rows, *f, *_first_t_ms);
        ++_samples;
        if (_opt.samples && _samples >= *_opt.samples)
            _finish(CAPTURE_EXIT_DONE, QStringLiteral("count"));
        return;
    }
    const QByteArray line = QByteArray::fromRawData(data, size);
    if (const auto reply = decode_register_reply(line)) {
        ++_replies;
        _message(register_reply_text(*reply));
        return;
    }
    const CalibLine calib = decode_calib_line(line);
    if (calib.kind != CalibLine::None) {
        ++_calib;
        _message(calib_line_text(calib));
        return;
    }
    ++_unknown;
}

void CaptureSession::_show_progress()
{
    const qint64 now = _clock.elapsed();
    const double per_s = now > _ms_at_tick
                             ? double(_lines - _lines_at_tick) * 1000.0 / double(now - _ms_at_tick)
                             : 0.0;
    _lines_at_tick = _lines;
    _ms_at_tick = now;
    CaptureProgress p;
    p.elapsed_s = double(now) / 1000.0;
    if (_limit.isActive())
        p.left_s = double(qMax(0, _limit.remainingTime())) / 1000.0;
    p.samples = _samples;
    p.lines_per_s = per_s;
    p.bytes = _bytes;
    p.unknown = _unknown;
    p.gaps = _gaps;
    p.gap_lines = std::llround(_gap_lines);
    const QByteArray text = capture_progress_text(p).toLocal8Bit();
    // Spaces wipe what a longer line before left; no terminal control sequences needed.
    const int pad = qMax(0, _progress_width - text.size());
    std::fprintf(_messages, "\r%s%*s", text.constData(), pad, "");
    std::fflush(_messages);
    _progress_width = text.size();
}

void CaptureSession::_message(const QString &text)
{
    if (_progress_width > 0) {
        std::fprintf(_messages, "\r%*s\r", _progress_width, "");
        _progress_width = 0;
    }
    std::fprintf(_messages, "%s\n", text.toLocal8Bit().constData());
    std::fflush(_messages);
}

void CaptureSession::_rows_added()
{
    if (_done || _rows.isEmpty())
        return;
    if (_rows.size() >= CAPTURE_WRITE_CHUNK) {
        _flush.stop();
        _hand_over();
        return;
    }
    // Started by the oldest row not yet written, not pushed back by newer ones.
    if (!_flush.isActive())
        _flush.start();
}

void CaptureSession::_hand_over()
{
    // The writer gives back an emptied buffer: the next quarter second's rows fill its room.
    if (_writer)
        _writer->submit(_rows);
}

void CaptureSession::_on_write_failed()
{
    if (_done)
        return;
    _tell_write_error();
    _finish(CAPTURE_EXIT_WRITE_FAILED, QStringLiteral("write error"));
}

void CaptureSession::_tell_write_error()
{
    if (_write_error_told || !_writer)
        return;
    _write_error_told = true;
    _message(QStringLiteral("encoder_capture: cannot write %1: %2")
                 .arg(_opt.output == QLatin1String("-") ? QStringLiteral("standard output")
                                                        : _opt.output,
                      _writer->error()));
}

void CaptureSession::_finish(int exit_code, const QString &why)
{
    if (_done)
        return;
    _done = true;
    _limit.stop();
    _flush.stop();
    _tick.stop();

    // The device is told first: a disk that stalls does not keep it streaming.
    if (exit_code != CAPTURE_EXIT_DEVICE_GONE && _port.isOpen()) {
        _port.write(CMD_STOP);
        QElapsedTimer waited;
        waited.start();
        while (_port.bytesToWrite() > 0 && waited.elapsed() < CAPTURE_STOP_WAIT_MS) {
            if (!_port.waitForBytesWritten(int(CAPTURE_STOP_WAIT_MS - waited.elapsed())))
                break;
        }
    }
    if (_port.isOpen())
        _port.close();
    // Every row handed over is written, however long the disk takes.
    if (_writer) {
        _writer->submit(_rows);
        if (!_writer->finish()) {
            _tell_write_error();
            if (exit_code == CAPTURE_EXIT_DONE)
                exit_code = CAPTURE_EXIT_WRITE_FAILED;
        }
    }
    _out.close();

    // A run that ended as asked but never saw a sample line recorded nothing: a wrong port or
    // baud rate, or a device that does not stream.
    const bool nothing = exit_code == CAPTURE_EXIT_DONE && _samples == 0;
    const double secs = double(_clock.elapsed()) / 1000.0;
    _message(QStringLiteral("encoder_capture: %1 samples in %2 s (%3 samples/s), %4 bytes, "
                            "%5 lines of no known kind, %6 register replies, %7 calibration lines, "
                            "%8; ended by %9")
                 .arg(QString::number(_samples), QString::number(secs, 'f', 1),
                      QString::number(secs > 0 ? double(_samples) / secs : 0.0, 'f', 0),
                      QString::number(_bytes), QString::number(_unknown), QString::number(_replies),
                      QString::number(_calib), capture_gaps_text(_gaps, std::llround(_gap_lines)),
                      why));
    if (nothing) {
        _message(QStringLiteral(
            "encoder_capture: no sample line received; check the port, the baud rate (--baud), "
            "that the device streams, and that a device that waits for S was not given "
            "--no-start"));
        exit_code = CAPTURE_EXIT_NO_SAMPLES;
    }
    emit finished(exit_code);
}
