// The encoder simulator as the console meets it: a process that prints its port path,
// answers commands on that port and ends cleanly when the port or a signal tells it to.

#include "device/line_protocol.h"
#include "sim_process.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace
{

// A wait ends as soon as its event arrives, so this long limit costs time only when something is
// stuck. Sharing one value keeps the waits for start, samples and exit alike.
constexpr int WAIT_MS = 10000;

// Owns one simulator process and the port opened on it, as the console would open it.
class SimSession
{
public:
    SimSession() = default;
    // Copying is off because two copies would hold the same descriptor and both would close it.
    SimSession(const SimSession &) = delete;
    SimSession &operator=(const SimSession &) = delete;

    // A failed QVERIFY returns from the test function at once, so this is what ends the simulator
    // in that case. The process is killed and then waited for, so that none outlives its test.
    ~SimSession()
    {
        close_port();
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished(WAIT_MS);
        }
    }

    // Starts the simulator and opens its port (or `open_path`, a link to it) in raw mode.
    bool start(const QStringList &args, const QString &open_path = {})
    {
        proc.start(QStringLiteral(ENCODER_SIM_PATH), args);
        if (!proc.waitForStarted(WAIT_MS))
            return false;
        // One waitForReadyRead may bring just part of a line, hence the loop. The limit starts
        // again with each arrival, so it bounds the silence and not the whole wait.
        while (!proc.canReadLine()) {
            if (!proc.waitForReadyRead(WAIT_MS))
                return false;
        }
        // Taking the first line here is what keeps the port path out of the output that finish()
        // returns later.
        path = QString::fromLocal8Bit(proc.readLine()).trimmed();
        const QString target = open_path.isEmpty() ? path : open_path;
        // O_NOCTTY keeps the port from becoming the controlling terminal of the test process.
        // O_NONBLOCK lets pump() read until nothing is left without getting stuck in the last
        // read.
        fd = ::open(QFile::encodeName(target).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return false;
        termios tio{};
        tcgetattr(fd, &tio);
        // Raw mode turns off echo, line buffering and CR/LF translation. With echo on, the
        // simulator would get its own lines back as commands, and a translated CR would upset the
        // tests that count bytes.
        cfmakeraw(&tio);
        cfsetspeed(&tio, B2500000);
        return tcsetattr(fd, TCSANOW, &tio) == 0;
    }

    // A short write counts as failure and is not retried, which will do for commands of a few
    // bytes.
    bool send(const QByteArray &bytes)
    {
        return ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }

    // Setting fd to -1 makes a second call harmless, such as the one from the destructor after a
    // test has closed the port itself. A stale number could by then belong to another open file.
    void close_port()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // Appends what arrives within wait_ms to `raw`; notes when the port has ended.
    void pump(int wait_ms)
    {
        // The poll waits for the first bytes and the loop below then drains the port. A hang-up is
        // reported even though just POLLIN is asked for, so the read below gets to see the end. A
        // timeout or a failed poll changes nothing.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0)
            return;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                raw.append(chunk, int(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // EAGAIN means drained for now. End of file, or another error such as EIO from a
            // terminal that hung up, means the port is gone. Bytes read before that stay in `raw`.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                ended = true;
            return;
        }
    }

    // The next complete line, stripped; nothing when none comes within timeout_ms.
    std::optional<QByteArray> next_line(int timeout_ms)
    {
        // The buffer is searched before the end and the deadline are looked at, so lines already
        // received are still handed out after the port has ended, and even with a timeout of 0.
        QDeadlineTimer deadline(timeout_ms);
        for (;;) {
            const int lf = raw.indexOf('\n');
            if (lf >= 0) {
                // With "a\r\nb" in `raw`, lf is 2: left(2) gives "a\r", which strip_line cuts to
                // "a", and removing 3 bytes leaves "b" for the next call.
                const QByteArray line = strip_line(raw.left(lf));
                raw.remove(0, lf + 1);
                return line;
            }
            // An unfinished line stays in `raw` when this gives up, so a test can check whether
            // the port ended inside a line.
            if (ended || deadline.hasExpired())
                return std::nullopt;
            // The wait is held between 1 and 100 ms: 5000 ms left gives 100, 30 gives 30, and a
            // deadline that passes just after the check gives 1.
            pump(int(qBound(qint64(1), deadline.remainingTime(), qint64(100))));
        }
    }

    // Lines that are no samples are dropped on the way. One deadline covers them all, so a port
    // that sends just other lines cannot restart the wait with each of them.
    std::optional<SampleValues> next_sample(int timeout_ms)
    {
        QDeadlineTimer deadline(timeout_ms);
        while (const auto line = next_line(int(deadline.remainingTime()))) {
            if (const auto s = decode_sample_line(*line))
                return s;
        }
        return std::nullopt;
    }

    // Reads until the simulator closes its end of the port.
    bool read_to_end(int timeout_ms)
    {
        // Nothing is taken out of `raw`, so afterwards it holds the whole stream for the test to
        // examine. A false result means the time ran out first.
        QDeadlineTimer deadline(timeout_ms);
        while (!ended && !deadline.hasExpired())
            pump(100);
        return ended;
    }

    // Waits for a clean exit and returns its stdout after the port path.
    std::optional<QByteArray> finish()
    {
        // A process killed by a signal it does not handle counts as crashed, not as a normal exit.
        // The SIGTERM tests therefore pass only if the simulator catches the signal and returns 0.
        if (!proc.waitForFinished(WAIT_MS) || proc.exitStatus() != QProcess::NormalExit ||
            proc.exitCode() != 0)
            return std::nullopt;
        return proc.readAllStandardOutput();
    }

    // What each pulled port carried, in order.
    static QList<qint64> unplugged_counts_of(const QByteArray &out)
    {
        QList<qint64> counts;
        auto it = QRegularExpression(QStringLiteral("^unplugged after (\\d+) sample lines$"),
                                     QRegularExpression::MultilineOption)
                      .globalMatch(QString::fromLatin1(out));
        while (it.hasNext())
            counts << it.next().captured(1).toLongLong();
        return counts;
    }

    // A missing count gives -1, which cannot be mistaken for a true count of 0. MultilineOption
    // lets ^ and $ match at any line of the output, so other lines may stand around this one.
    static qint64 sent_lines(const QByteArray &out)
    {
        const auto m = QRegularExpression(QStringLiteral("^sent (\\d+) sample lines$"),
                                          QRegularExpression::MultilineOption)
                           .match(QString::fromLatin1(out));
        return m.hasMatch() ? m.captured(1).toLongLong() : -1;
    }

    QProcess proc;
    // The path the simulator printed, even when start() opened the port through a link.
    QString path;
    int fd = -1;
    // Bytes received and not yet taken by next_line(); some tests examine it directly.
    QByteArray raw;
    // Set by pump() and never cleared by this class: a test that opens another port has to reset
    // it.
    bool ended = false;
};

} // namespace

class TestEncoderSim : public QObject
{
    Q_OBJECT

private slots:
    void samples_stream_between_start_and_stop()
    {
        SimSession sim;
        QVERIFY(sim.start({}));
        QVERIFY(sim.send("S\r\n"));
        qint64 last_t = -1;
        for (int i = 0; i < 300; ++i) {
            const auto s = sim.next_sample(WAIT_MS);
            QVERIFY2(s, qPrintable(QStringLiteral("sample %1 missing").arg(i)));
            // Equal stamps pass, since t_ms counts whole milliseconds and two samples may fall in
            // the same one. Starting from -1 lets a first stamp of 0 through.
            QVERIFY(s->t_ms >= last_t);
            last_t = s->t_ms;
            QVERIFY2(s->ang >= 0.0 && s->ang < 360.0, qPrintable(QString::number(s->ang)));
            // The default profile swings between 450 and 750 RPM.
            QVERIFY2(s->rpm > 440.0 && s->rpm < 760.0, qPrintable(QString::number(s->rpm)));
            QVERIFY(s->trn >= 0);
        }

        QVERIFY(sim.send("T\r\n"));
        const QDeadlineTimer deadline(WAIT_MS);
        // Lines sent before T took effect may still be on their way, so they are drained until a
        // full second passes without one. Only then does the check for silence mean anything.
        while (sim.next_line(1000))
            QVERIFY2(!deadline.hasExpired(), "lines keep coming after T");
        QVERIFY(!sim.next_sample(2000));
    }

    // The replies give the value with its low byte first, so 00AB comes back as 0xAB 0x00. The
    // sixth token, the checksum, is left out of the rows.
    void register_write_then_read_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("commands");
        QTest::addColumn<QByteArray>("reply");
        QTest::addRow("written value") << QStringList() << QByteArray("W,1A,00AB\r\nR,1A\r\n")
                                       << QByteArray("0x52 0x00 0x1A 0xAB 0x00");
        QTest::addRow("last write wins")
            << QStringList() << QByteArray("W,1A,00AB\r\nW,1A,1234\r\nR,1A\r\n")
            << QByteArray("0x52 0x00 0x1A 0x34 0x12");
        QTest::addRow("never written") << QStringList() << QByteArray("W,1A,00AB\r\nR,05\r\n")
                                       << QByteArray("0x52 0x00 0x05 0x00 0x00");
        // A reply to Q or to the write with address zz would arrive before that of R,7F and fail
        // the comparison.
        QTest::addRow("LF only, unknown lines ignored")
            << QStringList() << QByteArray("Q\nW,7F,FFFF\nW,zz,0001\nR,7F\n")
            << QByteArray("0x52 0x00 0x7F 0xFF 0xFF");
        // Covers both spellings of the option, its repetition and hex digits in mixed case: bEEf
        // is 0xBEEF, sent as 0xEF 0xBE.
        QTest::addRow("held from the start")
            << QStringList{"--register", "05=1234", "--register=2a=bEEf"} << QByteArray("R,2A\r\n")
            << QByteArray("0x52 0x00 0x2A 0xEF 0xBE");
        QTest::addRow("held until written")
            << QStringList{"--register", "05=1234"} << QByteArray("W,05,0001\r\nR,05\r\n")
            << QByteArray("0x52 0x00 0x05 0x01 0x00");
    }

    void register_write_then_read()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, commands);
        QFETCH(QByteArray, reply);
        SimSession sim;
        QVERIFY(sim.start(args));
        QVERIFY(sim.send(commands));
        const auto line = sim.next_line(WAIT_MS);
        QVERIFY(line);
        // The added space makes sure that the fifth token ends there and that something follows
        // it; the decoder then checks the shape of the whole line.
        QVERIFY2(line->startsWith(reply + ' '), line->constData());
        QVERIFY(decode_register_reply(*line));
        QVERIFY2(!sim.next_line(500), "a single read gave more than one line");
    }

    void reset_zeroes_position()
    {
        SimSession sim;
        // 20 turns per second, so the turn count is well away from 0 before the reset.
        QVERIFY(sim.start({"--rpm", "1200"}));
        QVERIFY(sim.send("S\r\n"));
        QDeadlineTimer deadline(WAIT_MS);
        std::optional<SampleValues> s;
        // At 20 turns per second, 5 turns take about a quarter of a second. The count starts this
        // far from 0 so that a later 0 can only come from the reset.
        do {
            s = sim.next_sample(WAIT_MS);
            QVERIFY(s && !deadline.hasExpired());
        } while (s->trn < 5);

        QVERIFY(sim.send("Z\r\n"));
        deadline.setRemainingTime(WAIT_MS);
        // Samples from before the reset may still be queued, so those with the old turn count are
        // skipped until a 0 shows up. A negative count on the way fails at once.
        do {
            s = sim.next_sample(WAIT_MS);
            QVERIFY2(s && !deadline.hasExpired(), "no sample with zero turns after Z");
            QVERIFY(s->trn >= 0);
        } while (s->trn != 0);
        // The position starts over from 0: a few ms of travel at most.
        QVERIFY2(s->ang < 90.0, qPrintable(QString::number(s->ang)));
        // At 1200 RPM the shaft covers 7200 degrees a second, so the 90 degrees allowed above are
        // 12.5 ms. One more sample shows that the count stays near 0 instead of jumping back to
        // its old value.
        const auto next = sim.next_sample(WAIT_MS);
        QVERIFY(next);
        QVERIFY(next->trn == 0 || next->trn == 1);
    }

    void calibration_progress_then_result_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<int>("code");
        QTest::addRow("default code") << QStringList{"--calib-step-ms", "20"} << false << 5;
        QTest::addRow("chosen code, while streaming")
            << QStringList{"--calib-step-ms", "20", "--calib-result", "3"} << true << 3;
    }

    void calibration_progress_then_result()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, streaming);
        QFETCH(int, code);
        SimSession sim;
        QVERIFY(sim.start(args));
        if (streaming)
            QVERIFY(sim.send("S\r\n"));
        QVERIFY(sim.send("C\r\n"));

        // The number the next progress line must carry. A step that is missing, repeated or out of
        // order fails the comparison, and after steps 1 to 10 it stands at 11, which the result
        // line requires.
        int expected_n = 1;
        int samples_during = 0;
        for (;;) {
            const auto line = sim.next_line(WAIT_MS);
            QVERIFY2(line, qPrintable(QStringLiteral("stuck before step %1").arg(expected_n)));
            if (decode_sample_line(*line)) {
                // Samples before the first progress line may have been sent before the calibration
                // began, so they do not count as interleaved.
                samples_during += expected_n > 1 ? 1 : 0;
                continue;
            }
            const CalibLine c = decode_calib_line(*line);
            QVERIFY2(c.kind != CalibLine::None, line->constData());
            if (c.kind == CalibLine::Progress) {
                QCOMPARE(c.n, expected_n);
                ++expected_n;
                continue;
            }
            QCOMPARE(expected_n, 11);
            QCOMPARE(c.cal_status, code);
            QCOMPARE(c.dev_status, 0);
            break;
        }
        // Compares both ways: a streaming run must show samples between the steps, and an idle run
        // must show none.
        QCOMPARE(samples_during > 0, streaming);
    }

    void mixed_in_lines_never_decode_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("garbage");
        QTest::addRow("noise") << QStringLiteral("--noise --rate 5000 --count 3000").split(' ')
                               << false;
        // This seed includes junk runs longer than any line the reader keeps.
        QTest::addRow("garbage")
            << QStringLiteral("--garbage --garbage-ratio 1 --seed 7 --rate 5000 --count 3000")
                   .split(' ')
            << true;
    }

    // Every valid sample line arrives whole, exactly as many as were counted, and no
    // mixed-in line passes for any kind of device line.
    void mixed_in_lines_never_decode()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, garbage);
        SimSession sim;
        // With --autostart no S is sent, and the count of 3000 ends the run, so the port closes by
        // itself and `raw` gets the stream from its first byte.
        QVERIFY(sim.start(args + QStringList{"--autostart"}));
        QVERIFY(sim.read_to_end(60000));
        // Taken now because cut_lines() removes what it has cut from the buffer. The longest run
        // is measured before the cut for the same reason.
        const qint64 received = sim.raw.size();

        qint64 samples = 0;
        qint64 sample_bytes = 0;
        qint64 others = 0;
        qint64 misread = 0;
        qint64 longest_run = 0;
        qint64 run_start = 0;
        for (qint64 i = 0; i < received; ++i) {
            if (sim.raw[int(i)] == '\n') {
                longest_run = qMax(longest_run, i - run_start);
                run_start = i + 1;
            }
        }
        bool discarding = false;
        cut_lines(sim.raw, discarding, [&](const char *begin, int size) {
            // Wraps the bytes without copying them, so `line` must not outlive this call.
            const QByteArray line = QByteArray::fromRawData(begin, size);
            if (decode_sample_line(begin, size)) {
                ++samples;
                // The 2 puts back the CR LF that was stripped, so that the sum counts bytes as
                // they crossed the port.
                sample_bytes += size + 2;
            } else if (decode_register_reply(line) ||
                       decode_calib_line(line).kind != CalibLine::None) {
                ++misread;
            } else {
                ++others;
            }
        });
        QCOMPARE(misread, qint64(0));
        // Without this the test could pass on a stream into which nothing was mixed.
        QVERIFY(others > 0);
        QCOMPARE(samples, qint64(3000));

        const auto out = sim.finish();
        QVERIFY(out);
        QCOMPARE(SimSession::sent_lines(*out), samples);
        if (garbage) {
            // Shows that the run really took cut_lines() through its discarding of over-long
            // lines.
            QVERIFY2(longest_run > MAX_PENDING_LINE_BYTES,
                     qPrintable(QString::number(longest_run)));
            const auto m = QRegularExpression(QStringLiteral("^garbage (\\d+) bytes$"),
                                              QRegularExpression::MultilineOption)
                               .match(QString::fromLatin1(*out));
            QVERIFY(m.hasMatch());
            // What was received is either sample lines or garbage, so a single byte lost or
            // changed in number on the way breaks the equality.
            QCOMPARE(m.captured(1).toLongLong(), received - sample_bytes);
        }
    }

    void count_bounds_the_run()
    {
        SimSession sim;
        QVERIFY(sim.start({"--count", "500", "--autostart"}));
        QVERIFY(sim.read_to_end(60000));
        int samples = 0;
        // The port has ended, so a timeout of 0 just empties the buffer. No noise was asked for,
        // so a line that is not a sample is a failure.
        while (const auto line = sim.next_line(0)) {
            QVERIFY2(decode_sample_line(*line), line->constData());
            ++samples;
        }
        QCOMPARE(samples, 500);
        const auto out = sim.finish();
        QVERIFY(out);
        QCOMPARE(*out, QByteArray("sent 500 sample lines\n"));
    }

    // The device's clock goes back to 0 on the period and the stream goes on.
    void restart_every_sends_the_clock_back()
    {
        SimSession sim;
        QVERIFY(sim.start({"--rate", "1000", "--restart-every", "0.4"}));
        QVERIFY(sim.send("S\r\n"));
        qint64 last = -1;
        int restarts = 0;
        for (int i = 0; i < 1000; ++i) {
            const auto s = sim.next_sample(WAIT_MS);
            QVERIFY(s);
            // A stamp lower than the one before is the sign of a restart. It must also be close to
            // 0, or the clock has merely slipped back.
            if (s->t_ms < last) {
                ++restarts;
                QVERIFY2(s->t_ms < 20, qPrintable(QString::number(s->t_ms)));
            }
            last = s->t_ms;
        }
        // 1,000 lines at 1,000 a second: two periods of 0.4 s, perhaps a third.
        QVERIFY2(restarts >= 2 && restarts <= 3, qPrintable(QString::number(restarts)));
        ::kill(pid_t(sim.proc.processId()), SIGTERM);
        const auto out = sim.finish();
        QVERIFY(out);
        // The simulator runs on after the last sample read here, so it may have announced more
        // restarts than the test saw.
        QVERIFY2(out->count("restart\n") >= restarts, out->constData());
    }

    void unplug_every_pulls_the_cable_and_plugs_it_back_data()
    {
        QTest::addColumn<bool>("empties_input");
        QTest::addRow("console empties its input") << true;
        QTest::addRow("console sends a command") << false;
    }

    // A pulled cable: the port hangs up once what crossed it has been read, the link goes and
    // comes back 2 s later on a new port, where the stream goes on mid-line once the console
    // has finished opening it (emptied its input, or sent a command). The counts tell what
    // each port carried and what was lost while the cable was out.
    void unplug_every_pulls_the_cable_and_plugs_it_back()
    {
        QFETCH(bool, empties_input);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString link = dir.filePath(QStringLiteral("encoder"));
        SimSession sim;
        QVERIFY(
            sim.start({"--link", link, "--rate", "2000", "--noise", "--unplug-every", "1"}, link));
        QVERIFY(sim.send("S\r\n"));
        qint64 first_port = 0;
        std::optional<SampleValues> last;
        while (const auto line = sim.next_line(WAIT_MS)) {
            if (const auto s = decode_sample_line(*line)) {
                ++first_port;
                last = s;
            }
        }
        QVERIFY(sim.ended);
        QVERIFY2(sim.raw.isEmpty(), "the port ended inside a line");
        QVERIFY(first_port > 1000);
        QVERIFY(!QFileInfo::exists(link));
        QByteArray out;
        QDeadlineTimer deadline(WAIT_MS);
        while (!out.contains("plugged /") &&
               sim.proc.waitForReadyRead(int(deadline.remainingTime())))
            out += sim.proc.readAllStandardOutput();
        QCOMPARE(SimSession::unplugged_counts_of(out), QList<qint64>{first_port});
        QVERIFY(QFileInfo(link).isSymLink());

        // The new port: nothing comes while the console is still opening it, and what the
        // device says meanwhile is lost, not sent, as the console's emptying drops it.
        sim.close_port();
        sim.raw.clear();
        sim.ended = false;
        sim.fd = ::open(QFile::encodeName(link).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(sim.fd >= 0);
        QTest::qSleep(300);
        int waiting = -1;
        QCOMPARE(::ioctl(sim.fd, FIONREAD, &waiting), 0);
        QCOMPARE(waiting, 0);
        if (empties_input)
            QCOMPARE(::tcflush(sim.fd, TCIFLUSH), 0);
        else
            QVERIFY(sim.send("S\r\n"));
        // The first bytes end a line begun before that.
        const auto tail = sim.next_line(WAIT_MS);
        QVERIFY(tail);
        QVERIFY2(!decode_sample_line(*tail), tail->constData());
        qint64 second_port = 0;
        while (const auto line = sim.next_line(WAIT_MS)) {
            if (const auto s = decode_sample_line(*line)) {
                if (second_port == 0)
                    QVERIFY2(s->t_ms >= last->t_ms + 2000, "the device's clock stood still");
                ++second_port;
            }
        }
        QVERIFY(sim.ended);
        QVERIFY(second_port > 0);
        ::kill(pid_t(sim.proc.processId()), SIGTERM);
        const auto rest = sim.finish();
        QVERIFY(rest);
        out += *rest;
        // Every line the second port is counted for reached the console.
        const QList<qint64> ports = SimSession::unplugged_counts_of(out);
        QVERIFY2(ports.size() >= 2, out.constData());
        QCOMPARE(ports.at(1), second_port);
        const qint64 sent = SimSession::sent_lines(out);
        QVERIFY2(sent >= first_port + second_port, out.constData());
        const auto lost = QRegularExpression(QStringLiteral("^out (\\d+) sample lines$"),
                                             QRegularExpression::MultilineOption)
                              .match(QString::fromLatin1(out));
        // 2 s out and 0.3 s of opening at 2,000 lines/s.
        QVERIFY2(lost.hasMatch() && lost.captured(1).toLongLong() >= 4500, out.constData());
    }

    // A console that closes and opens again at once: its stop command and its new opening
    // reach a busy simulator together (stopped here, as a loaded machine would leave it), and
    // the stop belongs to the session that ended, not to the one that begins.
    void a_stop_at_close_stays_with_its_session()
    {
        SimSession sim;
        QVERIFY(sim.start({"--persist", "--autostart", "--rate", "1000"}));
        QVERIFY(sim.next_sample(WAIT_MS));
        const pid_t pid = pid_t(sim.proc.processId());
        QCOMPARE(::kill(pid, SIGSTOP), 0);
        sim.pump(50); // what it wrote before it was stopped
        QVERIFY(sim.send("T\r\n"));
        sim.close_port();
        sim.raw.clear();
        sim.fd = ::open(QFile::encodeName(sim.path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(sim.fd >= 0);
        QCOMPARE(::kill(pid, SIGCONT), 0);
        // Lines made before the stop may still come; a stream that goes on comes after them.
        QDeadlineTimer settle(500);
        while (!settle.hasExpired())
            sim.pump(int(qMax<qint64>(1, settle.remainingTime())));
        sim.raw.clear();
        QVERIFY2(sim.next_sample(3000), "the new session's stream was stopped by the old one");
    }

    // Behind --adapter the output crosses as a USB bridge hands it over: a short answer waits for
    // the latency timer, a stream goes in whole packets.
    void adapter_sends_packets_when_full_or_on_its_timer()
    {
        SimSession sim;
        QVERIFY(sim.start({"--adapter", "40:100", "--register", "10=1234"}));
        QElapsedTimer asked;
        asked.start();
        QVERIFY(sim.send("R,10\r\n"));
        sim.pump(WAIT_MS);
        const qint64 waited = asked.elapsed();
        // The reply is shorter than a packet: it leaves whole, once the timer runs out.
        QCOMPARE(sim.raw, QByteArray("0x52 0x00 0x10 0x34 0x12 0x64\r\n"));
        QVERIFY2(waited >= 40, qPrintable(QString::number(waited)));

        sim.raw.clear();
        QVERIFY(sim.send("S\r\n"));
        QList<int> totals;
        const QDeadlineTimer deadline(300);
        while (!deadline.hasExpired()) {
            const int before = sim.raw.size();
            sim.pump(50);
            if (sim.raw.size() > before)
                totals << sim.raw.size();
        }
        // A stream of 32 kB/s fills a packet long before its timer runs out.
        QVERIFY2(totals.size() >= 5, qPrintable(QString::number(totals.size())));
        for (const int total : std::as_const(totals))
            QVERIFY2(total % 100 == 0, qPrintable(QStringLiteral("%1 bytes so far").arg(total)));
    }

    void dropped_lines_are_counted_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("count"); // what the lines missing are counted as
        QTest::addColumn<QString>("never"); // a count that stays 0
        QTest::addRow("straight to the port") << QStringList() << "dropped"
                                              << "lost";
        // A bridge's FIFO cannot wait for the port: it loses what overflows it, and the device
        // behind it never drops.
        QTest::addRow("behind a bridge") << QStringList{"--adapter", "16"} << "lost"
                                         << "dropped";
    }

    // A port that nobody reads fills up, and then the device's output: the lines it drops are
    // counted, and every line counted as sent arrives once the port is read again. Line i carries
    // the timestamp i, so the gaps in the stream are the dropped lines.
    void dropped_lines_are_counted()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, count);
        QFETCH(QString, never);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString counts = dir.filePath(QStringLiteral("counts"));
        SimSession sim;
        constexpr qint64 LINES = 20000;
        QVERIFY(sim.start(args + QStringList{"--autostart", "--rate", "10000", "--time-scale", "10",
                                             "--count", QString::number(LINES), "--counts-file",
                                             counts}));
        // 330 kB a second: the port and the output are full within a second.
        QDeadlineTimer filling(WAIT_MS);
        while (sim_counts(counts).value(count) == 0 && !filling.hasExpired())
            QTest::qSleep(50);
        qint64 received = 0;
        qint64 gaps = 0;
        qint64 next_t = 0;
        while (const auto line = sim.next_line(WAIT_MS)) {
            const auto s = decode_sample_line(*line);
            QVERIFY2(s, line->constData());
            QVERIFY2(s->t_ms >= next_t, qPrintable(QString::number(s->t_ms)));
            gaps += s->t_ms - next_t;
            next_t = s->t_ms + 1;
            ++received;
        }
        QVERIFY(sim.ended);
        const auto out = sim.finish();
        QVERIFY(out);
        const QMap<QString, qint64> c = sim_counts(counts);
        QCOMPARE(c.value("sent", -1), received);
        QCOMPARE(c.value(count, -1), gaps);
        QCOMPARE(c.value(never, -1), qint64(0));
        QVERIFY2(gaps > 0, "nothing was dropped");
        QVERIFY2(
            out->contains(QStringLiteral("%1 %2 sample lines").arg(count).arg(gaps).toLatin1()),
            out->constData());
        qInfo("%lld lines received, %lld %s", received, gaps, qPrintable(count));
    }

    void bridge_keeps_what_the_terminal_and_its_fifo_hold_data()
    {
        QTest::addColumn<int>("fifo");
        QTest::addRow("256-byte FIFO") << 256;
        QTest::addRow("1 KiB FIFO, the default") << 0;
        QTest::addRow("4 KiB FIFO") << 4096;
    }

    // A reader that stalls behind a bridge: the terminal takes lines until it holds all but 128
    // of its 4096 bytes, the bridge's FIFO until it is full, and the lines after those are lost,
    // each whole, until the reader reads again. Line i carries the timestamp i.
    void bridge_keeps_what_the_terminal_and_its_fifo_hold()
    {
        QFETCH(int, fifo);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString counts = dir.filePath(QStringLiteral("counts"));
        const QString adapter = fifo > 0 ? QStringLiteral("16:62:%1").arg(fifo) : "16";
        SimSession sim;
        QVERIFY(sim.start({"--adapter", adapter, "--rate", "10000", "--time-scale", "10",
                           "--counts-file", counts}));
        QVERIFY(sim.send("S\r\n"));
        QList<QByteArray> lines;
        while (lines.size() < 200) {
            const auto line = sim.next_line(WAIT_MS);
            QVERIFY(line);
            lines << *line;
        }
        // The reader stalls: 340 kB/s fill the terminal and the FIFO within 20 ms.
        const int stalled_at = int(sim.raw.size()); // bytes of a line already read
        QDeadlineTimer filling(WAIT_MS);
        while (sim_counts(counts).value("lost") == 0 && !filling.hasExpired())
            QTest::qSleep(20);
        QVERIFY2(sim_counts(counts).value("lost") > 0, "nothing was lost");
        QTest::qSleep(100);
        // It reads again for a while, then stops the stream and takes the rest.
        QDeadlineTimer reading(300);
        while (!reading.hasExpired())
            sim.pump(10);
        QVERIFY(sim.send("T\r\n"));
        QDeadlineTimer quiet(500);
        while (!quiet.hasExpired()) {
            const int had = int(sim.raw.size());
            sim.pump(50);
            if (sim.raw.size() > had)
                quiet.setRemainingTime(500);
        }
        const QByteArray after = sim.raw;
        while (const auto line = sim.next_line(0))
            lines << *line;
        QVERIFY(sim.raw.isEmpty());

        qint64 next_t = -1;
        qint64 gaps = 0;
        int line_no = 0;
        int first_gap = -1; // the line after the first gap
        for (const QByteArray &line : std::as_const(lines)) {
            const auto s = decode_sample_line(line);
            QVERIFY2(s, line.constData());
            QVERIFY2(s->t_ms >= next_t, qPrintable(QString::number(s->t_ms)));
            if (next_t >= 0 && s->t_ms > next_t) {
                gaps += s->t_ms - next_t;
                if (first_gap < 0)
                    first_gap = line_no;
            }
            next_t = s->t_ms + 1;
            ++line_no;
        }
        QVERIFY2(first_gap > 200, "no line came after those lost");
        // What arrived after the stall up to the line after the gap: what was kept.
        int kept_end = 0;
        for (int i = 200; i < first_gap; ++i)
            kept_end = int(after.indexOf('\n', kept_end)) + 1;
        const qint64 kept = kept_end - stalled_at;
        const qint64 fifo_bytes = fifo > 0 ? fifo : 1024;
        qInfo("FIFO %lld bytes: %lld bytes kept while the reader stalled, %lld lines lost",
              fifo_bytes, kept, gaps);
        // Whole lines (of 33 bytes here) in the FIFO; a packet begun or a few in flight when the
        // terminal throttled may go over its mark: the kernel hands written bytes to the
        // terminal's count from a worker, which a loaded machine runs late (8,788 bytes were
        // seen kept behind a 4 KiB FIFO while other suites ran).
        QVERIFY2(kept >= 4096 - 128 + fifo_bytes - 64 && kept <= 4096 + fifo_bytes + 1024,
                 qPrintable(QString::number(kept)));

        sim.close_port();
        QVERIFY(sim.finish());
        const QMap<QString, qint64> c = sim_counts(counts);
        QCOMPARE(c.value("sent", -1), qint64(lines.size()));
        QCOMPARE(c.value("lost", -1), gaps);
        QCOMPARE(c.value("dropped", -1), qint64(0));
    }

    // A reader that keeps up behind a bridge loses nothing, the bridge's FIFO never filling.
    void bridge_loses_nothing_to_a_reader_that_keeps_up()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString counts = dir.filePath(QStringLiteral("counts"));
        constexpr qint64 LINES = 6000;
        SimSession sim;
        // 66 kB/s: the terminal and the FIFO hold 75 ms of lines, room for a loaded machine.
        QVERIFY(sim.start({"--adapter", "16", "--rate", "2000", "--time-scale", "2", "--count",
                           QString::number(LINES), "--counts-file", counts}));
        QVERIFY(sim.send("S\r\n"));
        qint64 next_t = 0;
        for (qint64 i = 0; i < LINES; ++i) {
            const auto s = sim.next_sample(WAIT_MS);
            QVERIFY2(s, qPrintable(QStringLiteral("line %1 missing").arg(i)));
            QCOMPARE(s->t_ms, next_t);
            ++next_t;
        }
        sim.close_port();
        const auto out = sim.finish();
        QVERIFY(out);
        QVERIFY2(out->contains("lost 0 sample lines"), out->constData());
        QCOMPARE(sim_counts(counts).value("lost", -1), qint64(0));
        QCOMPARE(sim_counts(counts).value("sent", -1), LINES);
    }

    void ends_cleanly_data()
    {
        QTest::addColumn<bool>("streaming");
        QTest::addColumn<bool>("by_signal");
        QTest::addRow("port closed while idle") << false << false;
        QTest::addRow("port closed while streaming") << true << false;
        QTest::addRow("SIGTERM while streaming") << true << true;
    }

    // Also opens the port through --link, which must point at it while the simulator runs.
    void ends_cleanly()
    {
        QFETCH(bool, streaming);
        QFETCH(bool, by_signal);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString link = dir.filePath(QStringLiteral("encoder"));
        SimSession sim;
        QVERIFY(sim.start({"--link", link}, link));
        QCOMPARE(QFileInfo(link).symLinkTarget(), sim.path);

        int samples = 0;
        if (streaming) {
            QVERIFY(sim.send("S\r\n"));
            for (; samples < 100; ++samples)
                QVERIFY(sim.next_sample(WAIT_MS));
        }
        // The port stays open in the signal case, so that the signal alone must bring about the
        // exit.
        if (by_signal)
            ::kill(pid_t(sim.proc.processId()), SIGTERM);
        else
            sim.close_port();

        const auto out = sim.finish();
        QVERIFY(out);
        const qint64 sent = SimSession::sent_lines(*out);
        // More lines than the 100 read here may have been sent. A missing count gives -1 and fails
        // in either case.
        QVERIFY2(streaming ? sent >= samples : sent == 0, out->constData());
        // isSymLink() also sees a link whose target is gone, where exists() would follow it and
        // report nothing there.
        QVERIFY(!QFileInfo(link).isSymLink());
    }
};

// Gives QProcess a QCoreApplication to work with and needs no display.
QTEST_GUILESS_MAIN(TestEncoderSim)
#include "tst_encoder_sim.moc"
