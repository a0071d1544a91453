// The serial line format: commands, line cutting, UTF-8 reading, the four line decoders and
// the device's own form of its lines.
// An escape followed by a digit is written in octal (\377 is 0xFF): \x would swallow the digit.

#include "device/line_protocol.h"

#include <QtTest>

#include <vector>

// Lets the kind be stored in a QVariant, as a test column requires. It has to stand at global
// scope, before the enum is used as a column type.
Q_DECLARE_METATYPE(CalibLine::Kind)

namespace
{

// Stops at the first NUL, so rows with a NUL inside build their QByteArray with an explicit size
// instead.
QByteArray bytes(const char *s)
{
    return QByteArray(s);
}

} // namespace

class TestLineProtocol : public QObject
{
    Q_OBJECT

private slots:
    void commands();
    void register_commands();

    void strip_line_data();
    void strip_line();
    void drop_invalid_utf8_data();
    void drop_invalid_utf8();
    void drop_invalid_utf8_shares_valid_input();

    void cut_lines_data();
    void cut_lines();
    void cut_lines_discards_over_long_line();
    void cut_lines_keeps_reserved_capacity();

    void sample_line_data();
    void sample_line();
    void sample_line_from_raw_bytes();

    void register_reply_data();
    void register_reply();

    void calib_line_data();
    void calib_line();

    void device_lines_decode_back();
};

void TestLineProtocol::commands()
{
    // The constants are wrapped so that their text is compared, including the CR LF at the end.
    QCOMPARE(QByteArray(CMD_START), bytes("S\r\n"));
    QCOMPARE(QByteArray(CMD_STOP), bytes("T\r\n"));
    QCOMPARE(QByteArray(CMD_RESET), bytes("Z\r\n"));
    QCOMPARE(QByteArray(CMD_ERROR), bytes("X\r\n"));
    QCOMPARE(QByteArray(CMD_CALIB), bytes("C\r\n"));
    // One turn is split into 2^20 steps, so a quarter turn is 262144 of them.
    QCOMPARE(ANGLE_STEP_DEG, 360.0 / (1 << 20));
    // About 0.11176 RPM a step. The 20-bit signed speed reaches down to -524288 steps, which is
    // -58593.75 RPM.
    QCOMPARE(RPM_STEP, 234375.0 / (1 << 21));
}

void TestLineProtocol::register_commands()
{
    // The digits go out as given, highest first. The reply to a read carries the same value the
    // other way round, low byte first.
    QCOMPARE(register_write_command(QStringLiteral("1A"), QStringLiteral("1234")),
             bytes("W,1A,1234\r\n"));
    QCOMPARE(register_write_command(QStringLiteral("1F"), QStringLiteral("00AB")),
             bytes("W,1F,00AB\r\n"));
    QCOMPARE(register_read_command(QStringLiteral("1A")), bytes("R,1A\r\n"));
}

void TestLineProtocol::strip_line_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("stripped");
    QTest::addRow("plain") << bytes("a b") << bytes("a b");
    QTest::addRow("CR") << bytes("a b\r") << bytes("a b");
    // The stripped set is space, tab, vertical tab, form feed, CR and LF. The two spaces between a
    // and b must survive.
    QTest::addRow("all six around") << bytes(" \t\v\f\r\na  b\r\n\f\v\t ") << bytes("a  b");
    QTest::addRow("inner kept") << bytes("a\t\rb") << bytes("a\t\rb");
    QTest::addRow("only spaces") << bytes(" \t \r") << QByteArray();
    QTest::addRow("empty") << QByteArray() << QByteArray();
    // Stripping goes by that set and not by control characters in general, so this byte stays.
    QTest::addRow("0x1C is no space") << bytes("\034a") << bytes("\034a");
}

void TestLineProtocol::strip_line()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, stripped);
    // Inside the class the plain name means the test method; the leading :: picks the function
    // under test.
    QCOMPARE(::strip_line(line), stripped);
}

