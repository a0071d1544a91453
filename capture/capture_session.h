#pragma once

// One run of encoder_capture: owns the port and the output file, writes one CSV row per
// sample line and ends on the time, the count, a stop request or a vanished device.

#include "capture/capture_format.h"
#include "capture/capture_writer.h"
#include "report/figures.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <optional>

// Rows gather in memory and go to the file in whole rows: at this size, and at the latest this
// long after they arrived, so that a killed process or a power cut loses no more than that. They
// are handed to the system, not synced to the disk, by a thread of their own (CaptureWriter),
// so that a disk that stalls holds back no read of the port.
inline constexpr int CAPTURE_WRITE_CHUNK = 256 * 1024;
inline constexpr int CAPTURE_FLUSH_MS = 250;
// How long the stop command may take to leave before the port is closed regardless.
inline constexpr int CAPTURE_STOP_WAIT_MS = 1000;
inline constexpr int CAPTURE_PROGRESS_MS = 1000;

class CaptureSession : public QObject
{
    Q_OBJECT

public:
    // Messages go to `messages` (standard error in the program); `progress` keeps a
    // live line there, for a terminal.
    explicit CaptureSession(const CaptureOptions &options, std::FILE *messages = stderr,
                            bool progress = false, QObject *parent = nullptr);

    // Opens the port, then the output, and sends the start command. Returns
    // CAPTURE_EXIT_DONE when running, else the exit code after printing why.
    int start();

    // Ends the run as a time or count limit would; `why` goes into the summary.
    void request_stop(const QString &why);

signals:
    // Emitted once, after the file is closed and the summary printed.
    void finished(int exit_code);

private:
    void _on_ready_read();
    void _on_port_error(QSerialPort::SerialPortError e);
    void _handle_line(const char *data, int size);
    void _show_progress();
    void _message(const QString &text);
    void _hand_over();
    void _on_write_failed();
    void _tell_write_error();
    void _rows_added();
    void _finish(int exit_code, const QString &why);

    CaptureOptions _opt;
    std::FILE *_messages;
    bool _progress;

    QSerialPort _port;
    QFile _out;
    QTimer _limit;
    QTimer _flush;
    QTimer _tick;
    QElapsedTimer _clock;

    QByteArray _buf;
    LineSync _sync;
    QByteArray _rows;
    std::unique_ptr<CaptureWriter> _writer;
    bool _write_error_told = false;
    std::optional<qint64> _first_t_ms;
    // The device's stamps, followed for the gaps in them: lines lost on the way here.
    report::StretchClock _stamps;
    qint64 _gaps = 0;
    double _gap_lines = 0;

    qint64 _samples = 0;
    qint64 _lines = 0;
    qint64 _bytes = 0;
    qint64 _unknown = 0;
    qint64 _replies = 0;
    qint64 _calib = 0;
    qint64 _lines_at_tick = 0;
    qint64 _ms_at_tick = 0;
    int _progress_width = 0;
    bool _done = false;
};
