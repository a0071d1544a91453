/*
 * Turns command-line arguments into capture options, samples into CSV rows, rows back into
 * samples, and counters into messages. Nothing is kept between calls: parse_replay_header yields
 * the column indexes that parse_replay_row needs for each row under that header, and
 * append_capture_row is handed the first stamp by its caller. A replayed row is tried first in one
 * strict pass; if that declines, a slower reading takes spaces, plus signs and scaled columns, and
 * words the error. Parsers give failures as text, in the result or through an error pointer that
 * must not be null.
 */
#include "capture/capture_format.h"

#include "device/calibration_codes.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace
{

// Raw angles run from 0 to 1048575. The same number is the modulus that wraps a rounded angle in
// parse_replay_row.
constexpr qint64 ANGLE_COUNTS = 1 << 20;
// The range of a signed 24-bit number, -8388608 to 8388607.
constexpr qint64 TURNS_MIN = -(1 << 23);
constexpr qint64 TURNS_MAX = (1 << 23) - 1;
// The range of a signed 20-bit number, -524288 to 524287.
constexpr qint64 SPEED_MIN = -(1 << 19);
constexpr qint64 SPEED_MAX = (1 << 19) - 1;

void append_int(QByteArray &out, qint64 v)
{
    // The longest qint64, -9223372036854775808, has 20 characters, so to_chars cannot run out of
    // room and its error code needs no check.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, int(r.ptr - buf));
}

void append_double(QByteArray &out, double v)
{
    // The shortest form that reads back exactly takes at most 24 characters, as in
    // -2.2250738585072014e-308. It may have an exponent, which read_number accepts.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, int(r.ptr - buf));
}

// is_line_space, inline for the rows' fields.
inline bool space(char c)
{
    // The second test covers tab to carriage return in one comparison: a character below tab wraps
    // to a large unsigned value and fails like one above. Carriage return being included, a CRLF
    // line end disappears in the trimming.
    return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t';
}

// The result views the caller's characters, so it lives no longer than they do; a field of spaces
// alone becomes empty.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Yields one field more than there are commas: an empty line gives one empty field, and "a,,b,"
// gives four. Quotes have no special meaning. The views point into `line`.
std::vector<std::string_view> split_fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (;;) {
        const size_t comma = line.find(',');
        fields.push_back(trim(line.substr(0, comma)));
        if (comma == std::string_view::npos)
            return fields;
        line.remove_prefix(comma + 1);
    }
}

std::string quoted(std::string_view s)
{
    return "'" + std::string(s) + "'";
}

// Reads the whole of `text` as a decimal within lo to hi, both included. `out` is written only on
// success.
bool read_integer(std::string_view text, const char *column, qint64 lo, qint64 hi, qint64 &out,
                  std::string *error)
{
    std::string_view digits = text;
    // from_chars takes a minus but no plus, so one plus is dropped here. "+-5" keeps its plus and
    // is refused, rather than being read as -5.
    if (!digits.empty() && digits.front() == '+' && digits.substr(1, 1) != "-")
        digits.remove_prefix(1);
    qint64 v = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The end pointer must have reached the end of the text, which refuses "12a" and "1.5". A
    // number too long for 64 bits fails here too, before the range test.
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
        *error = std::string(column) + ": " + quoted(text) + " is not an integer";
        return false;
    }
    if (v < lo || v > hi) {
        *error = std::string(column) + ": " + std::to_string(v) + " is outside " +
                 std::to_string(lo) + " to " + std::to_string(hi);
        return false;
    }
    out = v;
    return true;
}

bool read_number(std::string_view text, const char *column, double &out, std::string *error)
{
    // from_chars for double takes no leading "+".
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+' && digits.substr(1, 1) != "-")
        digits.remove_prefix(1);
    double v = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // from_chars also reads "inf" and "nan"; the finite test keeps them out of the later range
    // checks and rounding.
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() ||
        !std::isfinite(v)) {
        *error = std::string(column) + ": " + quoted(text) + " is not a number";
        return false;
    }
    out = v;
    return true;
}