void TestLineProtocol::drop_invalid_utf8_data()
{
    QTest::addColumn<QByteArray>("in");
    QTest::addColumn<QByteArray>("out");
    QTest::addRow("ascii") << bytes("12 34") << bytes("12 34");
    QTest::addRow("valid two-byte") << bytes("a\xc3\xa9z") << bytes("a\xc3\xa9z");
    QTest::addRow("valid four-byte") << bytes("\xf0\x9f\x98\x80!") << bytes("\xf0\x9f\x98\x80!");
    // The gap closes without a separator, so the digits on both sides join into one number.
    QTest::addRow("stray FF closes up") << bytes("12\37734") << bytes("1234");
    QTest::addRow("lone continuation") << bytes("a\200\277b") << bytes("ab");
    // C0 AF would spell "/" in two bytes where one is enough. UTF-8 forbids such long forms, so
    // both bytes go.
    QTest::addRow("C0 overlong") << bytes("a\300\257b") << bytes("ab");
    QTest::addRow("E0 overlong") << bytes("a\340\200\257b") << bytes("ab");
    // ED A0 80 would be U+D800, a surrogate, which UTF-8 may not encode.
    QTest::addRow("surrogate") << bytes("a\355\240\200b") << bytes("ab");
    // F4 90 80 80 would be U+110000, one past the last code point.
    QTest::addRow("above 10FFFF") << bytes("a\364\220\200\200b") << bytes("ab");
    QTest::addRow("F5 lead") << bytes("a\365\200b") << bytes("ab");
    // A broken sequence is dropped up to the byte that broke it, which is read afresh.
    QTest::addRow("truncated then ascii") << bytes("a\342\202b") << bytes("ab");
    // E2 82 opens a three-byte sequence that C3 cannot continue, so those two bytes go. C3 then
    // starts a sequence of its own and is kept with A9.
    QTest::addRow("truncated then valid") << bytes("a\xe2\x82\xc3\xa9") << bytes("a\xc3\xa9");
    QTest::addRow("truncated at end") << bytes("ab\xf0\x9f\x98") << bytes("ab");
    QTest::addRow("all invalid") << bytes("\xff\xfe") << QByteArray();
    // The explicit length of 3 keeps the NUL and the b, which would otherwise be cut off.
    QTest::addRow("NUL is valid") << QByteArray("a\0b", 3) << QByteArray("a\0b", 3);
}

void TestLineProtocol::drop_invalid_utf8()
{
    QFETCH(QByteArray, in);
    QFETCH(QByteArray, out);
    QCOMPARE(::drop_invalid_utf8(in), out);
}

void TestLineProtocol::drop_invalid_utf8_shares_valid_input()
{
    const QByteArray in = bytes("123456 A5 3C \xc3\xa9");
    const QByteArray out = ::drop_invalid_utf8(in);
    QCOMPARE(out.constData(), in.constData());
}

// Lines are handed over stripped and without their line ending, while `rest` is what must stay in
// the buffer for the next arrival.
void TestLineProtocol::cut_lines_data()
{
    QTest::addColumn<QByteArray>("buf");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<QByteArray>("rest");
    using L = QList<QByteArray>;
    QTest::addRow("LF") << bytes("a 1\nb 2\n") << L{"a 1", "b 2"} << QByteArray();
    QTest::addRow("CR LF") << bytes("a 1\r\nb 2\r\n") << L{"a 1", "b 2"} << QByteArray();
    // Only a line feed ends a line, so a CR in the middle remains part of the text.
    QTest::addRow("lone CR ends nothing") << bytes("a\rb\n") << L{"a\rb"} << QByteArray();
    QTest::addRow("partial stays") << bytes("a\nb 2") << L{"a"} << bytes("b 2");
    QTest::addRow("no line feed") << bytes("abc") << L{} << bytes("abc");
    // Blank lines are delivered as empty ones and not skipped, so a decoder must cope with empty
    // input.
    QTest::addRow("empty and blank lines")
        << bytes("\n  \t\r\nx\n") << L{"", "", "x"} << QByteArray();
    QTest::addRow("surrounding space") << bytes("  a  b \r\n") << L{"a  b"} << QByteArray();
}

void TestLineProtocol::cut_lines()
{
    QFETCH(QByteArray, buf);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QByteArray, rest);
    // The caller keeps this flag from one call to the next: it tells cut_lines() that the buffer
    // starts inside an over-long line. For these short rows it must stay false.
    bool discarding = false;
    QList<QByteArray> got;
    ::cut_lines(buf, discarding, [&](const char *b, int n) { got << QByteArray(b, n); });
    QCOMPARE(got, lines);
    QCOMPARE(buf, rest);
    QVERIFY(!discarding);
}

