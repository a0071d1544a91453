// The pure side of recording and replay: the device's sample line encoded from its fields and
// decoded back, the capture's CSV rows, its arguments, and the reading of rows for replay.

#include "capture/capture_format.h"

#include <QtTest>

#include <random>

// Checks the conversions between a sample's four counts, the device's text line, a capture's CSV
// row and the capture's arguments, without a port or a window. The table tests come in pairs: a
// slot ending in _data fills rows, and the slot it is named after runs once for each of them.
// Structs are turned into one string before they are compared, so a row can hold either the
// expected fields or the expected error. The two round-trip tests draw their counts from
// generators with fixed seeds, so a failure repeats on the next run. QtTest can carry the types
// declared here as table columns only once they are metatypes.
Q_DECLARE_METATYPE(SampleFields)
Q_DECLARE_METATYPE(CaptureArgs::Outcome)

namespace
{

// The arguments follow the order of the sample line and of describe(). All four are the same
// integer type, so the compiler does not notice two that are swapped.
SampleFields fields(qint64 t_ms, qint64 angle_raw, qint64 turns, qint64 speed_raw)
{
    SampleFields f;
    f.t_ms = t_ms;
    f.angle_raw = angle_raw;
    f.turns = turns;
    f.speed_raw = speed_raw;
    return f;
}

// The replay tables compare against this text literally, so a change to the wording or the order
// of the fields has to be made in their expected strings too.
QString describe(const SampleFields &f)
{
    return QStringLiteral("t_ms %1 angle_raw %2 turns %3 speed_raw %4")
        .arg(QString::number(f.t_ms), QString::number(f.angle_raw), QString::number(f.turns),
             QString::number(f.speed_raw));
}

// Exact comparison of the counts. The scaled degrees and RPM are not part of SampleFields, so
// there is no rounding to allow for here.
bool same(const SampleFields &a, const SampleFields &b)
{
    return a.t_ms == b.t_ms && a.angle_raw == b.angle_raw && a.turns == b.turns &&
           a.speed_raw == b.speed_raw;
}

// append_sample_line adds to the string it is given, so an empty one is handed in to get a single
// line, including its CR LF.
std::string encode(const SampleFields &f)
{
    std::string line;
    append_sample_line(line, f);
    return line;
}

std::optional<SampleFields> decode(const std::string &line)
{
    // Cut as the reader cuts: without the line feed, stripped.
    const QByteArray stripped = strip_line(QByteArray::fromStdString(line));
    // The decoder takes a pointer and a length into stripped, which therefore has to stay alive
    // until the call returns.
    return decode_sample_fields(stripped.constData(), stripped.size());
}

// The column positions of a file written by the capture itself, read from the real header constant
// so that the tests follow it if its columns move.
ReplayColumns capture_columns()
{
    std::string error;
    const auto cols = parse_replay_header(CAPTURE_CSV_HEADER, &error);
    // The assertion vanishes in builds without assertions. The dereference below relies on the
    // capture's own header being accepted, which replay_header checks by itself.
    Q_ASSERT(cols);
    return *cols;
}

} // namespace

class TestCaptureFormat : public QObject
{
    Q_OBJECT

private slots:
    void sample_line_encoding_data()
    {
        QTest::addColumn<SampleFields>("f");
        QTest::addColumn<QByteArray>("line");
        // Each count is three bytes, lowest first. 474277 is 0x73CA5 and goes out as A5 3C 07; -2
        // in 24 bits is 0xFFFFFE, so FE FF FF; -16384 in 20 bits is 0xFC000, so 00 C0 0F with the
        // top four bits left zero.
        QTest::addRow("worked example") << fields(123456, 474277, -2, -16384)
                                        << QByteArray("123456 A5 3C 07 FE FF FF 00 C0 0F\r\n");
        // The angle has 20 bits for a full turn, so 262144 of 1048576 counts are 90 degrees. 8000
        // is 0x1F40 and shows the byte order as 40 1F 00.
        QTest::addRow("quarter turn")
            << fields(130, 262144, 3, 8000) << QByteArray("130 00 00 04 03 00 00 40 1F 00\r\n");
        QTest::addRow("highest counts") << fields(0, 0xFFFFF, 8388607, 524287)
                                        << QByteArray("0 FF FF 0F FF FF 7F FF FF 07\r\n");
        // The lowest counts set just the sign bit: 0x800000 for turns ends in 80, while 0x80000
        // for the 20-bit speed ends in 08. The timestamp is plain decimal and may be negative.
        QTest::addRow("lowest counts")
            << fields(-5, 0, -8388608, -524288) << QByteArray("-5 00 00 00 00 00 80 00 00 08\r\n");
    }