// A row as the recorder writes it: each raw column bare digits, a minus at most, right
// between its commas. Read in one pass, with no cutting of the fields first and no search
// per field; false for any other row (spaces, a plus, too many digits, a field out of range),
// which the general reading then takes, saying what is wrong.
bool read_plain_row(std::string_view line, const ReplayColumns &cols, SampleFields &out)
{
    // The scaled columns need a conversion that only the general reading does.
    if (cols.angle_raw < 0 || cols.speed_raw < 0)
        return false;
    const char *p = line.data();
    const char *const end = p + line.size();
    qint64 v[4] = {}; // t_ms, angle_raw, turns, speed_raw
    int field = 0;
    for (;;) {
        // Columns may stand in any order, so the field's number picks its slot. Other columns,
        // such as t_s, get -1 and are skipped without a look at their content.
        const int slot = field == cols.t_ms        ? 0
                         : field == cols.angle_raw ? 1
                         : field == cols.turns     ? 2
                         : field == cols.speed_raw ? 3
                                                   : -1;
        if (slot >= 0) {
            const bool negative = p != end && *p == '-';
            if (negative)
                ++p;
            const char *const digits = p;
            quint64 x = 0;
            // The unsigned cast makes one comparison reject characters on both sides of the
            // digits. For a very long run x may wrap, which is defined for unsigned values, and
            // the length test below then discards it.
            while (p != end && static_cast<unsigned char>(*p - '0') < 10)
                x = x * 10 + quint64(*p++ - '0');
            // Eighteen digits cannot overflow; longer ones are the general reading's.
            if (p == digits || p - digits > 18 || (p != end && *p != ','))
                return false;
            v[slot] = negative ? -qint64(x) : qint64(x);
        } else {
            const void *comma = std::memchr(p, ',', size_t(end - p));
            p = comma ? static_cast<const char *>(comma) : end;
        }
        ++field;
        // After a trailing comma p equals end, yet the loop runs once more, so the empty last
        // field is counted just as split_fields counts it.
        if (p == end)
            break;
        ++p;
    }
    // No range for t_ms: any value of up to 18 digits is taken. A wrong field count is also left
    // to the general reading, which reports it.
    if (field != cols.count || v[1] < 0 || v[1] >= ANGLE_COUNTS || v[2] < TURNS_MIN ||
        v[2] > TURNS_MAX || v[3] < SPEED_MIN || v[3] > SPEED_MAX)
        return false;
    // Stored only after the last check, so a declined row leaves `out` as it was.
    out.t_ms = v[0];
    out.angle_raw = v[1];
    out.turns = v[2];
    out.speed_raw = v[3];
    return true;
}

} // namespace

// The limits, defaults and exit codes are typed into the text, not built from the constants, so a
// change to DEFAULT_BAUD, BAUD_MIN, BAUD_MAX or a CAPTURE_EXIT code has to be repeated here.
QString capture_usage()
{
    return QStringLiteral(
        "usage: encoder_capture PORT [--baud N] [--seconds S | --samples N] [--no-start]\n"
        "                       [-o FILE.csv]\n"
        "Records the encoder's sample lines as CSV rows: t_ms,t_s,angle_raw,angle_deg,turns,\n"
        "speed_raw,rpm. Without -o, or with -o -, the rows go to standard output.\n"
        "  --baud N      baud rate, 1200 to 12000000 (default 2500000)\n"
        "  --seconds S   stop after S seconds\n"
        "  --samples N   stop after N samples\n"
        "  --no-start    do not send the start command (the device streams on its own)\n"
        "Ctrl-C, SIGTERM or SIGHUP (a closed terminal, unless run under nohup) also stop\n"
        "it; on Windows so do Ctrl-Break, closing the console window, logoff and shutdown.\n"
        "The stop command is sent in every case, and rows reach the file within 250 ms of\n"
        "arriving (a file or pipe that stalls holds back no read of the port: the rows wait\n"
        "for it). The progress line on a terminal and the summary count the gaps in the\n"
        "device's stamps: lines lost on the way.\n"
        "Exit codes: 0 done, 1 output not writable, 2 bad arguments or a port or file that\n"
        "cannot be opened, 3 the device vanished, 4 no sample line received.\n");
}

