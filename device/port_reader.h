#pragma once

// The port of one connection, on a thread that does nothing but read it: gathers the received
// bytes, cuts them into lines and decodes them, and hands what they said to SerialQtReader on
// the GUI thread in the order of their lines. No stall of the window holds back a read.

#include "device/line_protocol.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QSerialPort>
#include <QString>
#include <QVector>

#include <atomic>
#include <optional>

class QSocketNotifier;
class QTimer;

// One decoded sample, its time relative to the reader's time base.
struct SampleRecord {
    qint64 t_ms_rel = 0;
    double ang = 0.0;
    qint64 trn = 0;
    double rpm = 0.0;
};
using SampleBatch = QVector<SampleRecord>;

Q_DECLARE_METATYPE(SampleRecord)
Q_DECLARE_METATYPE(SampleBatch)

// What one or more lines said, as SerialQtReader passes it on: each note is one of its
// notifications.
struct ReaderNote {
    enum Kind { Samples, RegValue, CalibProgress, CalibResult, Error };
    Kind kind = Samples;
    SampleBatch samples;
    int a = 0; // register value, calibration command number, CAL status
    int b = 0; // device status
    QString text;
};
using ReaderNotes = QVector<ReaderNote>;

Q_DECLARE_METATYPE(ReaderNotes)

// The reading thread cuts and decodes what arrives at once. After each read the port may be
// left unwatched for a gap: as long as READ_GAP_BYTES take to come at the stream's rate, up to
// READ_GAP_MAX_MS; a stream that brings them within a millisecond is read at every arrival. A
// terminal's line discipline holds 4 KiB and then throttles its driver, and a USB bridge without
// flow control cannot wait: what overflows its FIFO (some 1 KiB) is lost. So a quarter of those
// 4 KiB is left between two reads, the rest and the bridge's FIFO to the system's delay in waking
// this thread (a loaded machine can take tens of milliseconds). The same on a pseudo-terminal: a
// bridge that cannot wait may stand behind one.
inline constexpr int READ_GAP_BYTES = 1024;
inline constexpr int READ_GAP_MAX_MS = 20;
// A read this large may have met a terminal that throttled its driver: the stream can be faster
// than it looked, and the next read comes as soon as it can.
inline constexpr int READ_FULL_BYTES = 3584;
// The rate is measured over reads spanning at least this long: one read may find less than the
// stream brought, its last bytes still on their way inside the system.
inline constexpr int READ_RATE_SPAN_MS = 20;

// The gap after each read: READ_GAP_BYTES at the stream's rate over the last READ_RATE_SPAN_MS.
// A read after the port was watched longer than its gap allows (the stream had paused), or one
// that found the terminal nearly full, starts again from 1 ms.
class ReadGap
{
public:
    // A read of `bytes`, `since_us` after the previous one; returns the gap to leave after it.
    int after_read(qint64 bytes, qint64 since_us)
    {
        if (bytes >= READ_FULL_BYTES || since_us > qint64(m_gap_ms + READ_GAP_MAX_MS) * 1000) {
            reset();
            return m_gap_ms;
        }
        m_bytes += bytes;
        m_us += since_us;
        if (m_us >= qint64(READ_RATE_SPAN_MS) * 1000) {
            const qint64 fit = m_bytes > 0 ? qint64(READ_GAP_BYTES) * m_us / m_bytes / 1000
                                           : qint64(READ_GAP_MAX_MS);
            m_gap_ms = int(qBound(qint64(1), fit, qint64(READ_GAP_MAX_MS)));
            m_bytes = 0;
            m_us = 0;
        }
        return m_gap_ms;
    }
    void reset()
    {
        m_gap_ms = 1;
        m_bytes = 0;
        m_us = 0;
    }

private:
    int m_gap_ms = 1;
    qint64 m_bytes = 0;
    qint64 m_us = 0;
};

// What the lines said reaches the GUI thread at most this often, each hand-over waking it once;
// a line after a quiet spell goes at once.
inline constexpr int HANDOVER_MS = 20;

// A hand-over's samples leave together; any other notification of a later line sends the
// samples before it on first, so notifications still leave in the order of their lines. The
// cap only bounds one delivery after a long stall of the window.
inline constexpr int BATCH_EMIT_SIZE = 4096;
// Longest wait for the stop command to leave before the port closes.
inline constexpr int CLOSE_DRAIN_MAX_MS = 100;
// Most bytes one read takes straight from the port's descriptor: four times what a terminal's
// line discipline holds.
inline constexpr int DIRECT_READ_BYTES = 16384;

// What an opening came to, for the GUI thread to report.
struct PortOpening {
    bool ok = false;
    int baud = 0;
    QString error;
};

class PortReader : public QObject
{
    Q_OBJECT

public:
    explicit PortReader(int baud);

    // Called on the reading thread (SerialQtReader invokes them there).
    PortOpening open(const QString &port_name);
    // Sends the stop command and closes the port; false when it was not open. The notes of
    // every line cut before are handed over first.
    bool close();
    void write(const QByteArray &data);
    void reset_timestamp_base() { _t0.reset(); }

    // Read from any thread.
    std::atomic<bool> read_pending{false};
    std::atomic<bool> lost{false};
    std::atomic<bool> is_open{false};
    std::atomic<quint64> sample_lines{0};
    std::atomic<quint64> rejected_lines{0};
    std::atomic<quint64> bytes_received{0};
    std::atomic<quint64> direct_reads{0}; // reads straight from the descriptor
    std::atomic<int> pending_bytes{0};
    std::atomic<int> gap_ms{0}; // the last gap after a read

    QSerialPort *const ser;

    bool _try_parse_calib_line(const QByteArray &line);

signals:
    // Queued to the GUI thread; never waits for it.
    void notes(const ReaderNotes &notes);

private slots:
    void _on_ready_read();
    void _on_port_readable();
    void _on_port_error(QSerialPort::SerialPortError e);
    void _on_quiet_time();
    void _hand_over();
    void _resume_port();

private:
    void _take_arrival(int bytes);
    void _watch_port();
    void _read_through_port();
    void _drop_direct();
    void _pause_port(int bytes);
    void _handle_line(const char *data, int size);
    void _note(ReaderNote::Kind kind, int a = 0, int b = 0, const QString &text = QString());
    void _cut_buffer();
    void _mirror_buffer(int arrived);

    QByteArray _buf;
    std::optional<qint64> _t0;
    QTimer *_quiet = nullptr;    // the line's quiet time after the opening
    QTimer *_handover = nullptr; // the next hand-over of a steady stream
    QTimer *_resume = nullptr;   // the end of the gap after a read
    QElapsedTimer _since_read;
    ReadGap _gap;

    QElapsedTimer _since_handover;
    ReaderNotes _notes; // what the lines since the last hand-over said
    LineSync _sync;
    // The notifier that watches the port for reads: Qt's own, or where the descriptor can be
    // read directly (POSIX) one of ours, with Qt's kept off.
    QPointer<QSocketNotifier> _port_notifier;
    QPointer<QSocketNotifier> _qt_notifier;
    QPointer<QSocketNotifier> _direct;
    int _batch_hint = 0; // samples in the largest note of the last hand-over
};
