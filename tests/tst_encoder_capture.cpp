// encoder_capture as an operator runs it, against the simulator (or a test playing the device)
// on a real pseudo-terminal: the rows it writes, how it ends, its exit codes and messages, and
// the round trip through the simulator's replay.

#include "capture/capture_format.h"
#include "capture_csv.h"
#include "mid_stream_device.h"
#include "pty_pair.h"
#include "sim_process.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <signal.h>

#include <algorithm>

#include <vector>

namespace
{

constexpr int WAIT_MS = 30000;

// Milliseconds from the start command to the `lines`-th sample line of a looped replay at
// `speed`, read straight off the simulator's port; -1 when it does not come.
qint64 replay_ms(const QString &file, const char *speed, int lines)
{
    SimProcess sim;
    if (!sim.start({"--replay", file, "--loop", "--speed", speed}))
        return -1;
    const int fd = ::open(sim.path().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    qint64 took = -1;
    // Started before the command leaves, so that no row can seem to come early.
    QElapsedTimer clock;
    clock.start();
    if (::write(fd, "S\r\n", 3) == 3) {
        int seen = 0;
        char buf[4096];
        while (seen < lines && clock.elapsed() < WAIT_MS) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            seen += n > 0 ? int(std::count(buf, buf + n, '\n')) : 0;
        }
        if (seen >= lines)
            took = clock.elapsed();
    }
    ::close(fd);
    return took;
}

// One run of encoder_capture.
class Capture
{
public:
    ~Capture()
    {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished(WAIT_MS);
        }
    }

    // `via`: a program that runs the capture, such as {"nohup"}.
    bool start(const QStringList &args, const QStringList &via = {})
    {
        const QString capture = QStringLiteral(ENCODER_CAPTURE_PATH);
        proc.setProgram(via.isEmpty() ? capture : via.first());
        proc.setArguments(via.isEmpty() ? args : via.mid(1) + QStringList{capture} + args);
        proc.start();
        return proc.waitForStarted(WAIT_MS);
    }

    bool finish(int ms = WAIT_MS)
    {
        const bool ok = proc.waitForFinished(ms);
        out += proc.readAllStandardOutput();
        err += proc.readAllStandardError();
        return ok && proc.exitStatus() == QProcess::NormalExit;
    }

    void signal(int sig) { ::kill(pid_t(proc.processId()), sig); }

    QString stderr_text() const { return QString::fromLocal8Bit(err); }

    QProcess proc;
    QByteArray out;
    QByteArray err;
};

// Waits until the file holds at least `rows` rows.
bool wait_rows(const QString &path, int rows, int ms = WAIT_MS)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly) && f.readAll().count('\n') > rows)
            return true;
        QTest::qWait(100);
    }
    return false;
}

QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool write_file(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QString describe(const SampleFields &f)
{
    return QStringLiteral("%1 %2 %3 %4")
        .arg(QString::number(f.t_ms), QString::number(f.angle_raw), QString::number(f.turns),
             QString::number(f.speed_raw));
}

} // namespace

class TestEncoderCapture : public QObject
{
    Q_OBJECT

private slots:
    void init() { QVERIFY(dir.isValid()); }

    // Lines as a device may send them, cut and decoded as the console does: each sample line
    // becomes its row, the other kinds go to standard error, and the device gets S, then T.
    void rows_are_the_device_lines()
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        const QString csv = dir.filePath("rows.csv");
        Capture cap;
        QVERIFY(cap.start({pty.slave_path(), "--samples", "4", "-o", csv}));
        QCOMPARE(pty.read_available(WAIT_MS), QByteArray("S\r\n"));

        QVERIFY(pty.write("DBG boot\r\n130 00 00 04 03 00 00 40 1F 00\r\n"));
        QVERIFY(pty.write("0x52 0x00 0x1A 0x34 0x12 0x7F\n\n   \r\n"));
        QVERIFY(pty.write("123456 0xA5 0x3C 0xF7 0xFE 0xFF 0xFF 0x00 0xC0 0x0F\n123457 A5 3C"));
        QTest::qWait(200); // a line split across two arrivals
        QVERIFY(pty.write(" 07 FE FF FF 00 C0 0F\r\nSelf calibration #7 cmd 0xA2 sent\r\n"));
        QVERIFY(pty.write("1 2 3 4 5 6 7 8 9\r\n"
                          "Self Cal RESULT = CMD 0xA2, Status 0x00, CAL Status 0x03\r\n"
                          "100 00 00 00 00 00 00 00 00 00\r\n"
                          "200 01 00 00 00 00 00 00 00 00\r\n"));
        QVERIFY(cap.finish());
        QCOMPARE(cap.proc.exitCode(), 0);