// Reads from left to right and stops at the first error or help request. An option given twice
// keeps its last value, while a second port is an error.
CaptureArgs parse_capture_args(const QStringList &args)
{
    CaptureArgs out;
    CaptureOptions &opt = out.options;
    bool have_port = false;
    auto bad = [&](const QString &error) {
        out.outcome = CaptureArgs::Bad;
        out.error = error;
        return out;
    };

    for (int i = 0; i < args.size(); ++i) {
        QString name = args[i];
        std::optional<QString> inline_value;
        // Only the long form may carry its value after "=", and the first "=" splits:
        // "--output=a=b" names the file "a=b".
        if (name.startsWith(QLatin1String("--")) && name.contains(QLatin1Char('='))) {
            const int eq = name.indexOf(QLatin1Char('='));
            inline_value = name.mid(eq + 1);
            name = name.left(eq);
        }
        // Advances i when it takes the next argument, so an option must call it just once. That
        // argument is taken whatever it looks like, which is what lets "-o -" work.
        auto value = [&]() -> std::optional<QString> {
            if (inline_value)
                return inline_value;
            if (i + 1 < args.size())
                return args[++i];
            return std::nullopt;
        };

        if (name == QLatin1String("-h") || name == QLatin1String("--help")) {
            out.outcome = CaptureArgs::Help;
            return out;
        }
        if (name == QLatin1String("--no-start")) {
            if (inline_value)
                return bad(QStringLiteral("--no-start takes no value"));
            opt.send_start = false;
        } else if (name == QLatin1String("--baud")) {
            const auto v = value();
            if (!v)
                return bad(QStringLiteral("--baud needs a value"));
            QString why;
            // Blank text is refused before parse_baud_text sees it, so "--baud=" is an error
            // whatever that function makes of an empty string.
            const std::optional<int> baud =
                v->trimmed().isEmpty() ? std::nullopt : parse_baud_text(*v, DEFAULT_BAUD, &why);
            if (!baud)
                return bad(QStringLiteral("--baud: '%1' is not a decimal integer").arg(*v));
            if (*baud < BAUD_MIN || *baud > BAUD_MAX)
                return bad(QStringLiteral("--baud: %1 is outside %2 to %3")
                               .arg(QString::number(*baud), QString::number(BAUD_MIN),
                                    QString::number(BAUD_MAX)));
            opt.baud = *baud;
        } else if (name == QLatin1String("--seconds")) {
            const auto v = value();
            if (!v)
                return bad(QStringLiteral("--seconds needs a value"));
            bool ok = false;
            const double s = v->trimmed().toDouble(&ok);
            if (!ok || !std::isfinite(s))
                return bad(QStringLiteral("--seconds: '%1' is not a number").arg(*v));
            // The upper limit keeps the session's conversion to int milliseconds in range: 2000000
            // s is 2000000000 ms, below the int maximum of 2147483647.
            if (s <= 0 || s > CAPTURE_MAX_SECONDS)
                return bad(QStringLiteral("--seconds: %1 is outside 0 (excluded) to %2")
                               .arg(v->trimmed(), QString::number(CAPTURE_MAX_SECONDS, 'f', 0)));
            opt.seconds = s;
        } else if (name == QLatin1String("--samples")) {
            const auto v = value();
            if (!v)
                return bad(QStringLiteral("--samples needs a value"));
            bool ok = false;
            const qint64 n = v->trimmed().toLongLong(&ok, 10);
            if (!ok)
                return bad(QStringLiteral("--samples: '%1' is not an integer").arg(*v));
            if (n <= 0)
                return bad(
                    QStringLiteral("--samples: %1 is not a positive count").arg(v->trimmed()));
            opt.samples = n;
        } else if (name == QLatin1String("-o") || name == QLatin1String("--output")) {
            const auto v = value();
            if (!v || v->isEmpty())
                return bad(
                    QStringLiteral("%1 needs a file name (or - for standard output)").arg(name));
            opt.output = *v;
        } else if (name.startsWith(QLatin1Char('-')) && name.size() > 1) {
            return bad(QStringLiteral("unknown option %1").arg(name));
        } else if (have_port) {
            // Both names go in through one arg call, so a "%2" inside the port's name is not taken
            // for a placeholder.
            return bad(QStringLiteral("one port only: %1 and %2").arg(opt.port, name));
        } else if (name.isEmpty()) {
            return bad(QStringLiteral("the port name is empty"));
        } else {
            opt.port = name;
            have_port = true;
        }
    }
    if (!have_port)
        return bad(QStringLiteral("no port given"));
    // Checked after the loop, so the order of the two options does not matter.
    if (opt.seconds && opt.samples)
        return bad(QStringLiteral("--seconds and --samples exclude each other"));
    out.outcome = CaptureArgs::Run;
    return out;
}