    void sample_line_encoding()
    {
        QFETCH(SampleFields, f);
        QFETCH(QByteArray, line);
        QCOMPARE(QByteArray::fromStdString(encode(f)), line);
        // Decoding what was just encoded catches a sign or mask error that the byte comparison
        // alone would leave to the decoder.
        const auto back = decode(encode(f));
        QVERIFY(back);
        QVERIFY2(same(*back, f), qPrintable(describe(*back)));
    }

    // Every count in range comes back from the device's bytes unchanged, and the scaled
    // values are the console's.
    void sample_line_round_trip()
    {
        // The seed is fixed, so each run on the same library draws the same 20000 samples. The
        // ranges are the full widths: 20 bits unsigned for the angle, 24 bits signed for turns and
        // 20 bits signed for speed. Timestamps go past 32 bits and below zero.
        std::mt19937_64 rng(12);
        std::uniform_int_distribution<qint64> t(-1000000000, 100000000000LL);
        std::uniform_int_distribution<qint64> angle(0, 0xFFFFF);
        std::uniform_int_distribution<qint64> turns(-8388608, 8388607);
        std::uniform_int_distribution<qint64> speed(-524288, 524287);
        for (int i = 0; i < 20000; ++i) {
            const SampleFields f = fields(t(rng), angle(rng), turns(rng), speed(rng));
            const std::string line = encode(f);
            const auto back = decode(line);
            QVERIFY2(back && same(*back, f), qPrintable(describe(f)));
            // The same line goes through the second decoder, which yields degrees and RPM. Both
            // decoders must agree on the counts, since the expected values are computed from the
            // fields and the shared step constants.
            const auto values = decode_sample_line(strip_line(QByteArray::fromStdString(line)));
            QVERIFY(values);
            QCOMPARE(values->ang, double(f.angle_raw) * ANGLE_STEP_DEG);
            QCOMPARE(values->rpm, double(f.speed_raw) * RPM_STEP);
            QCOMPARE(values->trn, f.turns);
        }
    }

