// The reader against a real pseudo-terminal: line cutting across arrivals,
// the time base, register replies, calibration lines, close and open.

#include "device/serial_qt_reader.h"
#include "pty_pair.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

class TestSerialReader : public QObject
{
    Q_OBJECT

private:
    // One steady stream of 600 sample lines about 2.5 ms apart through a pseudo-terminal
    // (closer than the quiet time, yet far enough apart that the wait passes its cap between
    // two arrivals):
    // checks that it is drained while it lasts and sets *p99 to the 99th percentile of the
    // delay from a line's write to its batch, in ms.
    void stream_once(double *p99)
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialQtReader reader;
        QVERIFY(reader.open(pty.slave_path()));
        const int lines = 600;
        // Nanoseconds on one clock: when line i was handed to the line, when its record left.
        std::vector<qint64> written(lines, -1);
        std::vector<qint64> batched(lines, -1);
        QElapsedTimer clock;
        clock.start();
        std::atomic<bool> streaming{true};
        int batches_while_streaming = 0;
        int total = 0;
        connect(&reader, &SerialQtReader::batchReady, this, [&](const SampleBatch &b) {
            const qint64 now = clock.nsecsElapsed();
            for (const SampleRecord &r : b) {
                if (r.t_ms_rel >= 0 && r.t_ms_rel < lines)
                    batched[size_t(r.t_ms_rel)] = now;
            }
            total += b.size();
            if (streaming)
                ++batches_while_streaming;
        });
        // Now and then the GUI thread is busy for a moment (a long redraw) in the middle of a
        // burst: when it comes back, bytes and the drain are both due.
        int arrivals = 0;
        connect(reader.ser, &QSerialPort::readyRead, this, [&] {
            if (++arrivals % 40 == 0)
                QThread::msleep(25);
        });
        std::thread writer([&] {
            for (int i = 0; i < lines; ++i) {
                const QByteArray line = QByteArray::number(i) + " 00 00 00 00 00 00 00 00 00\n";
                written[size_t(i)] = clock.nsecsElapsed();
                pty.write(line);
                usleep(2500);
            }
            streaming = false;
        });
        QElapsedTimer t;
        t.start();
        while (streaming && t.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        writer.join();
        QTRY_COMPARE_WITH_TIMEOUT(total, lines, 5000);
        // Without a cap on the postponement, nothing at all would arrive before the end.
        QVERIFY2(batches_while_streaming > lines / 4,
                 qPrintable(QString::number(batches_while_streaming)));

        std::vector<double> delay_ms;
        for (int i = 0; i < lines; ++i)
            delay_ms.push_back(double(batched[size_t(i)] - written[size_t(i)]) / 1e6);
        std::sort(delay_ms.begin(), delay_ms.end());
        const auto pct = [&](double p) { return delay_ms[size_t(p * double(lines - 1))]; };
        qInfo("write to batch under a steady stream (%d lines in %.2f s): p50 %.1f ms, "
              "p99 %.1f ms, max %.1f ms",
              lines, double(t.elapsed()) / 1000.0, pct(0.5), pct(0.99), delay_ms.back());
        *p99 = pct(0.99);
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
        QVERIFY(reader.open(pty.slave_path()));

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
        QVERIFY(reader.open(pty.slave_path()));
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
        // One record per batch, in the order of the lines.
        QCOMPARE(batches.count(), 2);
    }

    void time_base_and_its_reset()
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialQtReader reader;
        QSignalSpy batches(&reader, &SerialQtReader::batchReady);
        QVERIFY(reader.open(pty.slave_path()));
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
        QVERIFY(reader.open(pty.slave_path()));
        const QByteArray replies = "0x52 0x00 0x1A 0x34 0x12 0x7F\n0X52 0x01 0x1a 0xcd 0xab 0x00\n"
                                   "Self calibration #3 cmd 0xA2 sent\n";

        // No query at all: never forwarded.
        QVERIFY(pty.write(replies));
        QVERIFY(progress.wait(2000));
        QCOMPARE(values.count(), 0);

        bool pending = false;
        reader.set_pending_read_query([&pending] { return pending; });
        QVERIFY(pty.write(replies));
        QVERIFY(progress.wait(2000));
        QCOMPARE(values.count(), 0);

        // Two replies in one drain while a read is pending: both leave.
        pending = true;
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
        QVERIFY(reader.open(pty.slave_path()));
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
        QVERIFY(!reader.ser->isOpen());
    }

    // Arrivals closer together than the quiet time must not hold the drain back for ever,
    // nor for long: each line reaches its batch soon after it was written. A stream lasts
    // about a second; a busy machine can stall this process for a good part of one, so the
    // delay bound has to hold in one of three streams.
    void continuous_stream_is_drained_while_it_lasts()
    {
        constexpr int attempts = 3;
        constexpr double p99_bound_ms = 100.0;
        double best_p99 = -1;
        for (int a = 0; a < attempts && !(best_p99 >= 0 && best_p99 < p99_bound_ms); ++a) {
            double p99 = -1;
            stream_once(&p99);
            if (QTest::currentTestFailed())
                return;
            best_p99 = best_p99 < 0 ? p99 : std::min(best_p99, p99);
        }
        // A cap of COALESCE_MAX_MS holds lines back about that long; the bound leaves room for
        // a busy machine.
        QVERIFY2(best_p99 < p99_bound_ms, qPrintable(QString::number(best_p99)));
    }

    void over_long_tail_is_dropped()
    {
        PtyPair pty;
        QVERIFY(pty.ok());
        SerialQtReader reader;
        QSignalSpy batches(&reader, &SerialQtReader::batchReady);
        QVERIFY(reader.open(pty.slave_path()));
        // 200 kB of one line, then its end, then a sample line.
        const QByteArray junk(4096, 'A');
        for (int i = 0; i < 50; ++i) {
            QVERIFY(pty.write(junk));
            QTest::qWait(1);
        }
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
