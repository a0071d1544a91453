// The reader against a real pseudo-terminal: line cutting across arrivals,
// the time base, register replies, calibration lines, close and open.

#include "device/serial_input_queue.h"
#include "device/serial_qt_reader.h"
#include "lossy_bridge.h"
#include "mid_stream_device.h"
#include "pty_pair.h"
#include "sim_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSerialPort>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <thread>

class TestSerialReader : public QObject
{
    Q_OBJECT

private:
    // Closes the port without a word, as a device node that vanished would: on the port's own
    // thread, where it lives.
    static void close_unannounced(SerialQtReader &reader)
    {
        QMetaObject::invokeMethod(
            reader.ser, [&reader] { reader.ser->close(); }, Qt::BlockingQueuedConnection);
    }

    // Opens the reader and sends the start command, as the console's Connect and Start do: the
    // device was quiet, so its first line is whole.
    static bool open_started(SerialQtReader &reader, const PtyPair &pty)
    {
        if (!reader.open(pty.slave_path()))
            return false;
        reader.write(CMD_START);
        return true;
    }

    // Collects every record of every batch, in order.
    static QVector<SampleRecord> records(const QSignalSpy &spy)
    {
        QVector<SampleRecord> out;
        for (const QList<QVariant> &args : spy)
            out += args.at(0).value<SampleBatch>();
        return out;
    }

private slots:
    void line_split_across_arrivals()
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialQtReader reader;
        QSignalSpy batches(&reader, &SerialQtReader::batchReady);
        QVERIFY(open_started(reader, pty));

