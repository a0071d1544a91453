// The reader alone under a steady stream on a pseudo-terminal: a line written every GAP_US
// microseconds, and now and then the GUI thread busy for a moment, as during a long redraw.
// Prints how long each line took from its write to its batch.
//
//   bench_reader [--lines N] [--gap-us US] [--busy-every N] [--busy-ms MS]

#include "device/serial_qt_reader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSerialPort>
#include <QStringList>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace
{

// A writer thread feeds numbered lines into the master side of a pseudo-terminal while the main
// thread's event loop runs the reader on the slave side. The number goes out as the line's first
// field, and batchReady matches a record to its write by t_ms_rel. Both stamps come from one
// clock. The writer fills written, the main thread fills batched, and they are subtracted only
// after the join. The exit code is 0 when the count of records received equals the lines asked
// for.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    // The rank rounds down: with 2000 delays and p = 0.99, 0.99 * 1999 = 1979.01 picks index 1979.
    return v[size_t(p * double(v.size() - 1))];
}

// The master is non-blocking, so a full line makes write fail instead of stalling. poll then waits
// up to a second for room and the write resumes at done; false means that wait ran out or poll
// failed.
bool write_all(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n > 0) {
            done += n;
        } else {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0)
                return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int lines = 2000;
    int gap_us = 2500;
    int busy_every = 40;
    int busy_ms = 25;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const int v = args[i + 1].toInt();
        if (args[i] == QLatin1String("--lines"))
            lines = qMax(1, v);
        else if (args[i] == QLatin1String("--gap-us"))
            gap_us = qMax(0, v);
        else if (args[i] == QLatin1String("--busy-every"))
            busy_every = qMax(0, v);
        else if (args[i] == QLatin1String("--busy-ms"))
            busy_ms = qMax(0, v);
    }

    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        return std::printf("cannot open a pseudo-terminal\n"), 1;
    // Raw mode goes on before the first byte, since a cooked terminal would echo input and
    // translate line ends.
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    SerialQtReader reader;
    if (!reader.open(QString::fromLocal8Bit(name)))
        return std::printf("cannot open %s\n", name), 1;
    reader.write(CMD_START); // the device was quiet: its first line is whole

    // Nanoseconds on one clock: when line i was handed to the line, when its record left.
    std::vector<qint64> written(size_t(lines), -1);
    std::vector<qint64> batched(size_t(lines), -1);
    QElapsedTimer clock;
    clock.start();
    std::atomic<bool> streaming{true};
    int received = 0;
    QObject::connect(&reader, &SerialQtReader::batchReady, &app, [&](const SampleBatch &b) {
        const qint64 now = clock.nsecsElapsed();
        for (const SampleRecord &r : b)
            if (r.t_ms_rel >= 0 && r.t_ms_rel < lines)
                batched[size_t(r.t_ms_rel)] = now;
        received += b.size();
    });
    int arrivals = 0;
    // The sleep runs on the GUI thread, so the event loop itself stands still. With busy_every at
    // 40, arrivals 40, 80 and 120 sleep; 0 is tested first, which also keeps it out of the
    // remainder.
    QObject::connect(reader.ser, &QSerialPort::readyRead, &app, [&] {
        if (busy_every > 0 && ++arrivals % busy_every == 0)
            QThread::msleep(ulong(busy_ms));
    });
    std::thread writer([&] {
        for (int i = 0; i < lines; ++i) {
            written[size_t(i)] = clock.nsecsElapsed();
            write_all(master, QByteArray::number(i) + " 00 00 00 00 00 00 00 00 00\n");
            usleep(useconds_t(gap_us));
        }
        streaming = false;
    });
    QElapsedTimer wall;
    wall.start();
    // Once the writer is done, this goes on for missing lines until 600 s after the stream's
    // start, so a lost line cannot hold the bench forever.
    while (streaming || (received < lines && wall.elapsed() < 600000))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    writer.join();
    const double seconds = double(wall.elapsed()) / 1000.0;

    // A line whose record never came keeps -1 and stays out of the delays; it shows in the
    // received count alone.
    std::vector<double> delay_ms;
    for (int i = 0; i < lines; ++i)
        if (batched[size_t(i)] >= 0)
            delay_ms.push_back(double(batched[size_t(i)] - written[size_t(i)]) / 1e6);
    std::printf("steady stream of %d lines %d us apart (%.2f s), GUI thread busy %d ms every %d "
                "arrivals\n",
                lines, gap_us, seconds, busy_ms, busy_every);
    std::printf("  lines received: %d of %d\n", received, lines);
    std::printf("  write to batch: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                percentile(delay_ms, 0.5), percentile(delay_ms, 0.99),
                delay_ms.empty() ? -1.0 : *std::max_element(delay_ms.begin(), delay_ms.end()));
    std::printf("  hand-overs to the GUI thread at most every %d ms\n", HANDOVER_MS);
    ::close(master);
    ::close(slave);
    return received == lines ? 0 : 1;
}