void TestLineProtocol::cut_lines_discards_over_long_line()
{
    // One byte over the limit and no line feed yet: the pending part must be thrown away, while
    // the finished line before it is still delivered.
    QByteArray buf = "first\n" + QByteArray(MAX_PENDING_LINE_BYTES + 1, 'z');
    bool discarding = false;
    QList<QByteArray> got;
    // `got` is captured by reference and never cleared, so the second check lists the lines of
    // both calls. The bytes are copied because they point into the buffer being cut.
    const auto collect = [&](const char *b, int n) { got << QByteArray(b, n); };

    ::cut_lines(buf, discarding, collect);
    QCOMPARE(got, QList<QByteArray>{"first"});
    QVERIFY(buf.isEmpty());
    QVERIFY(discarding);

    // The rest of the over-long line goes too; the next line is whole again.
    buf = "zzz tail\nnext\npart";
    ::cut_lines(buf, discarding, collect);
    // "zzz tail" is missing because its line feed ends the discarding and not a line of its own.
    // From there on, cutting is back to normal.
    QCOMPARE(got, (QList<QByteArray>{"first", "next"}));
    QCOMPARE(buf, bytes("part"));
    QVERIFY(!discarding);

    // Exactly the limit is still kept.
    buf = QByteArray(MAX_PENDING_LINE_BYTES, 'y');
    ::cut_lines(buf, discarding, collect);
    // Together with the first case this pins the limit: MAX_PENDING_LINE_BYTES pending bytes are
    // kept, and one more is discarded.
    QCOMPARE(buf.size(), MAX_PENDING_LINE_BYTES);
    QVERIFY(!discarding);
}

// The receive buffer is reserved once, so that a steady stream does not allocate at every drain.
void TestLineProtocol::cut_lines_keeps_reserved_capacity()
{
    QByteArray buf;
    buf.reserve(64 * 1024);
    // Read back rather than assumed, since reserve() may give more than was asked for.
    const int reserved = buf.capacity();
    bool discarding = false;
    // The arrivals cover a buffer that is emptied, one that keeps a partial line, and one where
    // that line is completed. The capacity must survive all three.
    for (const char *arrival : {"a 1\nb 2\n", "c", " 3\n"}) {
        buf.append(arrival);
        ::cut_lines(buf, discarding, [](const char *, int) {});
        QCOMPARE(buf.capacity(), reserved);
    }
    QVERIFY(buf.isEmpty());
}