// The columns must keep the order of CAPTURE_CSV_HEADER, because parse_replay_header finds them by
// name in that line.
void append_capture_row(QByteArray &out, const SampleFields &f, qint64 first_t_ms)
{
    // Subtracting as unsigned wraps where a signed difference could overflow, which is undefined.
    // A stamp earlier than the first gives a negative result.
    const qint64 rel = qint64(quint64(f.t_ms) - quint64(first_t_ms));
    // Sign and magnitude are written apart, so that -5 ms becomes "-0.005"; a plain division by
    // 1000 would give 0 and lose the minus.
    const quint64 mag = rel < 0 ? 0 - quint64(rel) : quint64(rel);
    // Three digits with leading zeros: 12045 ms gives "045" here and 12 below, together "12.045".
    char ms[4] = {char('0' + mag % 1000 / 100), char('0' + mag % 100 / 10), char('0' + mag % 10)};

    append_int(out, f.t_ms);
    out.append(rel < 0 ? ",-" : ",");
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, mag / 1000);
    out.append(buf, int(r.ptr - buf));
    out.append('.');
    out.append(ms, 3);
    out.append(',');
    const SampleValues v = scale_sample(f);
    append_int(out, f.angle_raw);
    out.append(',');
    append_double(out, v.ang);
    out.append(',');
    append_int(out, f.turns);
    out.append(',');
    append_int(out, f.speed_raw);
    out.append(',');
    append_double(out, v.rpm);
    out.append('\n');
}

QString register_reply_text(const RegisterReply &r)
{
    return QStringLiteral("register reply: addr 0x%1 value 0x%2 (%3) status 0x%4 crc 0x%5")
        .arg(QString::asprintf("%02X", unsigned(r.addr)),
             QString::asprintf("%04X", unsigned(r.value)), QString::number(r.value),
             QString::asprintf("%02X", unsigned(r.status)),
             QString::asprintf("%02X", unsigned(r.crc)));
}

// Every kind but Progress is worded as a result, so the caller has to sort out None first, as
// CaptureSession::_handle_line does.
QString calib_line_text(const CalibLine &c)
{
    if (c.kind == CalibLine::Progress)
        return QStringLiteral("calibration: command %1 of 10 sent").arg(QString::number(c.n));
    return QStringLiteral("calibration result: CAL status %1 (%2), device status 0x%3")
        .arg(QString::number(c.cal_status), calib_status_text(c.cal_status),
             QString::asprintf("%02X", unsigned(c.dev_status)));
}

QString capture_gaps_text(qint64 gaps, qint64 lines)
{
    if (gaps == 0)
        return QStringLiteral("0 gaps in the stamps");
    return QStringLiteral("%1 %2 in the stamps (about %3 lines lost)")
        .arg(QString::number(gaps), gaps == 1 ? QStringLiteral("gap") : QStringLiteral("gaps"),
             QString::number(lines));
}