        QCOMPARE(read_file(csv),
                 QByteArray("t_ms,t_s,angle_raw,angle_deg,turns,speed_raw,rpm\n"
                            "130,0.000,262144,90,3,8000,894.0696716308594\n"
                            "123456,123.326,474277,162.83008575439453,-2,-16384,-1831.0546875\n"
                            "123457,123.327,474277,162.83008575439453,-2,-16384,-1831.0546875\n"
                            "100,-0.030,0,0,0,0,0\n"));
        const QString err = cap.stderr_text();
        QVERIFY2(
            err.contains("register reply: addr 0x1A value 0x1234 (4660) status 0x00 crc 0x7F\n"),
            qPrintable(err));
        QVERIFY2(err.contains("calibration: command 7 of 10 sent\n"), qPrintable(err));
        QVERIFY2(err.contains("calibration result: CAL status 3 ("), qPrintable(err));
        QVERIFY2(err.contains("encoder_capture: 4 samples in "), qPrintable(err));
        // The step to 123456 comes before any pace is known; the one to 100 is a restart.
        QVERIFY2(err.contains(", 2 lines of no known kind, 1 register replies, 2 calibration "
                              "lines, 0 gaps in the stamps; ended by count\n"),
                 qPrintable(err));
        // Register and calibration texts come as the lines arrive, before the summary.
        QVERIFY(err.indexOf("register reply") < err.indexOf("calibration:"));
        QCOMPARE(pty.read_available(WAIT_MS), QByteArray("T\r\n"));
    }

    // Lines lost on the way show as gaps in the device's stamps, counted with the lines they
    // held at the device's pace (two lines a millisecond here); a restart of its clock is no
    // gap, nor is a slower pace.
    void gaps_in_the_stamps_are_counted()
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        Capture cap;
        QVERIFY(cap.start({pty.slave_path(), "--samples", "720", "-o", dir.filePath("gaps.csv")}));
        QCOMPARE(pty.read_available(WAIT_MS), QByteArray("S\r\n"));
        QByteArray lines;
        auto stamps = [&lines](qint64 from, qint64 to, int per_ms) {
            for (qint64 t = from; t < to; ++t)
                for (int i = 0; i < per_ms; ++i)
                    lines += QByteArray::number(t) + " 00 00 00 00 00 00 00 00 00\r\n";
        };
        stamps(1000, 1100, 2);
        stamps(1150, 1200, 2); // 100 lost
        stamps(1300, 1350, 2); // 200 lost
        stamps(5, 85, 2);      // the device restarted
        stamps(85, 245, 1);    // half the pace
        QVERIFY(pty.write(lines));
        QVERIFY(cap.finish());
        QCOMPARE(cap.proc.exitCode(), 0);
        const QString err = cap.stderr_text();
        QVERIFY2(err.contains(QStringLiteral("encoder_capture: 720 samples in ")), qPrintable(err));
        QVERIFY2(err.contains(", 2 gaps in the stamps (about 300 lines lost); ended by count\n"),
                 qPrintable(err));
    }

    // Without -o the rows go to standard output, the messages to standard error only.
    void rows_to_standard_output()
    {
        SimProcess sim;
        QVERIFY(sim.start({"--rate", "2000"}));
        Capture cap;
        QVERIFY(cap.start({sim.path(), "--samples", "50"}));
        QVERIFY(cap.finish());
        QCOMPARE(cap.proc.exitCode(), 0);
        QVERIFY(cap.out.startsWith(CAPTURE_CSV_HEADER));
        QCOMPARE(cap.out.count('\n'), 51);
        QVERIFY(!cap.err.contains("t_ms"));
        QVERIFY2(cap.err.contains("encoder_capture: 50 samples in "), cap.err.constData());
    }

    // From the simulator at a brisk rate, with lines of no known kind mixed in: one row per
    // sample line it sent, in order, none lost.
    void rows_match_what_the_simulator_sent()
    {
        SimProcess sim;
        QVERIFY(sim.start({"--rate", "10000", "--count", "20000", "--noise"}));
        const QString csv = dir.filePath("sim.csv");
        Capture cap;
        QVERIFY(cap.start({sim.path(), "--samples", "20000", "-o", csv}));
        QVERIFY(cap.finish());
        QCOMPARE(cap.proc.exitCode(), 0);
        QVERIFY(sim.wait_finished(WAIT_MS));
        QCOMPARE(sim.sent(), qint64(20000));
        QTRY_COMPARE_WITH_TIMEOUT(sim.commands(), QStringList({"S", "T"}), WAIT_MS);

        const Csv got = read_csv(csv);
        QVERIFY2(got.error.isEmpty(), qPrintable(got.error));
        QVERIFY(got.whole);
        QCOMPARE(int(got.rows.size()), 20000);
        // The simulator's timestamps rise by 0.1 ms a line: 1 ms every ten lines.
        QVERIFY(got.rows.back().t_ms - got.rows.front().t_ms >= 1990);
        for (size_t i = 1; i < got.rows.size(); ++i)
            QVERIFY2(got.rows[i].t_ms >= got.rows[i - 1].t_ms, qPrintable(describe(got.rows[i])));
        QVERIFY2(!cap.err.contains(" 0 lines of no known kind"), cap.err.constData());
    }

    void ends_with_whole_rows_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("ended_by");
        QTest::addRow("Ctrl-C") << "SIGINT" << 0 << "ended by SIGINT";
        QTest::addRow("SIGTERM") << "SIGTERM" << 0 << "ended by SIGTERM";
        QTest::addRow("terminal closed") << "SIGHUP" << 0 << "ended by SIGHUP";
        QTest::addRow("time") << "seconds" << 0 << "ended by time";
        QTest::addRow("device vanished") << "kill" << 3 << "ended by device vanished";
    }

    // However a run ends, the file holds the header and whole rows, and the device is told
    // to stop unless it is gone. Stopped, the capture keeps every line the device sent before
    // the stop command reached it, less the few on their way.
    void ends_with_whole_rows()
    {
        QFETCH(QString, how);
        QFETCH(int, exit_code);
        QFETCH(QString, ended_by);

        constexpr int RATE = 20000;
        SimProcess sim;
        QVERIFY(sim.start({"--rate", QString::number(RATE)}));
        const QString csv = dir.filePath(QStringLiteral("ends-%1.csv").arg(how));
        QStringList args{sim.path(), "-o", csv};
        if (how == "seconds")
            args << "--seconds"
                 << "2";
        Capture cap;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(cap.start(args));
        QVERIFY(wait_rows(csv, 1000));
        if (how == "SIGINT")
            cap.signal(SIGINT);
        else if (how == "SIGTERM")
            cap.signal(SIGTERM);
        else if (how == "SIGHUP")
            cap.signal(SIGHUP);
        else if (how == "kill")
            sim.kill();
        QVERIFY(cap.finish());
        QCOMPARE(cap.proc.exitCode(), exit_code);
        if (how == "seconds")
            QVERIFY2(clock.elapsed() >= 2000, qPrintable(QString::number(clock.elapsed())));

        const QString err = cap.stderr_text();
        QVERIFY2(err.contains(ended_by + '\n'), qPrintable(err));
        if (how == "kill")
            QVERIFY2(
                err.contains(QStringLiteral("encoder_capture: %1: the device vanished (the line "
                                            "hung up)\n")
                                 .arg(sim.path())),
                qPrintable(err));
        else
            QTRY_COMPARE_WITH_TIMEOUT(sim.commands(), QStringList({"S", "T"}), WAIT_MS);

        const QByteArray raw = read_file(csv);
        QVERIFY(raw.endsWith('\n'));
        const Csv got = read_csv(csv);
        QVERIFY2(got.error.isEmpty(), qPrintable(got.error));
        QVERIFY(got.rows.size() >= 1000);
        // The summary counts exactly the rows in the file.
        QVERIFY2(
            err.contains(QStringLiteral("encoder_capture: %1 samples in ").arg(got.rows.size())),
            qPrintable(err));
        if (how != "kill") {
            const qint64 sent = sim.stop();
            const qint64 rows = qint64(got.rows.size());
            qInfo("%lld lines sent, %lld rows", sent, rows);
            QVERIFY2(rows <= sent && rows >= sent - RATE / 4,
                     qPrintable(QStringLiteral("%1 lines sent, %2 rows").arg(sent).arg(rows)));
        }
    }

    // Started under nohup, the capture is meant to outlive its terminal: a hangup leaves it
    // recording, and it stops as usual later.
    void hangup_under_nohup_goes_on()
    {
        const QString nohup = QStandardPaths::findExecutable("nohup");
        if (nohup.isEmpty())
            QSKIP("no nohup here");
        SimProcess sim;
        QVERIFY(sim.start({"--rate", "2000"}));
        const QString csv = dir.filePath("nohup.csv");
        Capture cap;
        QVERIFY(cap.start({sim.path(), "-o", csv}, {nohup}));
        QVERIFY(wait_rows(csv, 200));
        cap.signal(SIGHUP);
        QVERIFY(wait_rows(csv, 2000));
        QCOMPARE(cap.proc.state(), QProcess::Running);
        cap.signal(SIGTERM);
        QVERIFY(cap.finish());
        QCOMPARE(cap.proc.exitCode(), 0);
        QVERIFY2(cap.stderr_text().contains("ended by SIGTERM\n"), qPrintable(cap.stderr_text()));
        QTRY_COMPARE_WITH_TIMEOUT(sim.commands(), QStringList({"S", "T"}), WAIT_MS);
    }

    // Killed outright, the capture cannot stop: what it had not handed to the system yet is lost.
    // Rows reach the file within a quarter of a second of arriving, so a kill after a few seconds
    // loses no more than that (with room for a loaded machine). The kill comes 700 ms after the
    // file grew: late in a quarter-second cycle of writes (200 ms into the third), and where a
    // writer that waits a second would lose 0.7 s. At this rate the rows fill no write chunk
    // within a second.
    void killed_capture_loses_little()
    {
        constexpr int RATE = 2000;
        constexpr int KILL_AFTER_WRITE_MS = 700;
        constexpr double LOST_MAX_S = 0.45;
        SimProcess sim;
        QVERIFY(sim.start({"--rate", QString::number(RATE)}));
        const QString csv = dir.filePath("killed.csv");
        Capture cap;
        QElapsedTimer running;
        running.start();
        QVERIFY(cap.start({sim.path(), "-o", csv}));
        QVERIFY(wait_rows(csv, 100));
        QTest::qWait(int(qMax<qint64>(0, 3000 - running.elapsed())));

        // A write the test saw at once, so that its moment is known.
        QFileInfo file(csv);
        qint64 size = file.size();
        QDateTime written;
        QDeadlineTimer deadline(WAIT_MS);
        while (!written.isValid() && !deadline.hasExpired()) {
            QThread::msleep(2);
            file.refresh();
            if (file.size() == size)
                continue;
            size = file.size();
            const QDateTime at = file.lastModified();
            if (at.msecsTo(QDateTime::currentDateTime()) < 50)
                written = at;
        }
        QVERIFY(written.isValid());
        const qint64 wait = KILL_AFTER_WRITE_MS - written.msecsTo(QDateTime::currentDateTime());
        QThread::msleep(ulong(qMax<qint64>(0, wait)));
        cap.signal(SIGKILL);
        QVERIFY(!cap.finish());

        // The simulator sees the line hang up and ends; it counts what it wrote until then.
        QVERIFY(sim.wait_finished(WAIT_MS));
        const qint64 sent = sim.sent();
        // Whole rows only: a killed write may leave a row cut short.
        const qint64 rows = read_file(csv).count('\n') - 1;
        const qint64 lost = sent - rows;
        qInfo("%lld lines sent, %lld rows in the file: %lld lost (%.3f s)", sent, rows, lost,
              double(lost) / RATE);
        QVERIFY(rows > 0 && rows <= sent);
        QVERIFY2(lost <= qint64(LOST_MAX_S * RATE),
                 qPrintable(QStringLiteral("%1 rows lost").arg(lost)));
    }

    void nothing_received_data()
    {
        QTest::addColumn<QByteArray>("device"); // what the device sends once the capture is there
        QTest::addColumn<QString>("end");       // how the run ends: "time" or "SIGINT"
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<int>("rows");
        const QByteArray sample = "130 00 00 04 03 00 00 40 1F 00\r\n";
        QTest::addRow("a silent port") << QByteArray() << "time" << 4 << 0;
        QTest::addRow("lines of other kinds, then Ctrl-C")
            << QByteArray("DBG boot\r\n0x52 0x00 0x1A 0x34 0x12 0x7F\r\n"
                          "Self calibration #1 cmd 0xA2 sent\r\n")
            << "SIGINT" << 4 << 0;
        QTest::addRow("samples, then silence") << sample + sample + sample << "time" << 0 << 3;
    }

    // A run that never received a sample line fails with a code of its own and says what to
    // check; one that received samples and then none ends as usual.
    void nothing_received()
    {
        QFETCH(QByteArray, device);
        QFETCH(QString, end);
        QFETCH(int, exit_code);
        QFETCH(int, rows);
        PtyPair pty;
        QVERIFY(pty.ok());
        const QString csv = dir.filePath("nothing.csv");
        QStringList args{pty.slave_path(), "-o", csv};
        if (end == "time")
            args << "--seconds"
                 << "1.5";
        Capture cap;
        QVERIFY(cap.start(args));
        QCOMPARE(pty.read_available(WAIT_MS), QByteArray("S\r\n"));
        QVERIFY(pty.write(device));
        if (end == "SIGINT") {
            QTest::qWait(500);
            cap.signal(SIGINT);
        }
        QVERIFY(cap.finish());
        QCOMPARE(cap.proc.exitCode(), exit_code);
        const QString err = cap.stderr_text();
        const QString advice = QStringLiteral(
            "encoder_capture: no sample line received; check the port, the baud rate (--baud), "
            "that the device streams, and that a device that waits for S was not given "
            "--no-start\n");
        QVERIFY2(err.contains(QStringLiteral("encoder_capture: %1 samples in ").arg(rows)),
                 qPrintable(err));
        QVERIFY2(err.endsWith(advice) == (exit_code == CAPTURE_EXIT_NO_SAMPLES), qPrintable(err));
        const Csv got = read_csv(csv);
        QVERIFY2(got.error.isEmpty(), qPrintable(got.error));
        QCOMPARE(int(got.rows.size()), rows);
    }

    void bad_start_data()
    {
        QTest::addColumn<QStringList>("args"); // {port} stands for a port that opens
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("message");

        QTest::addRow("no port") << QStringList{"-o", "{out}"} << 2
                                 << "encoder_capture: no port given\nusage: ";
        QTest::addRow("unknown option") << QStringList{"{port}", "--rate", "5", "-o", "{out}"} << 2
                                        << "encoder_capture: unknown option --rate\nusage: ";
        QTest::addRow("bad baud") << QStringList{"{port}", "--baud", "300", "-o", "{out}"} << 2
                                  << "encoder_capture: --baud: 300 is outside 1200 to 12000000\n";
        QTest::addRow("both limits")
            << QStringList{"{port}", "--seconds", "1", "--samples", "9", "-o", "{out}"} << 2
            << "encoder_capture: --seconds and --samples exclude each other\n";
        QTest::addRow("port that does not exist")
            << QStringList{"{dir}/no-such-port", "-o", "{out}"} << 2
            << "encoder_capture: cannot open port {dir}/no-such-port: ";
        QTest::addRow("port that is no serial line") << QStringList{"{dir}", "-o", "{out}"} << 2
                                                     << "encoder_capture: cannot open port {dir}: ";
        QTest::addRow("output in a missing directory")
            << QStringList{"{port}", "-o", "{dir}/missing/out.csv"} << 2
            << "encoder_capture: cannot open output file {dir}/missing/out.csv: ";
        QTest::addRow("output that is a directory")
            << QStringList{"{port}", "-o", "{dir}"} << 2
            << "encoder_capture: cannot open output file {dir}: ";
    }

    // Arguments, ports and files that do not do: exit code 2, a message naming what failed,
    // no file left behind and nothing sent to the device.
    void bad_start()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exit_code);
        QFETCH(QString, message);
        PtyPair pty;
        QVERIFY(pty.ok());
        const QString out = dir.filePath("out.csv");
        for (QString &a : args)
            a.replace("{port}", pty.slave_path())
                .replace("{out}", out)
                .replace("{dir}", dir.path());
        message.replace("{dir}", dir.path());

        Capture cap;
        QVERIFY(cap.start(args));
        QVERIFY(cap.finish());
        QCOMPARE(cap.proc.exitCode(), exit_code);
        QVERIFY2(cap.stderr_text().startsWith(message), qPrintable(cap.stderr_text()));
        QVERIFY(cap.out.isEmpty());
        QVERIFY(!QFileInfo::exists(out));
        QVERIFY(!QFileInfo::exists(dir.filePath("missing")));
        QCOMPARE(pty.read_available(200), QByteArray());
    }

    // A disk that fills up ends the run with exit code 1 and says so; the device is stopped.
    void output_that_cannot_be_written()
    {
        if (!QFileInfo::exists("/dev/full"))
            QSKIP("no /dev/full here");
        SimProcess sim;
        QVERIFY(sim.start({"--rate", "2000"}));
        Capture cap;
        QVERIFY(cap.start({sim.path(), "-o", "/dev/full"}));
        QVERIFY(cap.finish());
        QCOMPARE(cap.proc.exitCode(), 1);
        const QString err = cap.stderr_text();
        QVERIFY2(err.startsWith("encoder_capture: cannot write /dev/full: "), qPrintable(err));
        QVERIFY2(err.contains("ended by write error\n"), qPrintable(err));
        QTRY_COMPARE_WITH_TIMEOUT(sim.commands(), QStringList({"S", "T"}), WAIT_MS);
    }

    // On a terminal: one progress line rewritten in place about once a second, wiped for
    // the summary. Elsewhere (the other tests) no progress text at all.
    void progress_on_a_terminal()
    {
        PtyPair tty;
        QVERIFY(tty.ok());
        SimProcess sim;
        QVERIFY(sim.start({"--rate", "2000", "--noise"}));
        Capture cap;
        cap.proc.setStandardErrorFile(tty.slave_path());
        QVERIFY(cap.start({sim.path(), "--seconds", "3.5", "-o", dir.filePath("progress.csv")}));
        QVERIFY(cap.finish());
        QCOMPARE(cap.proc.exitCode(), 0);
        QByteArray seen;
        for (QByteArray more; !(more = tty.read_available(500)).isEmpty();)
            seen += more;

        const QRegularExpression progress(
            "\\r(\\d+) s, (\\d+) s left: (\\d+) samples, (\\d+) lines/s, (\\d+) bytes, (\\d+) "
            "lines of no known kind, 0 gaps in the stamps *(?=\\r)");
        QList<qint64> samples;
        QList<int> elapsed;
        for (auto it = progress.globalMatch(QString::fromLatin1(seen)); it.hasNext();) {
            const auto m = it.next();
            elapsed << m.captured(1).toInt();
            // Elapsed and left make the run's 3.5 s, to the second either is rounded to.
            const int sum = m.captured(1).toInt() + m.captured(2).toInt();
            QVERIFY2(sum >= 3 && sum <= 5, qPrintable(m.captured(0)));
            samples << m.captured(3).toLongLong();
            // 2,000 lines/s sent; a loaded machine may starve one second of it, but a rate
            // counted in the wrong unit or never counted stays far below.
            QVERIFY2(m.captured(4).toInt() > 100, qPrintable(m.captured(0)));
        }
        QVERIFY2(samples.size() >= 2 && samples.size() <= 4, seen.constData());
        QVERIFY(std::is_sorted(samples.begin(), samples.end()));
        QVERIFY2(elapsed.front() >= 1 && elapsed.back() > elapsed.front(), seen.constData());
        QVERIFY(samples.front() > 0);
        const int summary_at = seen.lastIndexOf("\rencoder_capture: ");
        QVERIFY(summary_at > 0);
        QVERIFY2(!seen.left(summary_at).contains('\n'), "the progress is one line, rewritten");
        QVERIFY2(
            QRegularExpression("\\r +\\rencoder_capture: \\d+ samples in [^\\r]*ended by time\\n$")
                .match(QString::fromLatin1(seen))
                .hasMatch(),
            seen.right(300).constData());
    }

    void help()
    {
        Capture cap;
        QVERIFY(cap.start({"--help"}));
        QVERIFY(cap.finish());
        QCOMPARE(cap.proc.exitCode(), 0);
        QVERIFY(cap.out.startsWith("usage: encoder_capture PORT"));
        QVERIFY(cap.err.isEmpty());
    }

    // A device that streams on its own is recorded without a start command.
    void no_start()
    {
        SimProcess sim;
        QVERIFY(sim.start({"--rate", "2000", "--autostart"}));
        const QString csv = dir.filePath("nostart.csv");
        Capture cap;
        QVERIFY(cap.start({sim.path(), "--no-start", "--samples", "200", "-o", csv}));
        QVERIFY(cap.finish());
        QCOMPARE(cap.proc.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(sim.commands(), QStringList({"T"}), WAIT_MS);
        const Csv got = read_csv(csv);
        QVERIFY2(got.error.isEmpty(), qPrintable(got.error));
        QCOMPARE(int(got.rows.size()), 200);
    }

    // A device that was quiet when the port opened and starts on its own a second later (by its
    // own button, or another tool) begins with a whole line: the capture keeps its first sample.
    void quiet_device_that_starts_later()
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        const QString csv = dir.filePath("later.csv");
        Capture cap;
        QVERIFY(cap.start({pty.slave_path(), "--no-start", "--samples", "3", "-o", csv}));
        QTest::qWait(1000);
        const QByteArray tail = " 00 00 04 03 00 00 40 1F 00\r\n";
        QVERIFY(pty.write("5000" + tail + "5010" + tail + "5020" + tail + "5030" + tail));
        QVERIFY(cap.finish());
        QCOMPARE(cap.proc.exitCode(), 0);
        const Csv got = read_csv(csv);
        QVERIFY2(got.error.isEmpty(), qPrintable(got.error));
        QStringList times;
        for (const SampleFields &f : got.rows)
            times << QString::number(f.t_ms);
        QCOMPARE(times, QStringList({"5000", "5010", "5020"}));
    }

    void opened_mid_stream_takes_no_cut_line_data()
    {
        QTest::addColumn<bool>("send_start");
        QTest::addRow("--no-start") << false;
        QTest::addRow("with the start command") << true;
    }

    // The capture opens the port while the device streams, again and again: no row comes from a
    // line whose start was cut off, so t_s always counts from a real timestamp.
    void opened_mid_stream_takes_no_cut_line()
    {
        QFETCH(bool, send_start);
        PtyPair pty;
        QVERIFY(pty.ok());
        MidStreamDevice device(pty.master());
        for (int run = 0; run < 12; ++run) {
            const QString csv = dir.filePath(QStringLiteral("mid-%1.csv").arg(run));
            QStringList args{pty.slave_path(), "--samples", "5", "-o", csv};
            if (!send_start)
                args << "--no-start";
            Capture cap;
            QVERIFY(cap.start(args));
            QVERIFY(cap.finish());
            QCOMPARE(cap.proc.exitCode(), 0);
            const Csv got = read_csv(csv);
            QVERIFY2(got.error.isEmpty(), qPrintable(got.error));
            QCOMPARE(int(got.rows.size()), 5);
            for (const SampleFields &f : got.rows)
                QVERIFY2(MidStreamDevice::fits(f.t_ms, f.turns),
                         qPrintable(QStringLiteral("run %1: row %2").arg(run).arg(describe(f))));
        }
    }

    void opened_mid_stream_behind_an_adapter_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<QString>("adapter"); // latency timer in ms, packet size
        QTest::addColumn<bool>("send_start");
        QTest::addRow("100 lines/s") << 100 << "16:62" << true;
        // Lines longer than a packet, so that packets begin at every point of a line.
        QTest::addRow("100 lines/s, 32-byte packets") << 100 << "16:32" << true;
        QTest::addRow("1,000 lines/s") << 1000 << "16:62" << true;
        QTest::addRow("1,000 lines/s, --no-start") << 1000 << "16:62" << false;
    }

    // A device that streams all along behind an adapter with a 16 ms latency timer, recorded
    // again and again from a moment a little further into its stream: the first bytes come late
    // and in the middle of a line, yet the rows are whole lines in step from the first. The
    // device's clock runs a million times fast, so that its timestamps are long and most lines
    // cut inside one still decode; line i carries the timestamp i * 10^9 / rate.
    void opened_mid_stream_behind_an_adapter()
    {
        QFETCH(int, rate);
        QFETCH(QString, adapter);
        QFETCH(bool, send_start);
        constexpr int RUNS = 20;
        constexpr int ROWS = 6;
        const qint64 step = 1000000000 / rate;
        for (int run = 0; run < RUNS; ++run) {
            SimProcess sim;
            QVERIFY(sim.start({"--autostart", "--adapter", adapter, "--rate", QString::number(rate),
                               "--time-scale", "1000000"}));
            // Packets begin at a point of a line that moves on with each line: openings spread
            // over a few hundred milliseconds meet each.
            QTest::qWait(20 + run * 53 % 370);
            const QString csv = dir.filePath(QStringLiteral("adapter-%1.csv").arg(run));
            QStringList args{sim.path(), "--samples", QString::number(ROWS), "-o", csv};
            if (!send_start)
                args << "--no-start";
            Capture cap;
            QVERIFY(cap.start(args));
            QVERIFY(cap.finish());
            QCOMPARE(cap.proc.exitCode(), 0);
            const Csv got = read_csv(csv);
            QVERIFY2(got.error.isEmpty(), qPrintable(got.error));
            QCOMPARE(int(got.rows.size()), ROWS);
            for (int i = 0; i < ROWS; ++i)
                QVERIFY2(got.rows[size_t(i)].t_ms - got.rows[0].t_ms == i * step,
                         qPrintable(QStringLiteral("run %1: row %2 is %3")
                                        .arg(run)
                                        .arg(i)
                                        .arg(describe(got.rows[size_t(i)]))));
        }
    }

    void quiet_device_behind_an_adapter_keeps_its_first_line_data()
    {
        QTest::addColumn<bool>("send_start");
        QTest::addRow("it answers the start command") << true;
        QTest::addRow("--no-start, another tool starts it later") << false;
    }

    // A device that is quiet when the recorder opens its port, behind an adapter: its first
    // line is the first row.
    void quiet_device_behind_an_adapter_keeps_its_first_line()
    {
        QFETCH(bool, send_start);
        constexpr int LINES = 20;
        SimProcess sim;
        QVERIFY(sim.start({"--adapter", "16", "--rate", "100", "--count", QString::number(LINES)}));
        const QString csv = dir.filePath("quiet-adapter.csv");
        QStringList args{sim.path(), "--seconds", "2", "-o", csv};
        if (!send_start)
            args << "--no-start";
        Capture cap;
        QVERIFY(cap.start(args));
        if (!send_start) {
            QTest::qWait(500);
            QFile other(sim.path());
            QVERIFY(other.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            QCOMPARE(other.write(CMD_START), qint64(3));
        }
        QVERIFY(cap.finish());
        QCOMPARE(cap.proc.exitCode(), 0);
        const Csv got = read_csv(csv);
        QVERIFY2(got.error.isEmpty(), qPrintable(got.error));
        QCOMPARE(int(got.rows.size()), LINES);
        for (int i = 0; i < LINES; ++i)
            QCOMPARE(got.rows[size_t(i)].t_ms - got.rows[0].t_ms, qint64(i) * 10);
    }

    // The full line rate behind a bridge that cannot wait: every line the simulator counts as
    // sent is a row. (A loaded machine that keeps the recorder from running for the 4 ms of lines
    // the bridge holds makes it lose a few on the way, which the simulator counts.)
    void fast_stream_behind_an_adapter_loses_nothing()
    {
        constexpr int LINES = 35000;
        const QString counts = dir.filePath("adapter-counts");
        SimProcess sim;
        QVERIFY(sim.start({"--adapter", "16", "--rate", "35000", "--count", QString::number(LINES),
                           "--counts-file", counts}));
        const QString csv = dir.filePath("adapter-fast.csv");
        Capture cap;
        QVERIFY(cap.start({sim.path(), "--seconds", "3", "-o", csv}));
        QVERIFY(cap.finish());
        QCOMPARE(cap.proc.exitCode(), 0);
        QVERIFY(sim.wait_finished(WAIT_MS));
        const Csv got = read_csv(csv);
        QVERIFY2(got.error.isEmpty(), qPrintable(got.error));
        const QMap<QString, qint64> c = sim_counts(counts);
        qInfo("35,000 lines/s behind a 16 ms bridge: sent %lld, rows %d, lost %lld",
              c.value("sent", -1), int(got.rows.size()), c.value("lost", -1));
        QCOMPARE(c.value("sent", -1) + c.value("lost", -1), qint64(LINES));
        QCOMPARE(int(got.rows.size()), int(c.value("sent", -1)));
        QVERIFY2(c.value("lost", -1) <= LINES / 200, qPrintable(QString::number(c.value("lost"))));
    }

    // The full line rate for 10 s behind a bridge that cannot wait, the rows going to a pipe
    // whose reader stalls 500 ms of every second: the recorder reads its port on time all the
    // same, and every line that crosses is a row. Line i carries the stamp i. The bridge holds
    // 4 ms of lines, so a loaded machine that keeps the recorder or the simulator from running
    // that long makes it lose a few lines of its own; a stall that held back the reads would
    // lose hundreds of milliseconds at every stall.
    void stalling_pipe_behind_a_bridge_holds_back_no_read()
    {
        constexpr qint64 LINES = 350000;
        constexpr qint64 LOST_MAX = LINES / 200;
        constexpr qint64 GAP_MAX = 1000; // lines: 29 ms
        const QString counts = dir.filePath("stalled-pipe-counts");
        SimProcess sim;
        QVERIFY(sim.start({"--adapter", "16", "--rate", "35000", "--time-scale", "35", "--count",
                           QString::number(LINES), "--counts-file", counts}));
        Capture cap;
        // Bounded by time: a recorder that loses lines never sees the count.
        QVERIFY(cap.start({sim.path(), "--seconds", "11", "-o", "-"}));
        QByteArray csv;
        int stalls = 0;
        QElapsedTimer clock;
        clock.start();
        while (cap.proc.state() != QProcess::NotRunning && clock.elapsed() < WAIT_MS) {
            const qint64 into_second = clock.elapsed() % 1000;
            if (into_second < 500) {
                QThread::msleep(ulong(500 - into_second)); // reads nothing: the pipe fills
                ++stalls;
                continue;
            }
            cap.proc.waitForReadyRead(20);
            csv += cap.proc.readAllStandardOutput();
        }
        if (cap.proc.state() != QProcess::NotRunning)
            QVERIFY(cap.proc.waitForFinished(WAIT_MS));
        csv += cap.proc.readAllStandardOutput();
        cap.err += cap.proc.readAllStandardError();
        QVERIFY2(cap.proc.exitStatus() == QProcess::NormalExit && cap.proc.exitCode() == 0,
                 cap.err.constData());
        QVERIFY(sim.wait_finished(WAIT_MS));
        const QString file = dir.filePath("stalled-pipe.csv");
        QVERIFY(write_file(file, csv));
        const Csv got = read_csv(file);
        QVERIFY2(got.error.isEmpty(), qPrintable(got.error));
        const QMap<QString, qint64> c = sim_counts(counts);
        qint64 missing = 0;
        qint64 longest = 0;
        for (size_t i = 1; i < got.rows.size(); ++i) {
            const qint64 gap = got.rows[i].t_ms - got.rows[i - 1].t_ms - 1;
            QVERIFY2(gap >= 0, qPrintable(describe(got.rows[i])));
            missing += gap;
            longest = qMax(longest, gap);
        }
        qInfo("35,000 lines/s behind the bridge, the pipe stalled %d times: sent %lld, lost %lld "
              "(the longest gap %lld), rows %d",
              stalls, c.value("sent", -1), c.value("lost", -1), longest, int(got.rows.size()));
        QVERIFY(stalls >= 10);
        QVERIFY2(c.value("lost", -1) <= LOST_MAX && longest <= GAP_MAX,
                 qPrintable(QStringLiteral("%1 lost").arg(c.value("lost", -1))));
        // Every line sent is a row, and the recorder saw the gaps of those lost.
        QCOMPARE(c.value("sent", -1) + c.value("lost", -1), LINES);
        QCOMPARE(qint64(got.rows.size()), c.value("sent", -1));
        QCOMPARE(missing, c.value("lost", -1));
        if (missing == 0)
            QVERIFY2(cap.err.contains(", 0 gaps in the stamps; ended by time\n"),
                     cap.err.constData());
        else
            QVERIFY2(cap.err.contains(" in the stamps (about "), cap.err.constData());
    }

    // Capture, replay the capture, capture the replay: the same counts row for row.
    void replay_of_a_capture_captures_the_same()
    {
        SimProcess sim;
        QVERIFY(sim.start({"--rate", "5000", "--count", "10000", "--rpm", "-3000"}));
        const QString first = dir.filePath("first.csv");
        Capture cap;
        QVERIFY(cap.start({sim.path(), "--samples", "10000", "-o", first}));
        QVERIFY(cap.finish());
        QCOMPARE(cap.proc.exitCode(), 0);
        const Csv a = read_csv(first);
        QVERIFY2(a.error.isEmpty(), qPrintable(a.error));
        QCOMPARE(int(a.rows.size()), 10000);

        SimProcess replay;
        QVERIFY(replay.start({"--replay", first, "--speed", "2"}));
        const QString second = dir.filePath("second.csv");
        Capture again;
        QVERIFY(again.start({replay.path(), "--samples", "10000", "-o", second}));
        QVERIFY(again.finish());
        QCOMPARE(again.proc.exitCode(), 0);
        const Csv b = read_csv(second);
        QVERIFY2(b.error.isEmpty(), qPrintable(b.error));
        QCOMPARE(int(b.rows.size()), 10000);
        for (size_t i = 0; i < a.rows.size(); ++i) {
            const SampleFields &x = a.rows[i];
            const SampleFields &y = b.rows[i];
            QVERIFY2(x.angle_raw == y.angle_raw && x.turns == y.turns &&
                         x.speed_raw == y.speed_raw && x.t_ms == y.t_ms,
                     qPrintable(QStringLiteral("row %1: %2 came back as %3")
                                    .arg(QString::number(i), describe(x), describe(y))));
        }
        QCOMPARE(read_file(second), read_file(first));
    }

    // The extremes of every field, written by hand in any column order, come back exactly;
    // degrees and RPM stand in for missing raw columns.
    void replay_of_written_rows_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("rows"); // t_ms angle_raw turns speed_raw
        QTest::addRow("raw extremes")
            << QByteArray("speed_raw,turns,angle_raw,t_ms\n"
                          "524287,8388607,1048575,-20\n"
                          "-524288,-8388608,0,-10\n"
                          "\n"
                          "0,-1,1,0\r\n"
                          "-1,0,524288,5\n")
            << QStringList{"-20 1048575 8388607 524287", "-10 0 -8388608 -524288", "0 1 -1 0",
                           "5 524288 0 -1"};
        QTest::addRow("degrees and RPM")
            << QByteArray("t_ms,angle_deg,turns,rpm\n1000,90,2,-1831.0546875\n1001,0.0003,0,0.11\n")
            << QStringList{"1000 262144 2 -16384", "1001 1 0 1"};
    }

    void replay_of_written_rows()
    {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, rows);
        const QString path = dir.filePath("written.csv");
        QVERIFY(write_file(path, file));
        SimProcess sim;
        QVERIFY(sim.start({"--replay", path, "--speed", "5"}));
        const QString csv = dir.filePath("written-capture.csv");
        Capture cap;
        QVERIFY(cap.start({sim.path(), "--samples", QString::number(rows.size()), "-o", csv}));
        QVERIFY(cap.finish());
        QCOMPARE(cap.proc.exitCode(), 0);
        const Csv got = read_csv(csv);
        QVERIFY2(got.error.isEmpty(), qPrintable(got.error));
        QStringList seen;
        for (const SampleFields &f : got.rows)
            seen << describe(f);
        QCOMPARE(seen, rows);
    }

    // --loop plays the file again with rising timestamps; --speed scales the pace.
    void replay_loops_and_keeps_pace()
    {
        const QString path = dir.filePath("three.csv");
        // Recorded 400 ms apart.
        QVERIFY(write_file(
            path, "t_ms,angle_raw,turns,speed_raw\n1000,1,0,10\n1400,2,0,20\n1800,3,0,30\n"));
        SimProcess sim;
        QVERIFY(sim.start({"--replay", path, "--loop", "--speed", "2"}));
        const QString csv = dir.filePath("loop.csv");
        Capture cap;
        QVERIFY(cap.start({sim.path(), "--samples", "7", "-o", csv}));
        QVERIFY(cap.finish());
        QCOMPARE(cap.proc.exitCode(), 0);
        const Csv got = read_csv(csv);
        QVERIFY2(got.error.isEmpty(), qPrintable(got.error));
        QStringList seen;
        for (const SampleFields &f : got.rows)
            seen << describe(f);
        // The next pass follows the last row at the mean distance (400 ms).
        QCOMPARE(seen, QStringList({"1000 1 0 10", "1400 2 0 20", "1800 3 0 30", "2200 1 0 10",
                                    "2600 2 0 20", "3000 3 0 30", "3400 1 0 10"}));

        // Seven rows span 2400 ms of device time. A row never leaves before it is due, so each
        // replay takes at least its share; a late row only narrows the ratio of the two.
        const qint64 slow = replay_ms(path, "1", 7);
        const qint64 fast = replay_ms(path, "4", 7);
        qInfo("7 rows replayed in %lld ms at --speed 1, in %lld ms at --speed 4", slow, fast);
        QVERIFY2(slow >= 2390 && fast >= 590,
                 qPrintable(QStringLiteral("%1, %2").arg(slow).arg(fast)));
        const double ratio = double(slow) / double(fast);
        QVERIFY2(ratio >= 2.0 && ratio <= 8.0, qPrintable(QString::number(ratio)));
    }

    void replay_stops_at_a_malformed_row_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("sent");
        QTest::addColumn<QString>("message"); // after "encoder_sim: {file}:"
        const QByteArray head("t_ms,t_s,angle_raw,angle_deg,turns,speed_raw,rpm\n");
        QTest::addRow("angle out of range")
            << head + "0,0,1,0,0,0,0\n1,0,2,0,0,0,0\n2,0,1048576,0,0,0,0\n3,0,3,0,0,0,0\n"
            << 2 << "4: angle_raw: 1048576 is outside 0 to 1048575";
        QTest::addRow("a field missing, after a blank line")
            << head + "0,0,1,0,0,0,0\n\n1,0,2,0,0\n"
            << 1 << "4: 5 fields where the header has 7";
        QTest::addRow("first row not a number") << head + "zero,0,1,0,0,0,0\n"
                                                << 0 << "2: t_ms: 'zero' is not an integer";
    }

    // The rows before a malformed one are sent, that one and the rest are not, and the
    // simulator says where and what.
    void replay_stops_at_a_malformed_row()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, sent);
        QFETCH(QString, message);
        const QString path = dir.filePath("bad.csv");
        QVERIFY(write_file(path, file));
        QProcess sim;
        sim.start(QStringLiteral(ENCODER_SIM_PATH), {"--replay", path, "--speed", "10"});
        QVERIFY(sim.waitForStarted(WAIT_MS));
        QVERIFY(sim.waitForReadyRead(WAIT_MS));
        const QString port = QString::fromLocal8Bit(sim.readLine()).trimmed();

        const QString csv = dir.filePath("bad-capture.csv");
        Capture cap;
        QVERIFY(cap.start({port, "-o", csv}));
        // The simulator ends after the last good row, and the capture sees the device go.
        QVERIFY(sim.waitForFinished(WAIT_MS));
        QCOMPARE(sim.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(sim.readAllStandardError());
        QCOMPARE(err, QStringLiteral("encoder_sim: %1:%2\n").arg(path, message));
        QVERIFY2(sim.readAllStandardOutput().contains(QByteArray("sent ") +
                                                      QByteArray::number(sent) + " sample lines"),
                 "count of lines sent");
        QVERIFY(cap.finish());
        QCOMPARE(cap.proc.exitCode(), 3);
        const Csv got = read_csv(csv);
        QVERIFY2(got.error.isEmpty(), qPrintable(got.error));
        QCOMPARE(int(got.rows.size()), sent);
    }

    void replay_refuses_a_file_data()
    {
        QTest::addColumn<QByteArray>("file"); // "-" : no file at all
        QTest::addColumn<QString>("message");
        QTest::addRow("missing") << QByteArray("-")
                                 << "encoder_sim: cannot open {file}: No such file or directory\n";
        QTest::addRow("empty") << QByteArray("")
                               << "encoder_sim: {file}: empty file, no header row\n";
        QTest::addRow("no header")
            << QByteArray("1,0,1,0,0,0,0\n")
            << "encoder_sim: {file}:1: header: no column t_ms, angle_raw or angle_deg, "
               "turns, speed_raw or rpm in '1,0,1,0,0,0,0'\n";
    }

    // A file that cannot be replayed at all ends the simulator before it opens a port.
    void replay_refuses_a_file()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, message);
        const QString path = dir.filePath("refused.csv");
        if (file != "-")
            QVERIFY(write_file(path, file));
        QProcess sim;
        sim.start(QStringLiteral(ENCODER_SIM_PATH), {"--replay", path});
        QVERIFY(sim.waitForFinished(WAIT_MS));
        QCOMPARE(sim.exitCode(), 2);
        QCOMPARE(QString::fromLocal8Bit(sim.readAllStandardError()),
                 QString(message).replace("{file}", path));
        QVERIFY(sim.readAllStandardOutput().isEmpty());
    }

private:
    QTemporaryDir dir;
};

QTEST_GUILESS_MAIN(TestEncoderCapture)
#include "tst_encoder_capture.moc"