void TestLineProtocol::sample_line_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("t_ms");
    QTest::addColumn<double>("ang");
    QTest::addColumn<qint64>("trn");
    QTest::addColumn<double>("rpm");

    // The two helpers fill the same columns. `line` is kept as a QByteArray so that rows may hold
    // a NUL.
    const auto ok = [](const char *name, const QByteArray &line, qint64 t, double ang, qint64 trn,
                       double rpm) {
        QTest::addRow("%s", name) << line << true << t << ang << trn << rpm;
    };
    const auto no = [](const char *name, const QByteArray &line) {
        // The zeros fill columns that must have a value; sample_line() does not look at them when
        // the line is invalid.
        QTest::addRow("%s", name) << line << false << qint64(0) << 0.0 << qint64(0) << 0.0;
    };

    // Angle, turns and speed take three bytes each, low byte first. A5 3C F7 gives 0x73CA5 =
    // 474277 steps, or 162.83 degrees. FE FF FF is 0xFFFFFE, which is -2 in 24 bits. 00 C0 0F is
    // 0xFC000, which is -16384 in 20 bits, or -1831.05 RPM.
    ok("worked example", "123456 A5 3C F7 FE FF FF 00 C0 0F", 123456, 162.83008575439453, -2,
       -1831.0546875);
    ok("with prefixes", "123456 0xA5 0x3C 0xF7 0xFE 0xFF 0xFF 0x00 0xC0 0x0F", 123456,
       162.83008575439453, -2, -1831.0546875);
    ok("mixed prefixes and case", "123456 a5 0X3c f7 0xfe FF 0Xff 0 c0 0xF", 123456,
       162.83008575439453, -2, -1831.0546875);
    // 00 00 04 is 0x40000 = 262144 steps, a quarter of 2^20. 40 1F 00 is 0x1F40 = 8000 speed
    // steps, or 894.07 RPM.
    ok("quarter turn", "130 00 00 04 03 00 00 40 1F 00", 130, 90.0, 3, 894.0696716308594);
    ok("tabs and CR LF around", "\t130  00 00\t04 03 00 00 40 1F 00\r\n", 130, 90.0, 3,
       894.0696716308594);
    ok("all zero", "0 0 0 0 0 0 0 0 0 0", 0, 0.0, 0, 0.0);
    ok("plus timestamp", "+5000 0 0 0 0 0 0 0 0 0", 5000, 0.0, 0, 0.0);
    ok("minus timestamp", "-5 0 0 0 0 0 0 0 0 0", -5, 0.0, 0, 0.0);
    // The angle has 20 bits, so of its third byte just the low digit counts: F4 is read as 4.
    ok("b2 high digit ignored", "1 00 00 F4 00 00 00 00 00 00", 1, 4 * 65536 * ANGLE_STEP_DEG, 0,
       0.0);
    // The speed's last byte is cut the same way. F7 counts as 7, and 0x70000 lies below the sign
    // bit 0x80000, so the result is positive.
    ok("b8 high digit ignored", "1 00 00 00 00 00 00 00 00 F7", 1, 0.0, 0, 0x70000 * RPM_STEP);
    // 0xFFFFF is 1048575 steps, one short of a full turn.
    ok("largest angle", "1 FF FF 0F 00 00 00 00 00 00", 1, 359.9996566772461, 0, 0.0);
    // A token is not cut to 8 bits before the bytes are joined: 1FF adds 511 steps, or about
    // 0.1754 degrees.
    ok("byte above FF spills", "9 1FF 00 00 00 00 00 00 00 00", 9, 0.17543792724609375, 0, 0.0);
    // The sign is kept too, so the angle comes out one step below 0. A caller cannot count on the
    // range 0 to 360 for such a line.
    ok("negative byte", "9 -1 00 00 00 00 00 00 00 00", 9, -0.00034332275390625, 0, 0.0);
    ok("negative prefixed byte", "9 -0x1 00 00 00 00 00 00 00 00", 9, -0.00034332275390625, 0, 0.0);
    ok("turns max", "1 0 0 0 FF FF 7F 0 0 0", 1, 0.0, 8388607, 0.0);
    // 0x800000 sets the sign bit of the 24-bit turn count; one less, 0x7FFFFF, is the largest
    // positive count.
    ok("turns min", "1 0 0 0 00 00 80 0 0 0", 1, 0.0, -8388608, 0.0);
    ok("turns minus one", "1 0 0 0 FF FF FF 0 0 0", 1, 0.0, -1, 0.0);
    ok("speed max", "1 0 0 0 0 0 0 FF FF 07", 1, 0.0, 0, 58593.638241291046);
    ok("speed min", "1 0 0 0 0 0 0 00 00 08", 1, 0.0, 0, -58593.75);
    // The middle byte is shifted by 8, so 0x8000 becomes 0x800000 and lands on the sign bit.
    ok("spill into turn sign", "1 0 0 0 00 8000 00 0 0 0", 1, 0.0, -8388608, 0.0);
    ok("timestamp int64 max", "9223372036854775807 0 0 0 0 0 0 0 0 0",
       std::numeric_limits<qint64>::max(), 0.0, 0, 0.0);
    ok("timestamp int64 min", "-9223372036854775808 0 0 0 0 0 0 0 0 0",
       std::numeric_limits<qint64>::min(), 0.0, 0, 0.0);
    // Invalid bytes are removed before the line is split, so the timestamp reads 1234. For the
    // same reason a token made of such bytes alone does not count as one.
    ok("invalid UTF-8 closes up", "12\37734 0 0 0 0 0 0 0 0 0", 1234, 0.0, 0, 0.0);
    ok("invalid UTF-8 between tokens", "1 \xc3 0 0 0 0 0 0 0 0 0", 1, 0.0, 0, 0.0);
    ok("invalid UTF-8 as an eleventh token", "1 0 0 0 0 0 0 0 0 0 \377", 1, 0.0, 0, 0.0);
    // Overflow is judged by the value and not by the number of digits.
    ok("leading zeros beyond 64 bits of digits",
       "0000000000000000000000012 0000000000000000000A5 0 0 0 0 0 0 0 0", 12, 0xA5 * ANGLE_STEP_DEG,
       0, 0.0);
    ok("prefixed byte of three digits", "1 0xA51 0 0 0 0 0 0 0 0", 1, 0xA51 * ANGLE_STEP_DEG, 0,
       0.0);

    no("empty", "");
    no("blank", " \t \r");
    no("nine tokens", "1 2 3 4 5 6 7 8 9");
    no("eleven tokens", "1 2 3 4 5 6 7 8 9 A B");
    no("decimal point", "12.5 0 0 0 0 0 0 0 0 0");
    no("hex timestamp", "0x10 0 0 0 0 0 0 0 0 0");
    // The timestamp is decimal while the bytes are hex, so a letter is an error here and nowhere
    // else in the line.
    no("hex letter timestamp", "1A 0 0 0 0 0 0 0 0 0");
    no("bare sign", "- 0 0 0 0 0 0 0 0 0");
    no("double sign", "+-5 0 0 0 0 0 0 0 0 0");
    no("prefix without digits", "1 0x 0 0 0 0 0 0 0 0");
    no("not hex", "1 0 0 0 0 0 0 0 0 G1");
    // A sign may stand before the 0x, as in the negative rows above, but not after it.
    no("sign after prefix", "1 0x-1 0 0 0 0 0 0 0 0");
    no("underscore", "1_0 0 0 0 0 0 0 0 0 0");
    // One more than the largest 64-bit value: the line is refused instead of wrapping to a
    // negative time.
    no("timestamp beyond int64", "9223372036854775808 0 0 0 0 0 0 0 0 0");
    no("byte beyond int64", "1 10000000000000000 0 0 0 0 0 0 0 0");
    no("valid non-ASCII in token", "1 0\xc3\xa9 0 0 0 0 0 0 0 0");
    // These two bytes are valid UTF-8 and so are not removed, but they split nothing either. They
    // stay in the first token, which is then no number.
    no("no-break space separates nothing", "1\302\2400 0 0 0 0 0 0 0 0 0");
    no("0x1C separates nothing", "1\0340 0 0 0 0 0 0 0 0 0");
    // The size of 20 counts 19 characters and the NUL. Without it the text would end at the NUL
    // and be a valid line.
    no("NUL inside", QByteArray("1 0 0 0 0 0 0 0 0 0\0", 20));
    no("register reply", "0x52 0x00 0x1A 0x34 0x12 0x7F");
}