    // Decoding to fields keeps what the device sent, also where a byte token spills.
    void sample_fields_keep_raw_counts_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<SampleFields>("f");
        // Tokens may carry 0x. The third angle byte is F7 here, yet the angle equals that of 07:
        // just the low four bits of that byte count, as the angle has 20 bits.
        QTest::addRow("masked high digits")
            << QByteArray("123456 0xA5 0x3C 0xF7 0xFE 0xFF 0xFF 0x00 0xC0 0x0F")
            << fields(123456, 474277, -2, -16384);
        // 1FF is more than a byte holds. It is not cut to FF: the excess bit lands in the next
        // byte's place, giving 511.
        QTest::addRow("spilling byte")
            << QByteArray("9 1FF 00 00 00 00 00 00 00 00") << fields(9, 511, 0, 0);
        // A minus sign is accepted in a byte token and carries through the whole angle, so the raw
        // field can be -1, outside the range that a replay row accepts. The plus before the
        // timestamp is accepted too.
        QTest::addRow("negative byte")
            << QByteArray("+7 -1 00 00 00 00 00 00 00 00") << fields(7, -1, 0, 0);
    }

    void sample_fields_keep_raw_counts()
    {
        QFETCH(QByteArray, line);
        QFETCH(SampleFields, f);
        // The table's lines have no line ending, so they go to the decoder directly instead of
        // through decode(), which strips first.
        const auto got = decode_sample_fields(line.constData(), line.size());
        QVERIFY(got);
        QVERIFY2(same(*got, f), qPrintable(describe(*got)));
    }

    void capture_row_data()
    {
        QTest::addColumn<SampleFields>("f");
        QTest::addColumn<qint64>("first_t_ms");
        QTest::addColumn<QByteArray>("row");
        // The second column is the time since the first sample in seconds: 123456 - 123000 = 456
        // ms, written 0.456. The degrees are 474277 * 360 / 1048576, with enough digits to find
        // the count again.
        QTest::addRow("worked example")
            << fields(123456, 474277, -2, -16384) << qint64(123000)
            << QByteArray("123456,0.456,474277,162.83008575439453,-2,-16384,-1831.0546875\n");
        // The first sample is its own reference, so its relative time is 0.000. The seconds keep
        // three decimals, while a whole number of degrees is written as 90 without any.
        QTest::addRow("first sample")
            << fields(130, 262144, 3, 8000) << qint64(130)
            << QByteArray("130,0.000,262144,90,3,8000,894.0696716308594\n");
        // A timestamp below the first one gives a negative relative time, 995 - 1000 = -5 ms,
        // instead of being clamped to zero or wrapping round.
        QTest::addRow("timestamp gone back")
            << fields(995, 0, 0, 0) << qint64(1000) << QByteArray("995,-0.005,0,0,0,0,0\n");
        QTest::addRow("highest counts")
            << fields(61000, 0xFFFFF, 8388607, 524287) << qint64(0)
            << QByteArray(
                   "61000,61.000,1048575,359.9996566772461,8388607,524287,58593.638241291046\n");
        // Both times are negative and the difference is still right: -5 - (-2005) = 2000 ms. An
        // angle of 1 shows the size of one step in degrees without an exponent.
        QTest::addRow("lowest counts, negative time")
            << fields(-5, 1, -8388608, -524288) << qint64(-2005)
            << QByteArray("-5,2.000,1,0.00034332275390625,-8388608,-524288,-58593.75\n");
    }

    void capture_row()
    {
        QFETCH(SampleFields, f);
        QFETCH(qint64, first_t_ms);
        QFETCH(QByteArray, row);
        QByteArray out;
        // The row is appended to the buffer, with its line feed, so out has to start empty for the
        // exact comparison.
        append_capture_row(out, f, first_t_ms);
        QCOMPARE(out, row);
    }

    // A capture's rows read back as the fields they were written from, by the raw columns
    // and, in a file without them, by the degrees and RPM alone.
    void capture_rows_read_back()
    {
        const ReplayColumns all = capture_columns();
        std::string error;
        // This header has no angle_raw and no speed_raw, which makes the reader recover both
        // counts by dividing the scaled values by their steps and rounding.
        const auto scaled = parse_replay_header("t_ms,t_s,angle_deg,turns,rpm", &error);
        QVERIFY2(scaled, error.c_str());

        std::mt19937_64 rng(5);
        std::uniform_int_distribution<qint64> angle(0, 0xFFFFF);
        std::uniform_int_distribution<qint64> turns(-8388608, 8388607);
        std::uniform_int_distribution<qint64> speed(-524288, 524287);
        for (int i = 0; i < 5000; ++i) {
            const SampleFields f = fields(1000 + i, angle(rng), turns(rng), speed(rng));
            QByteArray row;
            append_capture_row(row, f, 1000);
            SampleFields back;
            // The full row has both forms of angle and speed. The raw ones are taken, so this half
            // does not depend on how the decimals were written.
            QVERIFY2(parse_replay_row(row.toStdString(), all, back, &error), error.c_str());
            QVERIFY2(same(back, f), row.constData());

            // Splitting gives t_ms, t_s, angle_raw, angle_deg, turns, speed_raw, rpm. Leaving out
            // cells 2 and 5 drops the two raw counts and gives the columns of the shorter header,
            // in its order. The trim takes off the line feed that would otherwise stay in the last
            // cell.
            const QList<QByteArray> cells = row.trimmed().split(',');
            const QByteArray reduced =
                cells[0] + ',' + cells[1] + ',' + cells[3] + ',' + cells[4] + ',' + cells[6];
            QVERIFY2(parse_replay_row(reduced.toStdString(), *scaled, back, &error), error.c_str());
            QVERIFY2(same(back, f), reduced.constData());
        }
    }

    void capture_args_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<CaptureArgs::Outcome>("outcome");
        QTest::addColumn<QString>("expect"); // Run: the options as text; Bad: the error

        const auto run = CaptureArgs::Run;
        const auto bad = CaptureArgs::Bad;
        // The expected text lists port, baud, seconds, samples, start or no-start, and output. A
        // dash stands for a limit that was not given, and as output for standard output, so this
        // row also fixes the defaults.
        QTest::addRow("port alone")
            << QStringList{"/dev/ttyUSB0"} << run << "/dev/ttyUSB0 2500000 - - start -";
        QTest::addRow("everything") << QStringList{"COM3", "--baud",     "115200", "--seconds",
                                                   "2.5",  "--no-start", "-o",     "out.csv"}
                                    << run << "COM3 115200 2.5 - no-start out.csv";
        // The form with an equals sign is accepted, options may come before the port, and 1200 is
        // the lowest baud that passes.
        QTest::addRow("inline values, samples")
            << QStringList{"--samples=100", "--baud=1200", "p"} << run << "p 1200 - 100 start -";
        QTest::addRow("-o -") << QStringList{"p", "--output", "-"} << run
                              << "p 2500000 - - start -";
        // The arguments are judged from left to right: an error met before the help option wins,
        // so the mistake is not hidden behind the help text.
        QTest::addRow("unknown option before --help")
            << QStringList{"--bogus", "-h"} << bad << "unknown option --bogus";
        QTest::addRow("help") << QStringList{"p", "--help"} << CaptureArgs::Help << "";
        QTest::addRow("no port") << QStringList{"--seconds", "3"} << bad << "no port given";
        QTest::addRow("nothing") << QStringList{} << bad << "no port given";
        QTest::addRow("two ports") << QStringList{"a", "b"} << bad << "one port only: a and b";
        QTest::addRow("unknown option")
            << QStringList{"p", "--rate", "5"} << bad << "unknown option --rate";
        QTest::addRow("baud not a number") << QStringList{"p", "--baud", "fast"} << bad
                                           << "--baud: 'fast' is not a decimal integer";
        QTest::addRow("baud too low") << QStringList{"p", "--baud", "300"} << bad
                                      << "--baud: 300 is outside 1200 to 12000000";
        QTest::addRow("baud missing")
            << QStringList{"p", "--baud"} << bad << "--baud needs a value";
        // Zero is excluded because the limit has to be a time that can elapse. The message says
        // so, as the range alone would suggest that 0 is allowed.
        QTest::addRow("seconds zero") << QStringList{"p", "--seconds", "0"} << bad
                                      << "--seconds: 0 is outside 0 (excluded) to 2000000";
        QTest::addRow("seconds not a number")
            << QStringList{"p", "--seconds", "1m"} << bad << "--seconds: '1m' is not a number";
        QTest::addRow("samples negative") << QStringList{"p", "--samples", "-3"} << bad
                                          << "--samples: -3 is not a positive count";
        QTest::addRow("samples not an integer")
            << QStringList{"p", "--samples", "1e3"} << bad << "--samples: '1e3' is not an integer";
        QTest::addRow("both limits") << QStringList{"p", "--seconds", "1", "--samples", "5"} << bad
                                     << "--seconds and --samples exclude each other";
        QTest::addRow("output missing")
            << QStringList{"p", "-o"} << bad << "-o needs a file name (or - for standard output)";
    }

    void capture_args()
    {
        QFETCH(QStringList, args);
        QFETCH(CaptureArgs::Outcome, outcome);
        QFETCH(QString, expect);
        const CaptureArgs got = parse_capture_args(args);
        QCOMPARE(got.outcome, outcome);
        // Help carries neither an error nor options to compare, so for it the outcome alone is
        // checked and the expected text stays unused.
        if (outcome == CaptureArgs::Bad) {
            QCOMPARE(got.error, expect);
        } else if (outcome == CaptureArgs::Run) {
            const CaptureOptions &o = got.options;
            const QString text =
                QStringList{o.port,
                            QString::number(o.baud),
                            o.seconds ? QString::number(*o.seconds) : QStringLiteral("-"),
                            o.samples ? QString::number(*o.samples) : QStringLiteral("-"),
                            o.send_start ? QStringLiteral("start") : QStringLiteral("no-start"),
                            o.output}
                    .join(QLatin1Char(' '));
            QCOMPARE(text, expect);
        }
    }

    void replay_header_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QString>("result"); // the column indexes, or the error

        // The number before the colon is the count of columns. Then come the positions of t_ms,
        // angle_raw, angle_deg, turns, speed_raw and rpm. Position 1 is missing because replay
        // does not use t_s.
        QTest::addRow("a capture") << QByteArray(CAPTURE_CSV_HEADER) << "7: 0 2 3 4 5 6";
        // The three bytes of the mark sit before the first name and would make it unknown if they
        // were kept. A column that is absent is reported as -1.
        QTest::addRow("byte order mark, CR LF")
            << QByteArray("\xEF\xBB\xBFt_ms,angle_raw,turns,speed_raw\r\n") << "4: 0 1 -1 2 3 -1";
        QTest::addRow("any order, spaces")
            << QByteArray(" rpm , turns,angle_deg ,t_ms") << "4: 3 -1 2 1 -1 0";
        QTest::addRow("no timestamp") << QByteArray("angle_raw,turns,speed_raw")
                                      << "header: no column t_ms in 'angle_raw,turns,speed_raw'";
        // Angle and speed can each come from either of two columns, so the message offers both
        // names. All that is missing is listed at once, not just the first.
        QTest::addRow("no angle, no speed")
            << QByteArray("t_ms,turns")
            << "header: no column angle_raw or angle_deg, speed_raw or rpm in 't_ms,turns'";
        QTest::addRow("twice") << QByteArray("t_ms,turns,angle_raw,speed_raw,turns")
                               << "header: column turns appears twice";
        QTest::addRow("a data row") << QByteArray("1000,0.000,5,0.1,0,0,0")
                                    << "header: no column t_ms, angle_raw or angle_deg, turns, "
                                       "speed_raw or rpm in '1000,0.000,5,0.1,0,0,0'";
    }

    void replay_header()
    {
        QFETCH(QByteArray, header);
        QFETCH(QString, result);
        std::string error;
        const auto cols = parse_replay_header(header.toStdString(), &error);
        const QString got =
            cols ? QStringLiteral("%1: %2 %3 %4 %5 %6 %7")
                       .arg(QString::number(cols->count), QString::number(cols->t_ms),
                            QString::number(cols->angle_raw), QString::number(cols->angle_deg),
                            QString::number(cols->turns), QString::number(cols->speed_raw),
                            QString::number(cols->rpm))
                 : QString::fromStdString(error);
        QCOMPARE(got, result);
    }

    void replay_row_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("row");
        QTest::addColumn<QString>("result"); // the fields, or the error

        const QByteArray cap(CAPTURE_CSV_HEADER);
        QTest::addRow("a capture's row")
            << cap << QByteArray("123456,0.456,474277,162.83008575439453,-2,-16384,-1831.0546875")
            << "t_ms 123456 angle_raw 474277 turns -2 speed_raw -16384";
        // The scaled cells contradict the raw ones on purpose: 5 counts are nowhere near 300
        // degrees. The result shows which pair is used, and that a trailing carriage return is
        // ignored.
        QTest::addRow("raw counts win over scaled ones")
            << cap << QByteArray("10,0,5,300.0,7,-9,1000.0\r")
            << "t_ms 10 angle_raw 5 turns 7 speed_raw -9";
        QTest::addRow("spaces and plus signs")
            << cap << QByteArray(" +10 , 0 , 0 , 0 , +1 , 0 , 0 ")
            << "t_ms 10 angle_raw 0 turns 1 speed_raw 0";
        QTest::addRow("degrees and RPM")
            << QByteArray("t_ms,angle_deg,turns,rpm") << QByteArray("50,90,0,-1831.0546875")
            << "t_ms 50 angle_raw 262144 turns 0 speed_raw -16384";
        // 359.99999 degrees are 1048575.97 counts and round to 1048576, one past the highest,
        // which wraps to 0 while turns stay as written. 0.06 RPM is about 0.54 of a step and
        // rounds to 1.
        QTest::addRow("degrees round to the nearest count, 360 wraps")
            << QByteArray("t_ms,angle_deg,turns,rpm") << QByteArray("50,359.99999,0,0.06")
            << "t_ms 50 angle_raw 0 turns 0 speed_raw 1";
        QTest::addRow("a field short")
            << cap << QByteArray("1,0.000,0,0,0,0") << "6 fields where the header has 7";
        // The trailing comma opens an eighth, empty field. The count has to match exactly, so a
        // damaged row is not read with its cells shifted.
        QTest::addRow("a field more")
            << cap << QByteArray("1,0.000,0,0,0,0,0,") << "8 fields where the header has 7";
        QTest::addRow("timestamp with decimals")
            << cap << QByteArray("1.5,0,0,0,0,0,0") << "t_ms: '1.5' is not an integer";
        QTest::addRow("empty angle")
            << cap << QByteArray("1,0,,0,0,0,0") << "angle_raw: '' is not an integer";
        QTest::addRow("angle beyond 20 bits") << cap << QByteArray("1,0,1048576,0,0,0,0")
                                              << "angle_raw: 1048576 is outside 0 to 1048575";
        QTest::addRow("negative angle")
            << cap << QByteArray("1,0,-1,0,0,0,0") << "angle_raw: -1 is outside 0 to 1048575";
        QTest::addRow("turns beyond 24 bits") << cap << QByteArray("1,0,0,0,8388608,0,0")
                                              << "turns: 8388608 is outside -8388608 to 8388607";
        QTest::addRow("speed beyond 20 bits") << cap << QByteArray("1,0,0,0,0,-524289,0")
                                              << "speed_raw: -524289 is outside -524288 to 524287";
        QTest::addRow("two signs")
            << cap << QByteArray("+-1,0,0,0,0,0,0") << "t_ms: '+-1' is not an integer";
        QTest::addRow("hexadecimal turns")
            << cap << QByteArray("1,0,0,0,0x10,0,0") << "turns: '0x10' is not an integer";
        // Leading zeros do not mean octal, so 0042 is 42. The letters stand in t_s, angle_deg and
        // rpm, which are not parsed when the raw columns are there.
        QTest::addRow("leading zeros and a minus zero")
            << cap << QByteArray("007,x,-0,y,-00,0042,z")
            << "t_ms 7 angle_raw 0 turns 0 speed_raw 42";
        QTest::addRow("a raw column last, with a carriage return")
            << QByteArray("rpm,t_ms,turns,angle_raw,speed_raw") << QByteArray("0,1,2,3,4\r")
            << "t_ms 1 angle_raw 3 turns 2 speed_raw 4";
        // The lowest 64-bit value has no positive counterpart, so a parser that reads the digits
        // first and negates afterwards has to treat it with care.
        QTest::addRow("a stamp of 19 digits")
            << cap << QByteArray("-9223372036854775808,0,1,0,0,0,0")
            << "t_ms -9223372036854775808 angle_raw 1 turns 0 speed_raw 0";
        QTest::addRow("a stamp beyond 64 bits")
            << cap << QByteArray("9223372036854775808,0,0,0,0,0,0")
            << "t_ms: '9223372036854775808' is not an integer";
        QTest::addRow("a minus alone")
            << cap << QByteArray("1,0,0,0,-,0,0") << "turns: '-' is not an integer";
        QTest::addRow("a minus inside")
            << cap << QByteArray("1,0,0,0,0,5-3,0") << "speed_raw: '5-3' is not an integer";
        QTest::addRow("turns at their lowest, speed at its highest")
            << cap << QByteArray("1,0,1048575,0,-8388608,524287,0")
            << "t_ms 1 angle_raw 1048575 turns -8388608 speed_raw 524287";
        QTest::addRow("turns below 24 bits") << cap << QByteArray("1,0,0,0,-8388609,0,0")
                                             << "turns: -8388609 is outside -8388608 to 8388607";
        QTest::addRow("speed beyond 20 bits upwards")
            << cap << QByteArray("1,0,0,0,0,524288,0")
            << "speed_raw: 524288 is outside -524288 to 524287";
        QTest::addRow("a letter in place of a comma")
            << cap << QByteArray("1,0,0,0,5x0,0") << "6 fields where the header has 7";
        // A written 360 is refused, while a value just below it that rounds up to a full turn is
        // wrapped.
        QTest::addRow("degrees of a full turn")
            << QByteArray("t_ms,angle_deg,turns,rpm") << QByteArray("1,360,0,0")
            << "angle_deg: '360' is outside 0 to below 360";
        QTest::addRow("RPM not a number")
            << QByteArray("t_ms,angle_deg,turns,rpm") << QByteArray("1,0,0,fast")
            << "rpm: 'fast' is not a number";
        QTest::addRow("RPM too fast")
            << QByteArray("t_ms,angle_deg,turns,rpm") << QByteArray("1,0,0,60000")
            << "rpm: '60000' is outside -58593.750000 to 58593.638241";
    }

    void replay_row()
    {
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, row);
        QFETCH(QString, result);
        std::string error;
        const auto cols = parse_replay_header(header.toStdString(), &error);
        QVERIFY2(cols, error.c_str());
        // The fields start at -1 so that a partial write shows: a refused row must leave all four
        // as they were, even when the bad cell comes after good ones.
        SampleFields f = fields(-1, -1, -1, -1);
        const bool ok = parse_replay_row(row.toStdString(), *cols, f, &error);
        QCOMPARE(ok ? describe(f) : QString::fromStdString(error), result);
        if (!ok)
            QVERIFY2(same(f, fields(-1, -1, -1, -1)), "a bad row changed the fields");
    }
};

// The functions under test need neither an event loop nor an application object, so the main made
// here creates none.
QTEST_APPLESS_MAIN(TestCaptureFormat)
#include "tst_capture_format.moc"
