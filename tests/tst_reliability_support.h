#pragma once

// Shared by the reliability tests: answering modal boxes, the device controls and
// what each control mode allows of them, and this process's memory and CPU time.

#include "box_closer.h"
#include "console/serial_plotter.h"
#include "pty_pair.h"
#include "test_support.h"

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <sys/resource.h>

namespace reliability {

using ::BoxCloser;
using test_support::child;
using test_support::shows_connected;

// The reader of the window's connection, if any. One that a Disconnect closed may stay a
// child until the event loop deletes it, so the newest one is the live one.
inline SerialQtReader *reader_of(const SerialPlotter &w)
{
    return test_support::newest_child<SerialQtReader>(w);
}

// The Start/Stop button says which the window is doing.
inline bool shows_sampling(const SerialPlotter &w)
{
    return child<QPushButton>(w, "btn_start_sampling")->text() == QStringLiteral("STOP SAMPLING");
}

enum class Mode { Disconnected, Idle, Sampling, Calibrating, CalibratingWhileSampling };

struct DeviceControl
{
    const char *name;
    bool idle;     // enabled while connected and idle
    bool sampling; // enabled while sampling
};

// The nine device controls and the enabling table (nothing is enabled while disconnected or
// calibrating; calibrating while sampling allows what sampling allows: stopping it).
inline constexpr DeviceControl DEVICE_CONTROLS[] = {
    {"btn_reset_position", true, false}, {"btn_reset_errors", true, false},
    {"btn_reset_steps", true, false},    {"btn_start_sampling", true, true},
    {"btn_send_cfg", true, false},       {"btn_write_reg", true, false},
    {"btn_read_reg", true, false},       {"edt_reg_addr", true, false},
    {"edt_reg_write", true, false},
};

// Names of the controls whose enabling differs from the table for `mode`; empty when all match.
inline QStringList controls_off_table(const SerialPlotter &w, Mode mode)
{
    QStringList wrong;
    for (const DeviceControl &c : DEVICE_CONTROLS) {
        const bool expected =
            mode == Mode::Idle ? c.idle
                               : (mode == Mode::Sampling || mode == Mode::CalibratingWhileSampling) &&
                                     c.sampling;
        const auto *widget = w.findChild<QWidget *>(QString::fromLatin1(c.name));
        if (!widget || widget->isEnabled() != expected)
            wrong << QString::fromLatin1(c.name);
    }
    return wrong;
}

// Bytes the console wrote to the pty, up to a marker written through the reader after the
// action: whatever the action sent is on the wire before it.
inline QByteArray sent_before_marker(SerialPlotter &w, PtyPair &pty)
{
    reader_of(w)->write("MARK\r\n");
    QByteArray got;
    const bool seen = QTest::qWaitFor(
        [&] {
            got += pty.read_available(0);
            return got.endsWith("MARK\r\n");
        },
        5000);
    return seen ? got.left(got.size() - 6) : QByteArray("<no marker>");
}

// Runs the deletions that deleteLater scheduled, as the event loop would.
inline void run_deferred_deletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Resident memory of this process in kB, or -1.
inline qint64 vm_rss_kb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// User plus system CPU time of this process, in seconds.
inline double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline int env_int(const char *name, int fallback)
{
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok && v > 0 ? v : fallback;
}

} // namespace reliability