void TestLineProtocol::sample_line()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);
    // The fast path and the general path behind it read every line alike.
    for (const bool general : {false, true}) {
        const std::optional<SampleValues> s =
            general ? decode_sample_line_general(line.constData(), line.size())
                    : decode_sample_line(line);
        const char *path = general ? "general path" : "fast path";
        QVERIFY2(s.has_value() == valid, path);
        // Goes on instead of returning, so that an invalid line is tried on the general path as
        // well.
        if (!valid)
            continue;
        QFETCH(qint64, t_ms);
        QFETCH(double, ang);
        QFETCH(qint64, trn);
        QFETCH(double, rpm);
        // QCOMPARE takes nearly equal doubles as equal, so the values are checked with == inside
        // QVERIFY2, whose message can also name the path that failed.
        QVERIFY2(s->t_ms == t_ms, path);
        QVERIFY2(s->trn == trn, path);
        // Exact: the scale factors are powers of two apart from small integers.
        QVERIFY2(s->ang == ang, qPrintable(QString::number(s->ang, 'g', 17) + QLatin1Char(' ') + path));
        QVERIFY2(s->rpm == rpm, qPrintable(QString::number(s->rpm, 'g', 17) + QLatin1Char(' ') + path));
    }
}

void TestLineProtocol::sample_line_from_raw_bytes()
{
    // The pointer form reads only `size` bytes: the reader hands it slices of its buffer.
    const QByteArray buf = "130 00 00 04 03 00 00 40 1F 00 FF\n";
    // The size stops just before " FF", which leaves ten tokens. Reading on past it would find an
    // eleventh and refuse the line.
    const std::optional<SampleValues> s = decode_sample_line(buf.constData(), buf.indexOf(" FF"));
    QVERIFY(s.has_value());
    QCOMPARE(s->t_ms, qint64(130));
    QCOMPARE(s->trn, qint64(3));
    // The same buffer at full size has eleven tokens, which shows that the size made the
    // difference.
    QVERIFY(!decode_sample_line(buf.constData(), buf.size()).has_value());
}

