#pragma once

// Owns the serial port of one connection: opens it, writes commands, and turns each decoded
// line into a notification. The port is read on a thread of its own (PortReader), so that a
// busy window never holds back a read; the notifications leave from the GUI thread, in the
// order of their lines.

#include "device/line_protocol.h"
#include "device/port_reader.h"
#include "device/serial_settings.h"

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>

#include <optional>

class QThread;

class SerialQtReader : public QObject
{
    Q_OBJECT

public:
    explicit SerialQtReader(int baud = DEFAULT_BAUD, QObject *parent = nullptr);
    ~SerialQtReader() override;

    // Whether the owner waits for a register reply: read by the reading thread as each reply
    // is cut. Never set, no reply is ever forwarded.
    void set_read_pending(bool pending) { _port->read_pending = pending; }

    bool open(const QString &port_name);
    void close();
    void write(const QByteArray &data);
    void reset_timestamp_base();

    static std::optional<SampleValues> _parse_line(const QByteArray &line);
    static std::optional<RegisterReply> _try_parse_reg_reply(const QByteArray &line);

    // Whether the port is open: from the opening until a close, a loss, or any other closing.
    bool is_open() const { return _port->is_open; }

    // The port went away under the connection (device unplugged or switched off). Reported
    // once through `error`, after which the port is closed.
    bool lost() const { return _port->lost; }

    // Lines decoded since construction: samples, and lines of no known kind (neither sample,
    // register reply nor calibration line; empty lines are not counted).
    quint64 sample_lines() const { return _port->sample_lines; }
    quint64 rejected_lines() const { return _port->rejected_lines; }

    // Bytes read from the port since construction.
    quint64 bytes_received() const { return _port->bytes_received; }
    // Reads taken straight from the port's descriptor, past Qt's own read handler (POSIX).
    quint64 direct_reads() const { return _port->direct_reads; }
    // Bytes received and not yet cut into lines.
    int pending_bytes() const { return _port->pending_bytes; }

    // The port. It lives on the reading thread: anything but a look at its settings is done
    // there (QMetaObject::invokeMethod).
    QSerialPort *ser = nullptr;

signals:
    void batchReady(const SampleBatch &batch);
    void status(const QString &text);
    void error(const QString &text);
    void calibProgress(int n);
    void calibResult(int cal_status, int dev_status);
    void regReadValue(int value);

private slots:
    void _deliver(const ReaderNotes &notes);

private:
    PortReader *_port = nullptr;
    QThread *_thread = nullptr;
};