QString capture_progress_text(const CaptureProgress &p)
{
    // The time left is rounded up, so 0.2 s shows as 1 and 0 appears only when nothing remains;
    // the elapsed time is rounded to the nearest second.
    const QString time = p.left_s
                             ? QStringLiteral("%1 s, %2 s left")
                                   .arg(QString::number(p.elapsed_s, 'f', 0),
                                        QString::number(std::ceil(*p.left_s), 'f', 0))
                             : QStringLiteral("%1 s").arg(QString::number(p.elapsed_s, 'f', 0));
    return QStringLiteral("%1: %2 samples, %3 lines/s, %4 bytes, %5 lines of no known kind, %6")
        .arg(time, QString::number(p.samples), QString::number(p.lines_per_s, 'f', 0),
             QString::number(p.bytes), QString::number(p.unknown),
             capture_gaps_text(p.gaps, p.gap_lines));
}

std::optional<ReplayColumns> parse_replay_header(std::string_view line, std::string *error)
{
    // Spreadsheets often save UTF-8 with a byte order mark.
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    // Left in place, the mark would become part of the first column's name, and t_ms would be
    // reported missing.
    if (line.substr(0, BOM.size()) == BOM)
        line.remove_prefix(BOM.size());

    const std::vector<std::string_view> names = split_fields(line);
    ReplayColumns cols;
    cols.count = int(names.size());
    struct Known {
        std::string_view name;
        int ReplayColumns::*where;
    };
    static constexpr Known KNOWN[] = {
        {"t_ms", &ReplayColumns::t_ms},           {"angle_raw", &ReplayColumns::angle_raw},
        {"angle_deg", &ReplayColumns::angle_deg}, {"turns", &ReplayColumns::turns},
        {"speed_raw", &ReplayColumns::speed_raw}, {"rpm", &ReplayColumns::rpm},
    };
    // Names must match exactly, case included. Unknown columns are passed over but still count in
    // cols.count, which each row has to match.
    for (int i = 0; i < cols.count; ++i) {
        for (const Known &k : KNOWN) {
            if (names[size_t(i)] != k.name)
                continue;
            if (cols.*k.where >= 0) {
                *error = "header: column " + std::string(k.name) + " appears twice";
                return std::nullopt;
            }
            cols.*k.where = i;
        }
    }
    std::string missing;
    auto need = [&](bool present, const char *what) {
        if (!present)
            missing += missing.empty() ? what : std::string(", ") + what;
    };
    // Every lack is collected before failing, so one message names them all. Either column of a
    // raw and scaled pair is enough.
    need(cols.t_ms >= 0, "t_ms");
    need(cols.angle_raw >= 0 || cols.angle_deg >= 0, "angle_raw or angle_deg");
    need(cols.turns >= 0, "turns");
    need(cols.speed_raw >= 0 || cols.rpm >= 0, "speed_raw or rpm");
    if (!missing.empty()) {
        *error = "header: no column " + missing + " in " + quoted(trim(line));
        return std::nullopt;
    }
    return cols;
}