        QVERIFY(pty.write("130 00 00 04 03"));
        QTest::qWait(50); // long past the quiet time: the first half is drained alone
        QCOMPARE(batches.count(), 0);
        QVERIFY(reader.pending_bytes() > 0);
        QVERIFY(pty.write(" 00 00 40 1F 00\r\n"));
        QVERIFY(batches.wait(2000));
        const auto recs = records(batches);
        QCOMPARE(recs.size(), 1);
        QCOMPARE(recs[0].t_ms_rel, qint64(0));
        QCOMPARE(recs[0].ang, 90.0);
        QCOMPARE(recs[0].trn, qint64(3));
        QCOMPARE(recs[0].rpm, 894.0696716308594);
        QCOMPARE(reader.pending_bytes(), 0);
    }

    void line_ends_and_blank_lines()
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialQtReader reader;
        QSignalSpy batches(&reader, &SerialQtReader::batchReady);
        QVERIFY(open_started(reader, pty));
        QVERIFY(pty.write("100 A5 3C F7 FE FF FF 00 C0 0F\r\n\r\n   \n"
                          "200 A5 3C F7 FE FF FF 00 C0 0F\n"
                          "DBG hello\n300 00 00 04 03 00 00 40 1F 00\rX\n"));
        QTRY_COMPARE_WITH_TIMEOUT(records(batches).size(), 2, 2000);
        QTest::qWait(50);
        const auto recs = records(batches);
        QCOMPARE(recs.size(), 2); // a CR alone ends no line: the last line is no sample
        QCOMPARE(recs[0].t_ms_rel, qint64(0));
        QCOMPARE(recs[1].t_ms_rel, qint64(100));
        QCOMPARE(recs[0].ang, recs[1].ang);
        QCOMPARE(recs[0].rpm, -1831.0546875);
        // The samples of one drain travel together.
        QCOMPARE(batches.count(), 1);
    }

    void notifications_in_line_order_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<bool>("read_pending");
        QTest::addColumn<QString>("notified"); // [t_ms_rel ...] per batch, then the others
        const QByteArray tail = " 00 00 04 03 00 00 40 1F 00\r\n";
        const QByteArray reply = "0x52 0x00 0x1A 0x34 0x12 0x7F\n";
        const QByteArray progress = "Self calibration #3 cmd 0xA2 sent\n";
        const QByteArray result = "Self Cal RESULT = CMD 0xA2, Status 0x01, CAL Status 0x05\n";
        QTest::addRow("a register reply between samples")
            << "100" + tail + "110" + tail + reply + "120" + tail << true << "[0 10] reg 4660 [20]";
        QTest::addRow("a reply nobody waits for leaves the samples together")
            << "100" + tail + "110" + tail + reply + "120" + tail << false << "[0 10 20]";
        QTest::addRow("calibration lines between samples")
            << "100" + tail + progress + "110" + tail + "120" + tail + result + "130" + tail
            << false << "[0] progress 3 [10 20] result 5/1 [30]";
        QTest::addRow("a reply first, then samples, then a reply last")
            << reply + "100" + tail + "110" + tail + reply << true << "reg 4660 [0 10] reg 4660";
    }

    // Whatever a drain holds, every notification leaves in the order of the lines it came from:
    // samples of earlier lines never wait behind a register reply or a calibration line.
    void notifications_in_line_order()
    {
        QFETCH(QByteArray, lines);
        QFETCH(bool, read_pending);
        QFETCH(QString, notified);
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialQtReader reader;
        reader.set_read_pending(read_pending);
        QStringList seen;
        connect(&reader, &SerialQtReader::batchReady, this, [&seen](const SampleBatch &b) {
            QStringList times;
            for (const SampleRecord &r : b)
                times << QString::number(r.t_ms_rel);
            seen << '[' + times.join(' ') + ']';
        });
        connect(&reader, &SerialQtReader::regReadValue, this,
                [&seen](int v) { seen << QStringLiteral("reg %1").arg(v); });
        connect(&reader, &SerialQtReader::calibProgress, this,
                [&seen](int n) { seen << QStringLiteral("progress %1").arg(n); });
        connect(&reader, &SerialQtReader::calibResult, this, [&seen](int cal, int dev) {
            seen << QStringLiteral("result %1/%2").arg(cal).arg(dev);
        });
        QVERIFY(open_started(reader, pty));
        QVERIFY(pty.write(lines));
        QTRY_COMPARE_WITH_TIMEOUT(reader.pending_bytes(), 0, 2000);
        QTRY_VERIFY_WITH_TIMEOUT(!seen.isEmpty(), 2000);
        QTest::qWait(50);
        QCOMPARE(seen.join(' '), notified);
    }

    // A stream of samples with register replies and calibration lines among them, while the
    // GUI thread is held up twice as a busy window would be: every line's notification reaches
    // the GUI thread once, in the order of the lines, whatever piled up meanwhile.
    void notifications_keep_line_order_through_a_held_window()
    {
        constexpr int LINES = 3000;
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialQtReader reader;
        reader.set_read_pending(true);
        QStringList seen;
        // Queued, as the window connects them.
        connect(
            &reader, &SerialQtReader::batchReady, this,
            [&seen](const SampleBatch &b) {
                for (const SampleRecord &r : b)
                    seen << QStringLiteral("s%1").arg(r.t_ms_rel);
            },
            Qt::QueuedConnection);
        connect(
            &reader, &SerialQtReader::regReadValue, this,
            [&seen](int v) { seen << QStringLiteral("r%1").arg(v); }, Qt::QueuedConnection);
        connect(
            &reader, &SerialQtReader::calibProgress, this,
            [&seen](int n) { seen << QStringLiteral("p%1").arg(n); }, Qt::QueuedConnection);
        connect(
            &reader, &SerialQtReader::calibResult, this,
            [&seen](int cal, int) { seen << QStringLiteral("c%1").arg(cal); },
            Qt::QueuedConnection);
        QVERIFY(open_started(reader, pty));
        QStringList expected;
        QByteArrayList lines;
        for (int i = 0; i < LINES; ++i) {
            if (i % 50 == 17) {
                // The value's low byte first.
                lines << QString::asprintf("0x52 0x00 0x1A 0x%02X 0x%02X 0x00\n", i & 0xFF, i >> 8)
                             .toLatin1();
                expected << QStringLiteral("r%1").arg(i);
            } else if (i % 50 == 33) {
                const int n = i / 50 % 10 + 1;
                lines << "Self calibration #" + QByteArray::number(n) + " cmd 0xA2 sent\n";
                expected << QStringLiteral("p%1").arg(n);
            } else if (i % 500 == 250) {
                const int cal = i / 500;
                lines << "Self Cal RESULT = CMD 0xA2, Status 0x00, CAL Status 0x" +
                             QByteArray::number(cal, 16) + "\n";
                expected << QStringLiteral("c%1").arg(cal);
            } else {
                lines << QByteArray::number(i) + " 00 00 04 03 00 00 40 1F 00\r\n";
                expected << QStringLiteral("s%1").arg(i);
            }
        }
        // Some 2 lines a millisecond, for about 1.5 s, behind a bridge that cannot wait.
        std::atomic<bool> written{false};
        std::atomic<int> lost{0};
        std::thread device([&] {
            LossyBridge bridge(pty);
            for (int i = 0; i < LINES; ++i) {
                bridge.send(lines[i]);
                if (i % 2)
                    usleep(1000);
            }
            for (int i = 0; i < 2000 && !bridge.empty(); ++i) {
                usleep(1000);
                bridge.pump();
            }
            lost = bridge.lost() + (bridge.empty() ? 0 : 1);
            written = true;
        });
        QTimer hold;
        int holds = 0;
        connect(&hold, &QTimer::timeout, this, [&] {
            if (holds < 2 && !written) {
                ++holds;
                QThread::msleep(300);
            }
        });
        hold.start(400);
        QTRY_VERIFY_WITH_TIMEOUT(written, 30000);
        device.join();
        QCOMPARE(lost.load(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), LINES, 10000);
        QTest::qWait(50);
        QCOMPARE(holds, 2);
        QCOMPARE(seen.size(), LINES);
        for (int i = 0; i < LINES; ++i)
            QVERIFY2(
                seen[i] == expected[i],
                qPrintable(QStringLiteral("line %1: %2, not %3").arg(i).arg(seen[i], expected[i])));
    }

    // Under a steady stream the GUI thread is woken once per hand-over, not once per arrival:
    // the lines of HANDOVER_MS travel together, whatever the pace of their arrivals.
    void steady_stream_wakes_the_window_once_per_hand_over()
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialQtReader reader;
        QVERIFY(open_started(reader, pty));
        int hand_overs = 0;
        QVector<qint64> times;
        connect(&reader, &SerialQtReader::batchReady, this, [&](const SampleBatch &b) {
            ++hand_overs;
            for (const SampleRecord &r : b)
                times << r.t_ms_rel;
        });
        constexpr int LINES = 400;
        std::atomic<bool> streaming{true};
        QElapsedTimer t;
        t.start();
        std::thread writer([&] {
            const QByteArray tail = " 00 00 00 00 00 00 00 00 00\n";
            for (int i = 0; i < LINES; ++i) {
                pty.write(QByteArray::number(i) + tail);
                usleep(1000);
            }
            streaming = false;
        });
        while ((streaming || times.size() < LINES) && t.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const qint64 took_ms = t.elapsed();
        writer.join();
        QCOMPARE(times.size(), LINES);
        for (int i = 0; i < LINES; ++i)
            QCOMPARE(times[i], qint64(i));
        qInfo("%d lines in %lld ms, %d hand-overs", LINES, took_ms, hand_overs);
        // A reader handing over every arrival would wake the window about once per line.
        QVERIFY2(hand_overs <= took_ms / HANDOVER_MS + 2,
                 qPrintable(QStringLiteral("%1 hand-overs in %2 ms").arg(hand_overs).arg(took_ms)));
    }

    void time_base_and_its_reset()
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialQtReader reader;
        QSignalSpy batches(&reader, &SerialQtReader::batchReady);
        QVERIFY(open_started(reader, pty));
        const QByteArray tail = " 00 00 00 00 00 00 00 00 00\n";
        QVERIFY(pty.write("5000" + tail + "5010" + tail + "5020" + tail));
        QTRY_COMPARE_WITH_TIMEOUT(records(batches).size(), 3, 2000);
        reader.reset_timestamp_base();
        QVERIFY(pty.write("7000" + tail + "6990" + tail));
        QTRY_COMPARE_WITH_TIMEOUT(records(batches).size(), 5, 2000);
        QVector<qint64> times;
        for (const SampleRecord &r : records(batches))
            times << r.t_ms_rel;
        QCOMPARE(times, (QVector<qint64>{0, 10, 20, 0, -10}));
    }

    void register_replies_follow_the_pending_query()
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialQtReader reader;
        QSignalSpy values(&reader, &SerialQtReader::regReadValue);
        QSignalSpy progress(&reader, &SerialQtReader::calibProgress);
        QVERIFY(open_started(reader, pty));
        const QByteArray replies = "0x52 0x00 0x1A 0x34 0x12 0x7F\n0X52 0x01 0x1a 0xcd 0xab 0x00\n"
                                   "Self calibration #3 cmd 0xA2 sent\n";

        // Never set: never forwarded.
        QVERIFY(pty.write(replies));
        QVERIFY(progress.wait(2000));
        QCOMPARE(values.count(), 0);

        reader.set_read_pending(false);
        QVERIFY(pty.write(replies));
        QVERIFY(progress.wait(2000));
        QCOMPARE(values.count(), 0);

        // Two replies in one drain while a read is pending: both leave.
        reader.set_read_pending(true);
        QVERIFY(pty.write(replies));
        QVERIFY(progress.wait(2000));
        QCOMPARE(values.count(), 2);
        QCOMPARE(values.at(0).at(0).toInt(), 0x1234);
        QCOMPARE(values.at(1).at(0).toInt(), 0xABCD);
    }

    void calibration_lines()
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialQtReader reader;
        QSignalSpy progress(&reader, &SerialQtReader::calibProgress);
        QSignalSpy result(&reader, &SerialQtReader::calibResult);
        QVERIFY(open_started(reader, pty));
        QVERIFY(pty.write("Self calibration #7 cmd 0xA2 sent\r\n"
                          "Self Cal RESULT = CMD 0xA3, Status 0x00, CAL Status 0x05\r\n"
                          "Self Cal RESULT = CMD 0xA2, Status 0x01, CAL Status 0x05\r\n"));
        QVERIFY(result.wait(2000));
        QCOMPARE(progress.count(), 1);
        QCOMPARE(progress.at(0).at(0).toInt(), 7);
        QCOMPARE(result.count(), 1);
        QCOMPARE(result.at(0).at(0).toInt(), 5);
        QCOMPARE(result.at(0).at(1).toInt(), 1);
    }

    void close_sends_stop_then_reports()
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialQtReader reader(115200);
        QSignalSpy status(&reader, &SerialQtReader::status);
        QVERIFY(reader.open(pty.slave_path()));
        QCOMPARE(status.count(), 1);
        QCOMPARE(status.at(0).at(0).toString(),
                 QStringLiteral("Connected: %1 @ 115200").arg(pty.slave_path()));
        reader.write("S\r\n");
        QByteArray sent;
        QTRY_VERIFY_WITH_TIMEOUT((sent += pty.read_available(10)).size() >= 3, 2000);
        QCOMPARE(sent, QByteArray("S\r\n"));

        reader.close();
        QCOMPARE(status.count(), 2);
        QCOMPARE(status.at(1).at(0).toString(), QStringLiteral("Disconnected"));
        QCOMPARE(pty.read_available(1000), QByteArray("T\r\n"));

        // Closed: close reports nothing more and write sends nothing.
        reader.close();
        reader.write("Z\r\n");
        QCOMPARE(status.count(), 2);
        QCOMPARE(pty.read_available(100), QByteArray());
    }

    void open_failure_reports_the_reason()
    {
        SerialQtReader reader;
        QSignalSpy error(&reader, &SerialQtReader::error);
        QSignalSpy status(&reader, &SerialQtReader::status);
        QVERIFY(!reader.open(QStringLiteral("/dev/tarnel-no-such-port")));
        QCOMPARE(error.count(), 1);
        QVERIFY(error.at(0).at(0).toString().startsWith(QStringLiteral("Open failed: ")));
        QVERIFY(error.at(0).at(0).toString().size() > int(strlen("Open failed: ")));
        QCOMPARE(status.count(), 0);
        QVERIFY(!reader.is_open());
    }

    // A stream that never pauses reaches the window while it lasts, also while the GUI thread is
    // busy now and then (a long redraw). The device writes a line about every millisecond until
    // the window has had 200 samples. How late the samples arrive on this machine is the
    // benchmark's figure (bench_reader), not a check.
    void continuous_stream_is_handed_over_while_it_lasts()
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialQtReader reader;
        QVERIFY(open_started(reader, pty));
        std::atomic<int> received{0};
        std::atomic<bool> streaming{true};
        int received_while_streaming = 0;
        int batches = 0;
        connect(&reader, &SerialQtReader::batchReady, this, [&](const SampleBatch &b) {
            if (streaming)
                received_while_streaming += b.size();
            received += b.size();
            if (++batches % 4 == 0)
                QThread::msleep(25);
        });
        std::thread writer([&] {
            const QByteArray tail = " 00 00 00 00 00 00 00 00 00\n";
            for (int i = 0; i < 20000 && received < 200; ++i) {
                pty.write(QByteArray::number(i) + tail);
                usleep(1000);
            }
            streaming = false;
        });
        QElapsedTimer t;
        t.start();
        while (streaming && t.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        writer.join();
        // A reader that waited for the stream to pause would hand over nothing before its end.
        QVERIFY2(received_while_streaming >= 200,
                 qPrintable(QString::number(received_while_streaming)));
    }

    void first_line_after_opening_data()
    {
        QTest::addColumn<QByteArray>("before_open"); // waits in the system until the port opens
        QTest::addColumn<QByteArray>("unasked");     // arrives before any command
        QTest::addColumn<bool>("command");           // the start command is written
        QTest::addColumn<int>("silent_ms");          // then the device says nothing this long
        QTest::addColumn<QByteArrayList>("after");   // arrivals, a moment apart
        QTest::addColumn<QString>("times");          // t_ms_rel of the records, in order
        const QByteArray tail = " 00 00 04 03 00 00 40 1F 00\r\n";
        const QByteArray lines = "5000" + tail + "5010" + tail;
        // Well past the quiet time after the opening (50 ms at the default baud rate).
        const int later = 4 * serial_quiet_ms(DEFAULT_BAUD);
        QTest::addRow("a quiet device answers the start command")
            << QByteArray() << QByteArray() << true << 0 << QByteArrayList{lines} << "0 10";
        QTest::addRow("bytes from before the opening are old")
            << "7000" + tail + "80" << QByteArray() << true << 0 << QByteArrayList{lines} << "0 10";
        QTest::addRow("a device already streaming, cut inside a timestamp")
            << QByteArray() << "456" + tail << false << 0 << QByteArrayList{lines} << "0 10";
        QTest::addRow("the start command after the tail of a line began")
            << QByteArray() << "23" + tail.left(12) << true << 0
            << QByteArrayList{tail.mid(12) + lines} << "0 10";
        QTest::addRow("a quiet device that starts on its own later")
            << QByteArray() << QByteArray() << false << later << QByteArrayList{lines} << "0 10";
        QTest::addRow("a quiet device started later, its first line in pieces")
            << QByteArray() << QByteArray() << false << later
            << QByteArrayList{"50", "00" + tail.left(9), tail.mid(9) + "5010" + tail} << "0 10";
        QTest::addRow("a device already streaming pauses inside a line")
            << QByteArray() << "23" + tail.left(12) << false << later
            << QByteArrayList{tail.mid(12) + lines} << "0 10";
        // A USB adapter holds what it received until its latency timer runs out (16 ms by
        // default on Windows): a streaming device's first bytes come that late.
        QTest::addRow("a device already streaming, behind an adapter's latency timer")
            << QByteArray() << QByteArray() << false << 16 << QByteArrayList{"23" + tail + lines}
            << "0 10";
    }

    // After opening, bytes up to the first line feed may be the tail of a line the device sent
    // before anyone listened, unless the device was quiet: it answers our own command, or it
    // stayed silent for the quiet time and starts later.
    void first_line_after_opening()
    {
        QFETCH(QByteArray, before_open);
        QFETCH(QByteArray, unasked);
        QFETCH(bool, command);
        QFETCH(int, silent_ms);
        QFETCH(QByteArrayList, after);
        QFETCH(QString, times);
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialQtReader reader;
        QSignalSpy batches(&reader, &SerialQtReader::batchReady);
        QVERIFY(pty.write(before_open));
        QVERIFY(reader.open(pty.slave_path()));
        if (!unasked.isEmpty()) {
            QVERIFY(pty.write(unasked));
            QTRY_VERIFY(reader.bytes_received() >= quint64(unasked.size()));
        }
        if (command)
            reader.write(CMD_START);
        QTest::qWait(silent_ms);
        for (const QByteArray &piece : after) {
            QVERIFY(pty.write(piece));
            QTest::qWait(20);
        }
        const int expected = times.split(' ').size();
        QTRY_VERIFY_WITH_TIMEOUT(records(batches).size() >= expected, 2000);
        QTest::qWait(20);
        QStringList got;
        for (const SampleRecord &r : records(batches))
            got << QString::number(r.t_ms_rel);
        QCOMPARE(got.join(' '), times);
    }

    // The console opens the port while the device streams, again and again: no sample comes
    // from a line whose start was cut off, so the time base is always a real timestamp.
    void opened_mid_stream_takes_no_cut_line()
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        MidStreamDevice device(pty.master());
        for (int opening = 0; opening < 40; ++opening) {
            SerialQtReader reader;
            QSignalSpy batches(&reader, &SerialQtReader::batchReady);
            QVERIFY(reader.open(pty.slave_path()));
            QTRY_VERIFY_WITH_TIMEOUT(records(batches).size() >= 3, 10000);
            const auto recs = records(batches);
            for (const SampleRecord &r : recs) {
                const qint64 expected = (r.trn - recs[0].trn) * MidStreamDevice::STEP_MS;
                QVERIFY2(
                    r.t_ms_rel == expected,
                    qPrintable(QStringLiteral("opening %1: turn %2 at %3 ms, not %4 ms")
                                   .arg(QString::number(opening), QString::number(r.trn),
                                        QString::number(r.t_ms_rel), QString::number(expected))));
            }
            // Closed without a word; the device streams on into the line nobody reads.
            close_unannounced(reader);
            QTest::qWait(opening % 7);
        }
    }

    void opening_a_stream_behind_an_adapter_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<QString>("adapter"); // latency timer in ms, packet size
        QTest::addRow("100 lines/s") << 100 << "16:62";
        // Lines longer than a packet, so that packets begin at every point of a line.
        QTest::addRow("100 lines/s, 32-byte packets") << 100 << "16:32";
        QTest::addRow("1,000 lines/s") << 1000 << "16:62";
    }

    // The port of a device that streams all along, behind an adapter with a 16 ms latency timer,
    // opened again and again at different points of its packets: its first bytes come late and
    // in the middle of a line, yet no sample comes from a cut line and the time base is a real
    // timestamp. The device's clock runs 1000 times fast, so that its timestamps are long and
    // most lines cut inside one still decode; line i carries the timestamp i * 1000000 / rate.
    void opening_a_stream_behind_an_adapter()
    {
        QFETCH(int, rate);
        QFETCH(QString, adapter);
        constexpr int OPENINGS = 40;
        constexpr int RECORDS = 6;
        const qint64 step = 1000000 / rate;
        SimProcess sim;
        QVERIFY(sim.start({"--autostart", "--persist", "--adapter", adapter, "--rate",
                           QString::number(rate), "--time-scale", "1000"}));
        qint64 latest_first_bytes = 0;
        for (int opening = 0; opening < OPENINGS; ++opening) {
            SerialQtReader reader;
            QSignalSpy batches(&reader, &SerialQtReader::batchReady);
            QElapsedTimer since_open;
            std::atomic<qint64> first_bytes{-1};
            // On the port's thread, as the bytes come.
            connect(
                reader.ser, &QSerialPort::readyRead, this,
                [&] {
                    if (first_bytes < 0)
                        first_bytes = since_open.elapsed();
                },
                Qt::DirectConnection);
            since_open.start();
            QVERIFY(reader.open(sim.path()));
            // Waiting on the signal, not polling: the arrival is timed as it happens.
            while (records(batches).size() < RECORDS)
                QVERIFY(batches.wait(10000));
            latest_first_bytes = qMax(latest_first_bytes, first_bytes.load());
            const auto recs = records(batches);
            for (int i = 0; i < recs.size(); ++i)
                QVERIFY2(recs[i].t_ms_rel == i * step,
                         qPrintable(QStringLiteral("opening %1: record %2 at %3 ms, not %4 ms")
                                        .arg(opening)
                                        .arg(i)
                                        .arg(recs[i].t_ms_rel)
                                        .arg(i * step)));
            // Closed without the stop command: the device streams on into the adapter.
            close_unannounced(reader);
            QTest::qWait(1 + opening * 7 % 23);
        }
        qInfo("%d openings at %d lines/s: %d records each in step; first bytes at most %lld ms "
              "after the opening, quiet time %d ms",
              OPENINGS, rate, RECORDS, latest_first_bytes, serial_quiet_ms(DEFAULT_BAUD));
    }

    void quiet_device_behind_an_adapter_keeps_its_first_line_data()
    {
        QTest::addColumn<bool>("reader_starts");
        QTest::addRow("it answers the start command") << true;
        QTest::addRow("another tool starts it later") << false;
    }

    // A device that is quiet when the port opens, behind an adapter: its first line is a sample
    // like the others, whether it answers our start command or starts later on its own.
    void quiet_device_behind_an_adapter_keeps_its_first_line()
    {
        QFETCH(bool, reader_starts);
        constexpr int LINES = 20;
        SimProcess sim;
        QVERIFY(sim.start({"--adapter", "16", "--rate", "100", "--count", QString::number(LINES)}));
        SerialQtReader reader;
        QSignalSpy batches(&reader, &SerialQtReader::batchReady);
        QVERIFY(reader.open(sim.path()));
        if (reader_starts) {
            reader.write(CMD_START);
        } else {
            QTest::qWait(4 * serial_quiet_ms(DEFAULT_BAUD));
            QFile other(sim.path());
            QVERIFY(other.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            QCOMPARE(other.write(CMD_START), qint64(3));
        }
        QTRY_VERIFY_WITH_TIMEOUT(records(batches).size() >= LINES, 10000);
        QTest::qWait(100);
        const auto recs = records(batches);
        QCOMPARE(recs.size(), LINES);
        for (int i = 0; i < recs.size(); ++i)
            QCOMPARE(recs[i].t_ms_rel, qint64(i) * 10);
    }

    // The full line rate behind an adapter, through the reader: every line the simulator counts
    // as sent is received and none is dropped on the way.
    void fast_stream_behind_an_adapter_loses_nothing()
    {
        constexpr qint64 LINES = 35000;
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString counts = dir.filePath(QStringLiteral("counts"));
        SimProcess sim;
        QVERIFY(sim.start({"--adapter", "16", "--rate", "35000", "--count", QString::number(LINES),
                           "--counts-file", counts}));
        SerialQtReader reader;
        qint64 received = 0;
        connect(&reader, &SerialQtReader::batchReady, this,
                [&](const SampleBatch &b) { received += b.size(); });
        QVERIFY(reader.open(sim.path()));
        reader.write(CMD_START);
        QTRY_VERIFY_WITH_TIMEOUT(received >= LINES, 30000);
        QTest::qWait(100);
        reader.close();
        sim.stop();
        const QMap<QString, qint64> c = sim_counts(counts);
        qInfo("35,000 lines/s behind a 16 ms adapter: sent %lld, received %lld, dropped %lld",
              c.value("sent", -1), received, c.value("dropped", -1));
        QCOMPARE(c.value("sent", -1), LINES);
        QCOMPARE(received, LINES);
        QCOMPARE(c.value("dropped", -1), qint64(0));
    }

    void read_gap_data()
    {
        QTest::addColumn<qint64>("bytes");    // each read's
        QTest::addColumn<qint64>("every_us"); // reads this far apart
        QTest::addColumn<int>("reads");
        QTest::addColumn<int>("gap_ms"); // after the last read
        // 35,000 lines/s of about 33 bytes, read every millisecond: 1 KiB comes in under 2 ms.
        QTest::addRow("the full line rate") << qint64(1160) << qint64(1000) << 40 << 1;
        // 7,300 lines/s, 240 bytes a millisecond: 1 KiB in 4.3 ms, once 20 ms are measured.
        QTest::addRow("the default baud rate, read every ms")
            << qint64(240) << qint64(1000) << 40 << 4;
        QTest::addRow("the default baud rate, before 20 ms are measured")
            << qint64(240) << qint64(1000) << 10 << 1;
        // 100 lines/s: the longest gap.
        QTest::addRow("a slow stream") << qint64(33) << qint64(10000) << 10 << READ_GAP_MAX_MS;
        // A read that finds the terminal nearly full: the stream may be faster than it looked.
        QTest::addRow("a read that met a throttled terminal")
            << qint64(READ_FULL_BYTES) << qint64(8000) << 10 << 1;
    }

    // The gap the reading thread leaves after a read: the time 1 KiB takes at the rate of the last
    // 20 ms, between 1 ms and READ_GAP_MAX_MS, and 1 ms again after the stream paused.
    void read_gap()
    {
        QFETCH(qint64, bytes);
        QFETCH(qint64, every_us);
        QFETCH(int, reads);
        QFETCH(int, gap_ms);
        ReadGap gap;
        int last = 0;
        for (int i = 0; i < reads; ++i)
            last = gap.after_read(bytes, i == 0 ? 0 : every_us);
        QCOMPARE(last, gap_ms);
        // What waits in the system over a gap stays within what the budget allows, whole
        // milliseconds rounded down.
        if (gap_ms > 1 && gap_ms < READ_GAP_MAX_MS)
            QVERIFY(bytes * gap_ms * 1000 / every_us <= READ_GAP_BYTES);
        // After a pause of the stream, the next read starts again from 1 ms.
        QCOMPARE(gap.after_read(bytes, qint64(READ_GAP_MAX_MS) * 1000 * 3), 1);
    }

    void input_queue_holds_the_longest_stall_data()
    {
        QTest::addColumn<int>("baud");
        QTest::addColumn<int>("bytes");
        // A second of the line, ten bits a byte, in whole 4 KiB.
        QTest::addRow("the fastest line") << 12000000 << 1200128;
        QTest::addRow("the default") << DEFAULT_BAUD << 253952;
        QTest::addRow("a slow line keeps the common size") << 1200 << 4096;
    }

    void input_queue_holds_the_longest_stall()
    {
        QFETCH(int, baud);
        QFETCH(int, bytes);
        QCOMPARE(input_queue_bytes(baud), bytes);
        QVERIFY(qint64(bytes) * 10 * 1000 >= qint64(baud) * READ_STALL_MAX_MS);
    }

    void port_error_text_data()
    {
        QTest::addColumn<QString>("port_text");
        QTest::addColumn<QString>("shown");
        QTest::addRow("no text") << QString() << "the device is no longer connected";
        QTest::addRow("Qt's own filler") << "Unknown error"
                                         << "the device is no longer connected";
        QTest::addRow("Qt's other filler") << "No error"
                                           << "the device is no longer connected";
        QTest::addRow("a text that says something") << "Input/output error"
                                                    << "Input/output error";
        QTest::addRow("the adapter's own words") << "The device does not recognize the command."
                                                 << "The device does not recognize the command.";
    }

    void port_error_text()
    {
        QFETCH(QString, port_text);
        QFETCH(QString, shown);
        QCOMPARE(::port_error_text(port_text, QString::fromLatin1(DEVICE_GONE_TEXT)), shown);
    }

    // The device side of the line goes away, as an adapter pulled out: the reader says so in
    // plain words, once.
    // The port is read straight from its descriptor. Qt's own read handler still reads where
    // the reader asks the port itself (the quiet time after opening, the drain before a close),
    // and the descriptor's notifier may then fire for bytes already taken: neither ends the
    // direct read, nor is the empty read told as a failure.
    void direct_read_survives_reads_through_the_port()
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialQtReader reader;
        QSignalSpy batches(&reader, &SerialQtReader::batchReady);
        QSignalSpy errors(&reader, &SerialQtReader::error);
        QVERIFY(open_started(reader, pty));
        const QByteArray tail = " 00 00 04 03 00 00 40 1F 00\r\n";
        QVERIFY(pty.write("100" + tail));
        QTRY_COMPARE_WITH_TIMEOUT(records(batches).size(), 1, 2000);
        QVERIFY(reader.direct_reads() > 0);
        // The reading thread held while a line arrives, then the port's own handler reads it.
        std::atomic<bool> held{false};
        std::atomic<bool> release{false};
        QMetaObject::invokeMethod(reader.ser, [&held, &release] {
            held = true;
            while (!release)
                QThread::msleep(1);
        });
        QTRY_VERIFY(held);
        QVERIFY(pty.write("110" + tail));
        QThread::msleep(20);
        QMetaObject::invokeMethod(reader.ser, [&reader] { reader.ser->waitForReadyRead(0); });
        release = true;
        QTRY_COMPARE_WITH_TIMEOUT(records(batches).size(), 2, 2000);
        // The descriptor's notifier fires with nothing there, as it does when its bytes were
        // taken in the same pass of the event loop.
        QTest::qWait(2 * READ_GAP_MAX_MS);
        QMetaObject::invokeMethod(
            reader.ser,
            [&reader] {
                const auto notifiers = reader.ser->parent()->findChildren<QSocketNotifier *>(
                    QString(), Qt::FindDirectChildrenOnly);
                for (QSocketNotifier *n : notifiers) {
                    QEvent fired(QEvent::SockAct);
                    QCoreApplication::sendEvent(n, &fired);
                }
            },
            Qt::BlockingQueuedConnection);
        // Then a stream in many arrivals, read straight from the descriptor again.
        const quint64 direct_before = reader.direct_reads();
        for (int i = 0; i < 40; ++i) {
            QVERIFY(pty.write(QByteArray::number(120 + 10 * i) + tail));
            QThread::msleep(2);
        }
        QTRY_COMPARE_WITH_TIMEOUT(records(batches).size(), 42, 5000);
        QTest::qWait(50);
        QCOMPARE(errors.count(), 0);
        const auto recs = records(batches);
        for (int i = 0; i < recs.size(); ++i)
            QCOMPARE(recs[i].t_ms_rel, qint64(10 * i));
        QVERIFY(reader.direct_reads() > direct_before);
        QVERIFY(reader.is_open());
    }

    void lost_device_is_named()
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialQtReader reader;
        QSignalSpy errors(&reader, &SerialQtReader::error);
        QVERIFY(open_started(reader, pty));
        pty.hang_up();
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 5000);
        QCOMPARE(errors.at(0).at(0).toString(),
                 QStringLiteral("Read error: the device is no longer connected"));
        QTest::qWait(100);
        QCOMPARE(errors.count(), 1);
        QVERIFY(reader.lost());
    }

    // Lines read from the port but not yet handed over when the device goes away reach the GUI
    // thread before the loss is told: the console lets go of the reader on that news.
    void lines_before_a_loss_come_before_it()
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialQtReader reader;
        QVERIFY(open_started(reader, pty));
        qint64 received = 0;
        qint64 received_at_error = -1;
        connect(&reader, &SerialQtReader::batchReady, this,
                [&](const SampleBatch &b) { received += b.size(); });
        connect(&reader, &SerialQtReader::error, this,
                [&](const QString &) { received_at_error = received; });
        // A line handed over just now, so that the next ones wait for the next hand-over.
        QVERIFY(pty.write("999 00 00 00 00 00 00 00 00 00\r\n"));
        QTRY_COMPARE(received, qint64(1));
        // 3.3 kB: one read of the line discipline's 4 KiB takes it all.
        QByteArray lines;
        for (int i = 0; i < 100; ++i)
            lines += QByteArray::number(1000 + i) + " 00 00 00 00 00 00 00 00 00\r\n";
        const quint64 before = reader.bytes_received();
        QVERIFY(pty.write(lines));
        // Read and cut, not yet handed over, when the line hangs up.
        QElapsedTimer waited;
        waited.start();
        while (reader.bytes_received() < before + quint64(lines.size()) && waited.elapsed() < 5000)
            QThread::yieldCurrentThread();
        pty.hang_up();
        QTRY_VERIFY_WITH_TIMEOUT(received_at_error >= 0, 5000);
        QCOMPARE(received_at_error, qint64(101));
    }

    void over_long_tail_is_dropped()
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialQtReader reader;
        QSignalSpy batches(&reader, &SerialQtReader::batchReady);
        QVERIFY(open_started(reader, pty));
        // 200 kB of one line, then its end, then a sample line.
        // From the device's own thread: the reader reads while it writes.
        const QByteArray junk(4096, 'A');
        std::atomic<bool> written{false};
        bool all_written = true;
        std::thread device([&] {
            for (int i = 0; i < 50; ++i) {
                all_written = pty.write(junk) && all_written;
                usleep(1000);
            }
            written = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(written, 20000);
        device.join();
        QVERIFY(all_written);
        QTRY_VERIFY_WITH_TIMEOUT(reader.pending_bytes() <= MAX_PENDING_LINE_BYTES + 8192, 2000);
        QVERIFY(pty.write("AAAA 00 00 00 00 00 00 00 00 00\n42 00 00 04 03 00 00 40 1F 00\n"));
        QVERIFY(batches.wait(2000));
        QTest::qWait(50);
        const auto recs = records(batches);
        QCOMPARE(recs.size(), 1);
        QCOMPARE(recs[0].trn, qint64(3));
        QCOMPARE(reader.pending_bytes(), 0);
    }

    // The link health counts: every sample line, and every line of no known kind; register
    // replies (asked for or not), calibration lines and blank lines are not rejected.
    void lines_counted_by_kind()
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialQtReader reader;
        QSignalSpy batches(&reader, &SerialQtReader::batchReady);
        QVERIFY(reader.open(pty.slave_path()));
        QCOMPARE(reader.sample_lines(), quint64(0));
        QCOMPARE(reader.rejected_lines(), quint64(0));
        // Starts with a line end, so whatever came before the open stays out of the counts.
        QVERIFY(pty.write("\n"
                          "DBG boot\n"
                          "100 A5 3C F7 FE FF FF 00 C0 0F\r\n"
                          "0x52 0x00 0x1A 0x34 0x12 0x7F\n"
                          "Self calibration #3 cmd 0xA2 sent\n"
                          "\r\n   \n"
                          "100 A5 3C\n"
                          "Self Cal RESULT = CMD 0xA2, Status 0x00, CAL Status 0x05\n"
                          "200 A5 3C F7 FE FF FF 00 C0 0F\n"
                          "\x01\xfe\n"
                          "300 A5 3C F7 FE FF FF 00 C0 0F\n"));
        QTRY_COMPARE_WITH_TIMEOUT(records(batches).size(), 3, 2000);
        QCOMPARE(reader.sample_lines(), quint64(3));
        QCOMPARE(reader.rejected_lines(), quint64(3));
    }
};

QTEST_GUILESS_MAIN(TestSerialReader)
#include "tst_serial_reader.moc"