void TestLineProtocol::register_reply_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("addr");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("crc");

    const auto ok = [](const char *name, const QByteArray &line, int status, int addr, int value,
                       int crc) {
        QTest::addRow("%s", name) << line << true << status << addr << value << crc;
    };
    const auto no = [](const char *name, const QByteArray &line) {
        QTest::addRow("%s", name) << line << false << 0 << 0 << 0 << 0;
    };

    // The tokens are command, status, address, low value byte, high value byte and checksum, so
    // 0x34 0x12 is 0x1234. The checksum is handed on as read: 0x7F is accepted here, although
    // append_register_reply() writes 0x6E for these values.
    ok("example", "0x52 0x00 0x1A 0x34 0x12 0x7F", 0, 0x1A, 0x1234, 0x7F);
    ok("upper prefix, lower digits", "0X52 0x01 0x1a 0xcd 0xab 0x00", 1, 0x1A, 0xABCD, 0);
    // A third digit is allowed but dropped, since the low 8 bits are what counts: 0x152 passes as
    // command 0x52 and 0xF12 gives 0x12.
    ok("three-digit tokens", "0x152 0x1FF 0x21A 0x334 0xF12 0x17F", 0xFF, 0x1A, 0x1234, 0x7F);
    ok("whitespace around", " \t0x52  0x00\t0x1A 0x34 0x12 0x7F\r\n", 0, 0x1A, 0x1234, 0x7F);
    ok("largest value", "0x52 0x00 0x00 0xFF 0xFF 0x00", 0, 0, 65535, 0);
    ok("invalid UTF-8 closes up", "0x5\3772 0x00 0x1A 0x34 0x12 0x7F", 0, 0x1A, 0x1234, 0x7F);

    // A token has two or three digits after its prefix, so 0x0 is too short and 0x1234 in the next
    // row too long.
    no("short token", "0x52 0x0 0x1A 0x34 0x12 0x7F");
    no("long token", "0x52 0x1234 0x1A 0x34 0x12 0x7F");
    // Only 0x52, the reply to a read, is accepted as the first byte.
    no("other command", "0x57 0x00 0x1A 0x34 0x12 0x7F");
    no("five tokens", "0x52 0x00 0x1A 0x34 0x12");
    no("seven tokens", "0x52 0x00 0x1A 0x34 0x12 0x7F 0x00");
    no("no prefix", "0x52 00 0x1A 0x34 0x12 0x7F");
    no("not hex", "0x52 0x0G 0x1A 0x34 0x12 0x7F");
    no("sign", "0x52 -0x0 0x1A 0x34 0x12 0x7F");
    no("sample line", "123456 A5 3C F7 FE FF FF 00 C0 0F");
    no("empty", "");
    no("non-ASCII", "0x52 0x00 0x1A 0x34 0x12 0x7\xc3\xa9");
}

void TestLineProtocol::register_reply()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);
    const std::optional<RegisterReply> r = decode_register_reply(line);
    // Checked before the fields are read, as there is no reply to look into when decoding failed.
    QCOMPARE(r.has_value(), valid);
    if (!valid)
        return;
    QFETCH(int, status);
    QFETCH(int, addr);
    QFETCH(int, value);
    QFETCH(int, crc);
    QCOMPARE(r->cmd, 0x52);
    QCOMPARE(r->status, status);
    QCOMPARE(r->addr, addr);
    QCOMPARE(r->value, value);
    QCOMPARE(r->crc, crc);
}

