#pragma once

// The port of one connection, on a thread that does nothing but read it: gathers the received
// bytes, cuts them into lines and decodes them, and hands what they said to SerialQtReader on
// the GUI thread in the order of their lines. No stall of the window holds back a read.

#include "device/line_protocol.h"
#include "device/serial_input_queue.h"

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

inline constexpr int COALESCE_MS = 3;
// A steady stream never pauses for COALESCE_MS; no byte waits in the system longer than this.
inline constexpr int COALESCE_MAX_MS = 20;
// Under a steady stream the reading thread reads on its own clock, the port unwatched: at most
// `budget` bytes are left to the system between two reads (PAUSE_BYTES).
//
// How long the next read of a steady stream may wait, given the bytes that came in the last
// `over_ms`: `budget` bytes at that rate, from 1 ms to COALESCE_MAX_MS.
inline int steady_read_interval_ms(qint64 bytes, qint64 over_ms, int budget)
{
    if (bytes <= 0)
        return COALESCE_MAX_MS;
    const qint64 ms = qint64(budget) * qMax<qint64>(over_ms, 1) / bytes;
    return int(qBound(qint64(1), ms, qint64(COALESCE_MAX_MS)));
}

// A steady stream's notes reach the GUI thread at most this often: each hand-over wakes it once.
// Lines that end a burst are handed over at their drain.
inline constexpr int HANDOVER_MS = 20;

// A hand-over's samples leave together; any other notification of a later line sends the
// samples before it on first, so notifications still leave in the order of their lines. The
// cap only bounds one delivery after a long stall of the window.
inline constexpr int BATCH_EMIT_SIZE = 4096;
// Longest wait for the stop command to leave before the port closes.
inline constexpr int CLOSE_DRAIN_MAX_MS = 100;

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
    std::atomic<bool> pausing{true};
    std::atomic<bool> lost{false};
    std::atomic<bool> is_open{false};
    std::atomic<bool> paused{false};
    std::atomic<quint64> sample_lines{0};
    std::atomic<quint64> rejected_lines{0};
    std::atomic<quint64> bytes_received{0};
    std::atomic<int> pending_bytes{0};
    std::atomic<qint64> drain_due_ms{-1};
    std::atomic<int> pause_bytes{PAUSE_BYTES};

    QSerialPort *const ser;

    bool _try_parse_calib_line(const QByteArray &line);

signals:
    // Queued to the GUI thread; never waits for it.
    void notes(const ReaderNotes &notes);

private slots:
    void _on_ready_read();
    void _drain_buffer();
    void _on_port_error(QSerialPort::SerialPortError e);
    void _on_quiet_time();
    void _hand_over();

private:
    void _handle_line(const char *data, int size);
    void _note(ReaderNote::Kind kind, int a = 0, int b = 0, const QString &text = QString());
    void _cut_buffer(bool stream_paused);
    void _schedule_drain();
    void _pause_port();
    void _resume_port();
    bool _read_waiting();
    void _mirror_buffer(int arrived);

    QByteArray _buf;
    std::optional<qint64> _t0;
    QTimer *_coalesce = nullptr;
    QTimer *_quiet = nullptr;    // the line's quiet time after the opening
    QTimer *_handover = nullptr; // the next hand-over of a steady stream

    QElapsedTimer _first_undrained; // started by the first arrival after a drain
    QElapsedTimer _since_drain;
    QElapsedTimer _since_handover;
    ReaderNotes _notes; // what the lines since the last hand-over said
    QPointer<QSocketNotifier> _port_notifier;
    bool _steady = false;    // the stream was still arriving at the last drain
    int _kept_after_cut = 0; // bytes of an unfinished line the last drain left in _buf
    LineSync _sync;
};
