#pragma once

// The port of one connection, on a thread that does nothing but read it: gathers the received
// bytes, cuts them into lines and decodes them, and hands what they said to SerialQtReader on
// the GUI thread in the order of their lines. No stall of the window holds back a read.

#include "device/line_protocol.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMetaType>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QVector>

#include <atomic>
#include <optional>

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

// The reading thread cuts and decodes what arrives at once, and keeps the port watched all
// along: it reads as soon as the system has bytes, so that the terminal behind the port holds as
// little as it can. What the lines said reaches the GUI thread at most this often, each hand-over
// waking it once; a line after a quiet spell goes at once.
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
    std::atomic<bool> lost{false};
    std::atomic<bool> is_open{false};
    std::atomic<quint64> sample_lines{0};
    std::atomic<quint64> rejected_lines{0};
    std::atomic<quint64> bytes_received{0};
    std::atomic<int> pending_bytes{0};

    QSerialPort *const ser;

    bool _try_parse_calib_line(const QByteArray &line);

signals:
    // Queued to the GUI thread; never waits for it.
    void notes(const ReaderNotes &notes);

private slots:
    void _on_ready_read();
    void _on_port_error(QSerialPort::SerialPortError e);
    void _on_quiet_time();
    void _hand_over();

private:
    void _handle_line(const char *data, int size);
    void _note(ReaderNote::Kind kind, int a = 0, int b = 0, const QString &text = QString());
    void _cut_buffer();
    void _mirror_buffer(int arrived);

    QByteArray _buf;
    std::optional<qint64> _t0;
    QTimer *_quiet = nullptr;    // the line's quiet time after the opening
    QTimer *_handover = nullptr; // the next hand-over of a steady stream

    QElapsedTimer _since_handover;
    ReaderNotes _notes; // what the lines since the last hand-over said
    LineSync _sync;
};