void TestLineProtocol::calib_line_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<CalibLine::Kind>("kind");
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("cal_status");
    QTest::addColumn<int>("dev_status");

    const auto progress = [](const char *name, const QByteArray &line, int n) {
        QTest::addRow("%s", name) << line << CalibLine::Progress << n << 0 << 0;
    };
    const auto result = [](const char *name, const QByteArray &line, int cal, int dev) {
        QTest::addRow("%s", name) << line << CalibLine::Result << 0 << cal << dev;
    };
    const auto none = [](const char *name, const QByteArray &line) {
        QTest::addRow("%s", name) << line << CalibLine::None << 0 << 0 << 0;
    };

    progress("progress", "Self calibration #7 cmd 0xA2 sent", 7);
    // Letter case and gaps do not matter. The number 012 is read as decimal 12 and then held to
    // 10, the last step.
    progress("no gaps, upper case", "SELFCALIBRATION#012CMD0xa2SENT", 10);
    progress("wide gaps", "Self \t calibration\t# 3  cmd\t0XA2 \tsent", 3);
    progress("text around", ">> [dev] self calibration #1 cmd 0xa2 sent, ok", 1);
    // Step numbers are held between 1 and 10, so 0 becomes 1 and 99 becomes 10.
    progress("zero", "Self calibration #0 cmd 0xA2 sent", 1);
    progress("ten", "Self calibration #10 cmd 0xA2 sent", 10);
    progress("ninety-nine", "Self calibration #99 cmd 0xA2 sent", 10);
    progress("leading zeros", "Self calibration #0009 cmd 0xA2 sent", 9);
    // Too many digits for an integer must still end at 10 and must not wrap to some other step.
    progress("many digits", "Self calibration #123456789012345678901234567890 cmd 0xA2 sent", 10);
    // The pattern stops at "sent" and does not ask for the word to end there.
    progress("sentinel", "Self calibration #4 cmd 0xA2 sentinel", 4);
    // The first try fails at #x, and the search has to go on to the second one.
    progress("second of two", "Self calibration #x; Self calibration #5 cmd 0xA2 sent", 5);
    progress("invalid UTF-8 closes up", "Self cali\377bration #2 cmd 0xA2 sent", 2);
    // C5 BF is the long s, U+017F, which equals s when case is ignored by Unicode rules.
    progress("Unicode caseless", "\305\277elf calibration #3 cmd 0xA2 \305\277ent", 3);
    progress("NUL before", QByteArray("\0Self calibration #6 cmd 0xA2 sent", 34), 6);

    none("negative", "Self calibration # -2 cmd 0xA2 sent");
    none("space inside item", "Self calibration #2 cmd 0x A2 sent");
    none("other command", "Self calibration #2 cmd 0xA3 sent");
    none("text in gap", "Self calibration #2 the cmd 0xA2 sent");
    none("no number", "Self calibration # cmd 0xA2 sent");
    none("not sent", "Self calibration #2 cmd 0xA2 sen");
    // A no-break space is no gap, just as it separates no tokens in a sample line.
    none("valid non-ASCII in gap", "Self\302\240calibration #2 cmd 0xA2 sent");

    // The device status comes first in the line, but the helper takes the calibration status
    // first: 0x03 is the 3 and 0x00 the 0.
    result("result", "Self Cal RESULT = CMD 0xA2, Status 0x00, CAL Status 0x03, end", 3, 0);
    result("no gaps", "selfcalresult=cmd0xa2,status0x1f,calstatus0x05", 5, 0x1F);
    result("upper prefixes", "SELF CAL RESULT = CMD 0XA2 , STATUS 0X7 , CAL STATUS 0X01", 1, 7);
    // The command is compared as a number, so leading zeros are fine, while 0xA20 further down is
    // another command.
    result("padded command", "Self Cal RESULT = CMD 0x00a2, Status 0x00, CAL Status 0x05", 5, 0);
    // Digits are read up to the first character that is not hex, and text after that is ignored.
    result("digits stop at non-hex", "Self Cal RESULT = CMD 0xA2, Status 0x00, CAL Status 0x05G", 5,
           0);
    result("unknown code", "Self Cal RESULT=CMD 0xA2,Status 0x2,CAL Status 0x1A3", 0x1A3, 2);
    result("largest int", "Self Cal RESULT = CMD 0xA2, Status 0x0, CAL Status 0x7FFFFFFF", INT_MAX,
           0);

    none("other command result", "Self Cal RESULT = CMD 0xA3, Status 0x00, CAL Status 0x05");
    none("command A20", "Self Cal RESULT = CMD 0xA20, Status 0x00, CAL Status 0x05");
    none("missing comma", "Self Cal RESULT = CMD 0xA2 Status 0x00, CAL Status 0x05");
    none("no CAL digits", "Self Cal RESULT = CMD 0xA2, Status 0x00, CAL Status 0x");
    // One more than INT_MAX: the whole line is refused, so a wrapped negative status never reaches
    // the caller.
    none("status beyond int", "Self Cal RESULT = CMD 0xA2, Status 0x00, CAL Status 0x80000000");
    none("sample line", "123456 A5 3C F7 FE FF FF 00 C0 0F");
    none("empty", "");
    none("device message", "Device ready");
}

