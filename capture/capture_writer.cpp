/*
 * Moves rows from the thread that submits them to a file, through a queue that one background
 * thread drains. One mutex guards the queue, the byte count, the spare buffers and the error text,
 * and is released while the file is written. Emptied buffers travel back to the submitter, and a
 * failed write turns the loop into one that discards rows and still frees room.
 */
#include "capture/capture_writer.h"

#include <QMutexLocker>

#include <utility>

CaptureWriter::CaptureWriter(QFileDevice &out, int buffer_bytes, std::function<void()> failed)
    : _out(out), _buffer_bytes(buffer_bytes), _failed(std::move(failed)), _thread(*this)
{
    // Started here and not in the initializer list: the mutex, conditions and queue are declared
    // after _thread and must exist before _run() uses them.
    _thread.start();
}

CaptureWriter::~CaptureWriter()
{
    finish();
}

void CaptureWriter::submit(QByteArray &rows)
{
    if (rows.isEmpty())
        return;
    QMutexLocker lock(&_mutex);
    if (_finished)
        return;
    // The limit is tested before these rows are added, so the total can pass it by one hand-over:
    // with one byte to spare, a 256 KiB buffer is still taken.
    if (_waiting >= CAPTURE_QUEUE_BYTES) {
        ++_waits;
        while (_waiting >= CAPTURE_QUEUE_BYTES)
            _room.wait(&_mutex);
    }
    _waiting += rows.size();
    _queue.push_back(std::move(rows));
    if (!_spare.empty()) {
        rows = std::move(_spare.back());
        _spare.pop_back();
    } else {
        rows = QByteArray();
        rows.reserve(_buffer_bytes);
    }
    _work.wakeOne();
}

bool CaptureWriter::finish()
{
    {
        QMutexLocker lock(&_mutex);
        if (!_finished) {
            _ending = true;
            _work.wakeOne();
        }
    }
    // Waited for without the mutex, which _run() needs to drain the queue. A second call, as from
    // the destructor, returns at once.
    _thread.wait();
    QMutexLocker lock(&_mutex);
    _finished = true;
    return _error.isEmpty();
}

QString CaptureWriter::error() const
{
    QMutexLocker lock(&_mutex);
    return _error;
}

qint64 CaptureWriter::waiting() const
{
    QMutexLocker lock(&_mutex);
    return _waiting;
}

qint64 CaptureWriter::waits() const
{
    QMutexLocker lock(&_mutex);
    return _waits;
}

void CaptureWriter::_run()
{
    QMutexLocker lock(&_mutex);
    for (;;) {
        while (_queue.empty() && !_ending)
            _work.wait(&_mutex);
        if (_queue.empty())
            return;
        QByteArray rows = std::move(_queue.front());
        _queue.pop_front();
        const bool writing = _error.isEmpty();
        lock.unlock();
        // After a failure the rows are let go, so that no hand-over waits for a dead file.
        bool ok = true;
        QString why;
        if (writing) {
            ok = _out.write(rows) == rows.size() && _out.flush();
            if (!ok)
                why = _out.errorString();
        }
        lock.relock();
        // Subtracted only after the write, so rows being written still count as waiting.
        _waiting -= rows.size();
        // Emptied, not freed: the next rows fill the same room.
        rows.resize(0);
        if (int(_spare.size()) < CAPTURE_SPARE_BUFFERS)
            _spare.push_back(std::move(rows));
        _room.wakeAll();
        if (!ok) {
            // An empty _error means success, so a failure without a text needs this fallback.
            _error = why.isEmpty() ? QStringLiteral("write failed") : why;
            // The mutex is not recursive: released here, it lets the callback call error() or
            // waiting() without deadlock.
            lock.unlock();
            if (_failed)
                _failed();
            lock.relock();
        }
    }
}