bool parse_replay_row(std::string_view line, const ReplayColumns &cols, SampleFields &out,
                      std::string *error)
{
    if (read_plain_row(line, cols, out))
        return true;
    // Cut without allocating: a report reads millions of rows through here. Only a header of
    // more columns than the stack holds takes the general split.
    constexpr int STACK_FIELDS = 32;
    std::string_view stack[STACK_FIELDS];
    std::vector<std::string_view> many;
    int count = 0;
    const char *const p = line.data();
    const size_t n = line.size();
    size_t field = 0;
    // Counts on past the array's end without storing, so that the field count is right for the
    // comparison with the header.
    auto cut = [&](size_t comma) {
        if (count < STACK_FIELDS)
            stack[count] = std::string_view(p + field, comma - field);
        ++count;
        field = comma + 1;
    };
    size_t i = 0;
#if defined(__GNUC__) && Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    // Fields are short: eight bytes at a time, each comma found by a bit of its byte, beats a
    // library search per field.
    constexpr quint64 COMMAS = 0x2C2C2C2C2C2C2C2CULL;
    constexpr quint64 LOW7 = 0x7F7F7F7F7F7F7F7FULL;
    for (; i + 8 <= n; i += 8) {
        quint64 x;
        // memcpy reads the eight bytes at any alignment.
        std::memcpy(&x, p + i, 8);
        const quint64 y = x ^ COMMAS; // a zero byte where a comma was
        // Sets the top bit of exactly those bytes of y that are zero. A zero byte gives 0x7F,
        // inverted 0x80; a byte of 0x01 gives 0xFF, inverted 0. The largest sum is 0x7F + 0x7F =
        // 0xFE, so no carry reaches the neighbouring byte.
        quint64 zero = ~(((y & LOW7) + LOW7) | y | LOW7);
        while (zero) {
            // The lowest set bit is the leftmost comma, as little-endian order puts p[i] in the
            // lowest byte. A comma in byte 2 sets bit 23, and 23 >> 3 is 2.
            cut(i + size_t(__builtin_ctzll(zero) >> 3));
            // Clears the bit just used. Commas thus come from left to right, as cut needs to know
            // where each field starts.
            zero &= zero - 1;
        }
    }
#endif
    // Takes the last zero to seven bytes, or the whole line where the block above is not compiled.
    for (; i < n; ++i)
        if (p[i] == ',')
            cut(i);
    // The last field has no comma after it; the line's end stands in for one.
    cut(n);
    // Must come before the first use of at(): equal counts are what make the header's indexes
    // valid for this row.
    if (count != cols.count) {
        *error =
            std::to_string(count) + " fields where the header has " + std::to_string(cols.count);
        return false;
    }
    if (count > STACK_FIELDS)
        many = split_fields(line);
    // Fields on the stack are trimmed only when asked for, so unused columns cost nothing; those
    // from split_fields are trimmed already.
    auto at = [&](int column) {
        return count > STACK_FIELDS ? many[size_t(column)] : trim(stack[column]);
    };
    constexpr qint64 I64_MIN = std::numeric_limits<qint64>::min();
    constexpr qint64 I64_MAX = std::numeric_limits<qint64>::max();

    // Filled apart from `out`, so a row that fails halfway changes nothing for the caller.
    SampleFields f;
    if (!read_integer(at(cols.t_ms), "t_ms", I64_MIN, I64_MAX, f.t_ms, error))
        return false;
    if (cols.angle_raw >= 0) {
        if (!read_integer(at(cols.angle_raw), "angle_raw", 0, ANGLE_COUNTS - 1, f.angle_raw, error))
            return false;
    } else {
        double deg = 0;
        if (!read_number(at(cols.angle_deg), "angle_deg", deg, error))
            return false;
        if (deg < 0 || deg >= 360) {
            *error = "angle_deg: " + quoted(at(cols.angle_deg)) + " is outside 0 to below 360";
            return false;
        }
        // Rounding can reach one full turn: a quotient of 1048575.7 becomes 1048576, which the
        // modulus brings back to 0, inside the raw range.
        f.angle_raw = std::llround(deg / ANGLE_STEP_DEG) % ANGLE_COUNTS;
    }
    if (!read_integer(at(cols.turns), "turns", TURNS_MIN, TURNS_MAX, f.turns, error))
        return false;
    if (cols.speed_raw >= 0) {
        if (!read_integer(at(cols.speed_raw), "speed_raw", SPEED_MIN, SPEED_MAX, f.speed_raw,
                          error))
            return false;
    } else {
        double rpm = 0;
        if (!read_number(at(cols.rpm), "rpm", rpm, error))
            return false;
        // Kept as a double until the range is checked, since converting a double that does not fit
        // a qint64 is undefined. The limits apply after rounding, so 524287.3 counts still pass as
        // 524287.
        const double counts = std::nearbyint(rpm / RPM_STEP);
        if (counts < double(SPEED_MIN) || counts > double(SPEED_MAX)) {
            *error = "rpm: " + quoted(at(cols.rpm)) + " is outside " +
                     std::to_string(double(SPEED_MIN) * RPM_STEP) + " to " +
                     std::to_string(double(SPEED_MAX) * RPM_STEP);
            return false;
        }
        f.speed_raw = qint64(counts);
    }
    out = f;
    return true;
}
