#pragma once

// Owns the serial port of one connection: opens it, writes commands, gathers
// received bytes and, once they pause, cuts them into lines and turns each
// decoded line into a notification.

#include "device/line_protocol.h"
#include "device/serial_input_queue.h"
#include "device/serial_settings.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QSerialPort>
#include <QString>
#include <QVector>

#include <functional>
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

inline constexpr int COALESCE_MS = 3;
// A steady stream never pauses for COALESCE_MS; no byte waits longer than this.
inline constexpr int COALESCE_MAX_MS = 20;
// Under a steady stream the reader reads on its own clock, the port unwatched: at most
// `budget` bytes are left to the system between two reads, as much as the buffer behind the
// port can spare (pause_bytes_max; docs/benchmarks.md has the arithmetic).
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

// A drain's samples leave together; any other notification of a later line sends the samples
// before it on first, so notifications still leave in the order of their lines. The cap only
// bounds one delivery after a long stall: a drain at the cap holds about 700 samples at 35,000
// lines/s.
inline constexpr int BATCH_EMIT_SIZE = 4096;
// Longest wait for the stop command to leave before the port closes.
inline constexpr int CLOSE_DRAIN_MAX_MS = 100;

class SerialQtReader : public QObject
{
    Q_OBJECT

public:
    explicit SerialQtReader(int baud = DEFAULT_BAUD, QObject *parent = nullptr);

    // Asked when a register reply is decoded: does the owner wait for one?
    // Without a query no reply is ever forwarded.
    void set_pending_read_query(std::function<bool()> query);

    bool open(const QString &port_name);
    void close();
    void write(const QByteArray &data);
    void reset_timestamp_base();

    static std::optional<SampleValues> _parse_line(const QByteArray &line);
    static std::optional<RegisterReply> _try_parse_reg_reply(const QByteArray &line);
    bool _try_parse_calib_line(const QByteArray &line);

    // The port went away under the connection (device unplugged or switched off). Reported
    // once through `error`, after which the port is closed.
    bool lost() const { return _lost; }

    // Lines decoded since construction: samples, and lines of no known kind (neither sample,
    // register reply nor calibration line; empty lines are not counted).
    quint64 sample_lines() const { return _sample_lines; }
    quint64 rejected_lines() const { return _rejected_lines; }

    // Bytes received and not yet cut into lines.
    int pending_bytes() const { return _buf.size(); }

    // By the reader's own clock: how long after the arrival of the oldest undrained bytes the
    // pending drain is due, -1 when none is pending. A steady stream keeps postponing the drain,
    // yet never past COALESCE_MAX_MS.
    qint64 drain_due_ms() const { return _drain_due_ms; }

    // Whether the port's arrivals wake the reader. Where the platform allows, the port is left
    // unwatched from the first arrival after a drain to the drain, which reads what arrived
    // meanwhile, and for as long as a steady stream lasts: one wake-up per drain rather than one
    // per arrival.
    bool watching_port() const { return !_paused; }
    // Bytes a steady stream may leave to the system between two reads of this port.
    int pause_bytes() const { return _pause_bytes; }
    // On by default. Off, every arrival wakes the reader, as on a platform whose port cannot be
    // left unwatched.
    void set_port_pausing(bool allowed) { _pausing = allowed; }

    QSerialPort *ser = nullptr;

signals:
    void batchReady(const SampleBatch &batch);
    void status(const QString &text);
    void error(const QString &text);
    void calibProgress(int n);
    void calibResult(int cal_status, int dev_status);
    void regReadValue(int value);

private slots:
    void _on_ready_read();
    void _drain_buffer();
    void _on_port_error(QSerialPort::SerialPortError e);
    void _on_quiet_time();

private:
    void _handle_line(const char *data, int size);
    void _send_batch();
    void _cut_buffer();
    void _schedule_drain();
    void _pause_port();
    void _resume_port();
    bool _read_waiting();

    QByteArray _buf;
    std::optional<qint64> _t0;
    QTimer *_coalesce = nullptr;
    QTimer *_quiet = nullptr; // the line's quiet time after the opening

    QElapsedTimer _first_undrained; // started by the first arrival after a drain
    QElapsedTimer _since_drain;
    qint64 _drain_due_ms = -1;
    SampleBatch _batch; // the samples cut since the last notification
    QPointer<QSocketNotifier> _port_notifier;
    bool _pausing = true;
    bool _paused = false;
    int _pause_bytes = PAUSE_BYTES_TERMINAL;
    bool _steady = false;    // the stream was still arriving at the last drain
    int _kept_after_cut = 0; // bytes of an unfinished line the last drain left in _buf
    LineSync _sync;
    bool _lost = false;
    std::function<bool()> _read_pending;
    quint64 _sample_lines = 0;
    quint64 _rejected_lines = 0;
};
