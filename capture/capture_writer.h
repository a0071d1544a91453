#pragma once

// The recorder's rows go to their file on a thread of their own, so that a disk or a pipe that
// stalls holds back no read of the port: the bytes a serial bridge cannot keep waiting are read
// on time and wait here instead.

#include <QByteArray>
#include <QFileDevice>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <deque>
#include <functional>
#include <vector>

// Rows handed over and not yet written may take this much memory (half a minute at the full
// line rate); beyond it the hand-over waits for the writer, and the port's reads with it.
inline constexpr qint64 CAPTURE_QUEUE_BYTES = qint64(64) * 1024 * 1024;
// Emptied buffers kept for the next rows, so that a steady run allocates nothing.
inline constexpr int CAPTURE_SPARE_BUFFERS = 4;

class CaptureWriter
{
public:
    // `out` is open for writing; from here until finish() only the writer touches it.
    // `failed` is called once, on the writer's thread, when a write fails.
    CaptureWriter(QFileDevice &out, int buffer_bytes, std::function<void()> failed = {});
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter &) = delete;
    CaptureWriter &operator=(const CaptureWriter &) = delete;

    // Hands the rows over and leaves `rows` empty, with room for the next; returns at once
    // unless CAPTURE_QUEUE_BYTES wait unwritten.
    void submit(QByteArray &rows);

    // Writes everything handed over and ends the thread; false when a write failed.
    bool finish();

    // The failed write's text; empty while every write went through.
    QString error() const;
    // Bytes handed over and not yet written.
    qint64 waiting() const;
    // How many times a hand-over had to wait for the writer.
    qint64 waits() const;

private:
    class Thread : public QThread
    {
    public:
        explicit Thread(CaptureWriter &w) : _w(w) {}

    protected:
        void run() override { _w._run(); }

    private:
        CaptureWriter &_w;
    };

    void _run();

    QFileDevice &_out;
    const int _buffer_bytes;
    const std::function<void()> _failed;
    Thread _thread;

    mutable QMutex _mutex;
    QWaitCondition _work; // rows to write, or the end
    QWaitCondition _room; // a write done
    std::deque<QByteArray> _queue;
    std::vector<QByteArray> _spare;
    qint64 _waiting = 0;
    qint64 _waits = 0;
    bool _ending = false;
    bool _finished = false;
    QString _error;
};