void TestLineProtocol::calib_line()
{
    QFETCH(QByteArray, line);
    QFETCH(CalibLine::Kind, kind);
    QFETCH(int, n);
    QFETCH(int, cal_status);
    QFETCH(int, dev_status);
    const CalibLine c = decode_calib_line(line);
    // All four fields are compared for every kind, so those that a kind does not use must be 0.
    QCOMPARE(c.kind, kind);
    QCOMPARE(c.n, n);
    QCOMPARE(c.cal_status, cal_status);
    QCOMPARE(c.dev_status, dev_status);
}

void TestLineProtocol::device_lines_decode_back()
{
    // The simulator speaks through these: exact bytes, and the console's decoders read them back.
    std::string reply;
    append_register_reply(reply, 0x1A, 0x1234);
    // The checksum is the XOR of the other bytes: 0x52 ^ 0x1A ^ 0x34 ^ 0x12 = 0x6E. The status of
    // 0 changes nothing in it.
    QCOMPARE(QByteArray::fromStdString(reply), bytes("0x52 0x00 0x1A 0x34 0x12 0x6E\r\n"));
    for (const auto &[addr, value] : {std::pair{0x00, 0x0000}, {0x7F, 0xFFFF}, {0xFF, 0x00AB}}) {
        // A new string for each round, since the functions append to what is already there.
        std::string line;
        append_register_reply(line, quint8(addr), quint16(value));
        const std::optional<RegisterReply> r =
            decode_register_reply(QByteArray::fromStdString(line));
        QVERIFY2(r.has_value(), line.c_str());
        QCOMPARE(r->status, 0);
        QCOMPARE(r->addr, addr);
        QCOMPARE(r->value, value);
        QCOMPARE(r->crc, 0x52 ^ addr ^ (value & 0xFF) ^ (value >> 8));
    }

    std::string progress;
    append_calib_progress_line(progress, 10);
    QCOMPARE(QByteArray::fromStdString(progress), bytes("Self calibration #10 cmd 0xA2 sent\r\n"));
    // These are the step numbers that the decoder returns unchanged; outside 1 to 10 it would hold
    // them to the range and the comparison would fail.
    for (int n = 1; n <= 10; ++n) {
        std::string line;
        append_calib_progress_line(line, n);
        const CalibLine c = decode_calib_line(QByteArray::fromStdString(line));
        QCOMPARE(c.kind, CalibLine::Progress);
        QCOMPARE(c.n, n);
    }

    std::string result;
    append_calib_result_line(result, 0x05);
    QCOMPARE(QByteArray::fromStdString(result),
             bytes("Self Cal RESULT = CMD 0xA2, Status 0x00, CAL Status 0x05\r\n"));
    // The code travels as two hex digits, so the rows include both ends of a byte. The device
    // status is written as 0x00 whatever the code is.
    for (const int code : {0x00, 0x04, 0xAB, 0xFF}) {
        std::string line;
        append_calib_result_line(line, quint8(code));
        const CalibLine c = decode_calib_line(QByteArray::fromStdString(line));
        QCOMPARE(c.kind, CalibLine::Result);
        QCOMPARE(c.cal_status, code);
        QCOMPARE(c.dev_status, 0);
    }
}

// These tests start no process and need no event loop, so they run without an application object.
QTEST_APPLESS_MAIN(TestLineProtocol)
#include "tst_line_protocol.moc"
