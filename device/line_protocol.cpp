#include "device/line_protocol.h"

#include <QRegularExpression>
#include <QRegularExpressionMatch>
#include <QStringView>

#include <charconv>
#include <climits>

// Whitespace and digits are ASCII throughout: the control characters 0x1C..0x1F and non-ASCII
// spaces neither separate tokens nor fill gaps, and a non-ASCII character spoils a token. The
// calibration searches are caseless in Unicode, so U+017F (long s) matches "s" there.

namespace
{

struct Token {
    const char *p;
    int n;
};

// Splits at runs of line whitespace into `out` (room for `cap` tokens). Returns the number of
// tokens, or cap + 1 as soon as there are more than `cap`.
int split_tokens(const char *d, int size, Token *out, int cap)
{
    int count = 0;
    int i = 0;
    while (true) {
        while (i < size && is_line_space(d[i]))
            ++i;
        if (i == size)
            return count;
        const int b = i;
        while (i < size && !is_line_space(d[i]))
            ++i;
        if (count == cap)
            return cap + 1;
        out[count++] = {d + b, i - b};
    }
}

bool has_non_ascii(const char *d, int size)
{
    for (int i = 0; i < size; ++i)
        if (static_cast<unsigned char>(d[i]) >= 0x80)
            return true;
    return false;
}

// Class of every byte: a hexadecimal digit's value (0..15), line whitespace, or anything else.
constexpr unsigned char C_SPACE = 0x40;
constexpr unsigned char C_OTHER = 0x80;

struct ByteClasses {
    unsigned char of[256] = {};
    constexpr ByteClasses()
    {
        for (int c = 0; c < 256; ++c)
            of[c] = C_OTHER;
        for (int c = '0'; c <= '9'; ++c)
            of[c] = static_cast<unsigned char>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c)
            of[c] = static_cast<unsigned char>(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; ++c)
            of[c] = static_cast<unsigned char>(c - 'A' + 10);
        for (char c : {' ', '\t', '\r', '\n', '\v', '\f'})
            of[static_cast<unsigned char>(c)] = C_SPACE;
    }
};
constexpr ByteClasses BYTE_CLASS;

inline unsigned char byte_class(const char *p)
{
    return BYTE_CLASS.of[static_cast<unsigned char>(*p)];
}

int digit_value(char c, int base)
{
    const int v = byte_class(&c);
    return v < base ? v : -1;
}

// A whole token as an optional sign, for base 16 an optional "0x"/"0X", then one or more
// digits. Values outside qint64 are no match.
std::optional<qint64> parse_integer(Token t, int base)
{
    const char *p = t.p;
    const char *const end = t.p + t.n;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    if (base == 16 && end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    if (p == end)
        return std::nullopt;
    // So few digits cannot leave qint64: no overflow check per digit.
    if (end - p <= (base == 16 ? 15 : 18)) {
        quint64 mag = 0;
        for (; p < end; ++p) {
            const int v = digit_value(*p, base);
            if (v < 0)
                return std::nullopt;
            mag = mag * quint64(base) + quint64(v);
        }
        return negative ? qint64(0 - mag) : qint64(mag);
    }
    const quint64 limit = negative ? quint64(1) << 63 : quint64(LLONG_MAX);
    quint64 mag = 0;
    for (; p < end; ++p) {
        const int v = digit_value(*p, base);
        if (v < 0 || mag > (limit - quint64(v)) / quint64(base))
            return std::nullopt;
        mag = mag * quint64(base) + quint64(v);
    }
    return negative ? qint64(0 - mag) : qint64(mag);
}

// The line as ASCII bytes: itself when it is plain ASCII, else with invalid UTF-8 dropped.
// Returns false when valid non-ASCII characters remain, which no token of a sample or register
// reply line can hold. `keep` owns the cleaned bytes.
bool ascii_reading(const char *&d, int &size, QByteArray &keep)
{
    if (!has_non_ascii(d, size))
        return true;
    keep = drop_invalid_utf8(QByteArray::fromRawData(d, size));
    if (has_non_ascii(keep.constData(), keep.size()))
        return false;
    d = keep.constData();
    size = keep.size();
    return true;
}

// Length of the UTF-8 sequence at `p` (`avail` bytes left) and whether it is valid. An invalid
// sequence covers its maximal valid prefix (at least one byte), so decoding resumes at the byte
// that broke it.
int utf8_sequence(const unsigned char *p, int avail, bool &valid)
{
    const unsigned char c = p[0];
    valid = false;
    if (c < 0x80) {
        valid = true;
        return 1;
    }
    int need;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0)
            lo = 0xA0; // overlong
        else if (c == 0xED)
            hi = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0)
            lo = 0x90; // overlong
        else if (c == 0xF4)
            hi = 0x8F; // above U+10FFFF
    } else {
        return 1;
    }
    for (int k = 1; k <= need; ++k) {
        if (k >= avail || p[k] < lo || p[k] > hi)
            return k;
        lo = 0x80;
        hi = 0xBF;
    }
    valid = true;
    return need + 1;
}

// Hexadecimal digits (ASCII, already matched) to an int; nothing when the value exceeds INT_MAX.
std::optional<int> hex_to_int(QStringView digits)
{
    qint64 v = 0;
    for (const QChar c : digits) {
        v = v * 16 + digit_value(char(c.unicode()), 16);
        if (v > INT_MAX)
            return std::nullopt;
    }
    return int(v);
}

// Whether "self" occurs in the ASCII text, in any letter case.
bool contains_self(const char *d, int size)
{
    for (int i = 0; i + 4 <= size; ++i)
        if ((d[i] | 0x20) == 's' && (d[i + 1] | 0x20) == 'e' && (d[i + 2] | 0x20) == 'l' &&
            (d[i + 3] | 0x20) == 'f')
            return true;
    return false;
}

// The end of the token that starts at `p`, or nullptr when it holds a non-ASCII byte, which
// only the general path can read (dropped invalid UTF-8 may join or split tokens).
const char *token_end(const char *p, const char *end)
{
    for (; p < end; ++p) {
        const unsigned char c = byte_class(p);
        if (c == C_SPACE)
            return p;
        if (c == C_OTHER && static_cast<unsigned char>(*p) >= 0x80)
            return nullptr;
    }
    return p;
}

// Unsigned so that values beyond a byte spill into their neighbours, and negative ones spread
// their sign bits, with two's complement wrap-around instead of undefined shifts.
SampleFields combine_sample(qint64 t_ms, const quint64 (&b)[9])
{
    const qint64 angle_raw = qint64(b[0] | (b[1] << 8) | ((b[2] & 0x0F) << 16));
    quint64 turns = b[3] | (b[4] << 8) | (b[5] << 16);
    if (turns & 0x800000)
        turns -= 16777216;
    quint64 speed_raw = b[6] | (b[7] << 8) | ((b[8] & 0x0F) << 16);
    if (speed_raw & 0x80000)
        speed_raw -= 1048576;

    SampleFields f;
    f.t_ms = t_ms;
    f.angle_raw = angle_raw;
    f.turns = qint64(turns);
    f.speed_raw = qint64(speed_raw);
    return f;
}

// The sample line decoder's general path: any line, UTF-8 reading included.
std::optional<SampleFields> decode_sample_general(const char *data, int size)
{
    QByteArray keep;
    if (!ascii_reading(data, size, keep))
        return std::nullopt;

    constexpr int TOKENS = 10;
    Token tok[TOKENS];
    if (split_tokens(data, size, tok, TOKENS) != TOKENS)
        return std::nullopt;

    const std::optional<qint64> t_ms = parse_integer(tok[0], 10);
    if (!t_ms)
        return std::nullopt;
    quint64 b[TOKENS - 1];
    for (int i = 0; i < TOKENS - 1; ++i) {
        const std::optional<qint64> v = parse_integer(tok[i + 1], 16);
        if (!v)
            return std::nullopt;
        b[i] = quint64(*v);
    }
    return combine_sample(*t_ms, b);
}

// "0x" and the byte as two upper-case hexadecimal digits.
void append_hex_byte(std::string &out, unsigned b)
{
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    out.append("0x");
    out.push_back(DIGITS[(b >> 4) & 0xF]);
    out.push_back(DIGITS[b & 0xF]);
}

} // namespace

bool is_line_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

QByteArray strip_line(const QByteArray &line)
{
    const char *const d = line.constData();
    int b = 0;
    int e = line.size();
    while (b < e && is_line_space(d[b]))
        ++b;
    while (e > b && is_line_space(d[e - 1]))
        --e;
    return (b == 0 && e == line.size()) ? line : line.mid(b, e - b);
}

QByteArray drop_invalid_utf8(const QByteArray &line)
{
    const auto *const d = reinterpret_cast<const unsigned char *>(line.constData());
    const int n = line.size();
    QByteArray out;
    int kept_from = 0; // start of the valid run not yet copied to `out`
    bool dropped = false;
    for (int i = 0; i < n;) {
        bool valid;
        const int len = utf8_sequence(d + i, n - i, valid);
        if (!valid) {
            if (!dropped)
                out.reserve(n - len);
            out.append(line.constData() + kept_from, i - kept_from);
            kept_from = i + len;
            dropped = true;
        }
        i += len;
    }
    if (!dropped)
        return line;
    out.append(line.constData() + kept_from, n - kept_from);
    return out;
}

std::optional<SampleValues> decode_sample_line(const QByteArray &line)
{
    return decode_sample_line(line.constData(), line.size());
}

std::optional<SampleValues> decode_sample_line(const char *data, int size)
{
    const std::optional<SampleFields> f = decode_sample_fields(data, size);
    if (!f)
        return std::nullopt;
    return scale_sample(*f);
}

std::optional<SampleValues> decode_sample_line_general(const char *data, int size)
{
    const std::optional<SampleFields> f = decode_sample_general(data, size);
    if (!f)
        return std::nullopt;
    return scale_sample(*f);
}

SampleValues scale_sample(const SampleFields &f)
{
    SampleValues s;
    s.t_ms = f.t_ms;
    s.ang = double(f.angle_raw) * ANGLE_STEP_DEG;
    s.trn = f.turns;
    s.rpm = double(f.speed_raw) * RPM_STEP;
    return s;
}

void append_sample_line(std::string &out, const SampleFields &f)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    const auto angle = quint64(f.angle_raw) & 0xFFFFF;
    const auto turns = quint64(f.turns) & 0xFFFFFF;
    const auto speed = quint64(f.speed_raw) & 0xFFFFF;
    const quint64 bytes[9] = {
        angle & 0xFF, (angle >> 8) & 0xFF, angle >> 16,
        turns & 0xFF, (turns >> 8) & 0xFF, turns >> 16,
        speed & 0xFF, (speed >> 8) & 0xFF, speed >> 16,
    };
    char line[20 + 9 * 3 + 2];
    char *p = std::to_chars(line, line + 20, f.t_ms).ptr;
    for (const quint64 b : bytes) {
        *p++ = ' ';
        *p++ = HEX[b >> 4];
        *p++ = HEX[b & 0xF];
    }
    *p++ = '\r';
    *p++ = '\n';
    out.append(line, size_t(p - line));
}

void append_register_reply(std::string &out, quint8 addr, quint16 value)
{
    const unsigned bytes[5] = {0x52, 0x00, addr, value & 0xFFu, unsigned(value) >> 8};
    unsigned check = 0;
    for (const unsigned b : bytes) {
        append_hex_byte(out, b);
        out.push_back(' ');
        check ^= b;
    }
    append_hex_byte(out, check);
    out.append("\r\n");
}

void append_calib_progress_line(std::string &out, int n)
{
    out.append("Self calibration #" + std::to_string(n) + " cmd 0xA2 sent\r\n");
}

void append_calib_result_line(std::string &out, quint8 cal_status)
{
    out.append("Self Cal RESULT = CMD 0xA2, Status 0x00, CAL Status ");
    append_hex_byte(out, cal_status);
    out.append("\r\n");
}

std::optional<SampleFields> decode_sample_fields(const char *data, int size)
{
    // The device's own form (a decimal timestamp and nine two-digit bytes) is read in one pass
    // without allocation; any other form of token goes through parse_integer, and a line with
    // a byte outside ASCII through the general path.
    const char *p = data;
    const char *const end = data + size;
    while (p < end && byte_class(p) == C_SPACE)
        ++p;

    const char *const t_begin = p;
    const char *t_end = token_end(p, end);
    if (!t_end)
        return decode_sample_general(data, size);
    const std::optional<qint64> t_ms = parse_integer(Token{t_begin, int(t_end - t_begin)}, 10);
    if (!t_ms)
        return std::nullopt;
    p = t_end;

    quint64 b[9];
    for (int i = 0; i < 9; ++i) {
        while (p < end && byte_class(p) == C_SPACE)
            ++p;
        if (p == end)
            return std::nullopt;
        const char *q = p;
        if (end - q >= 4 && q[0] == '0' && (q[1] | 0x20) == 'x')
            q += 2;
        if (end - q >= 2) {
            const unsigned hi = byte_class(q);
            const unsigned lo = byte_class(q + 1);
            if ((hi | lo) < 16 && (end - q == 2 || byte_class(q + 2) == C_SPACE)) {
                b[i] = hi << 4 | lo;
                p = q + 2;
                continue;
            }
        }
        const char *const e = token_end(p, end);
        if (!e)
            return decode_sample_general(data, size);
        const std::optional<qint64> v = parse_integer(Token{p, int(e - p)}, 16);
        if (!v)
            return std::nullopt;
        b[i] = quint64(*v);
        p = e;
    }
    while (p < end && byte_class(p) == C_SPACE)
        ++p;
    if (p != end) // an eleventh token, unless it is made only of bytes that UTF-8 reading drops
        return has_non_ascii(p, int(end - p)) ? decode_sample_general(data, size) : std::nullopt;
    return combine_sample(*t_ms, b);
}

std::optional<RegisterReply> decode_register_reply(const QByteArray &line)
{
    // Splitting skips surrounding whitespace, so the line needs no stripping of its own.
    const char *data = line.constData();
    int size = line.size();
    QByteArray keep;
    if (!ascii_reading(data, size, keep))
        return std::nullopt;

    constexpr int TOKENS = 6;
    Token tok[TOKENS];
    if (split_tokens(data, size, tok, TOKENS) != TOKENS)
        return std::nullopt;

    int v[TOKENS];
    for (int i = 0; i < TOKENS; ++i) {
        const Token t = tok[i];
        if (t.n < 4 || t.n > 5 || t.p[0] != '0' || (t.p[1] != 'x' && t.p[1] != 'X'))
            return std::nullopt;
        int value = 0;
        for (int k = 2; k < t.n; ++k) {
            const int d = digit_value(t.p[k], 16);
            if (d < 0)
                return std::nullopt;
            value = value * 16 + d;
        }
        v[i] = value & 0xFF; // of a three-digit token only the last two digits count
    }
    if (v[0] != 0x52)
        return std::nullopt;

    RegisterReply r;
    r.cmd = v[0];
    r.status = v[1];
    r.addr = v[2];
    r.value = v[4] * 256 + v[3];
    r.crc = v[5];
    return r;
}

CalibLine decode_calib_line(const QByteArray &line)
{
    // Without Unicode properties \s is the six ASCII whitespace characters and \d ASCII digits.
    static const QRegularExpression progress(
        QStringLiteral(R"(self\s*calibration\s*#\s*(\d+)\s*cmd\s*0xa2\s*sent)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression result(
        QStringLiteral(
            R"(self\s*cal\s*result\s*=\s*cmd\s*0x([0-9a-f]+)\s*,\s*status\s*0x([0-9a-f]+))"
            R"(\s*,\s*cal\s*status\s*0x([0-9a-f]+))"),
        QRegularExpression::CaseInsensitiveOption);

    CalibLine out;
    // Both kinds begin with "self". Outside ASCII a caseless "s" has other forms and dropped
    // bytes may join the letters, so only a plain ASCII line can be ruled out this early.
    const char *const raw = line.constData();
    if (!has_non_ascii(raw, line.size()) && !contains_self(raw, line.size()))
        return out;
    const QByteArray utf8 = drop_invalid_utf8(line);
    const int size = utf8.size();
    if (size <= 0) // also tells GCC that fromUtf8 below never takes its strlen path
        return out;
    // With an explicit size, so that a NUL byte does not end the text.
    const QString text = QString::fromUtf8(utf8.constData(), size);

    const QRegularExpressionMatch p = progress.match(text);
    if (p.hasMatch()) {
        QStringView digits = p.capturedView(1);
        while (digits.size() > 1 && digits.front() == QLatin1Char('0'))
            digits = digits.mid(1);
        out.kind = CalibLine::Progress;
        out.n = digits.size() > 2 ? 10 : qBound(1, digits.toInt(), 10);
        return out;
    }

    const QRegularExpressionMatch r = result.match(text);
    if (!r.hasMatch())
        return out;
    QStringView cmd = r.capturedView(1);
    while (cmd.size() > 2 && cmd.front() == QLatin1Char('0'))
        cmd = cmd.mid(1);
    if (cmd.compare(QLatin1String("a2"), Qt::CaseInsensitive) != 0)
        return out;
    const std::optional<int> dev_status = hex_to_int(r.capturedView(2));
    const std::optional<int> cal_status = hex_to_int(r.capturedView(3));
    if (!dev_status || !cal_status)
        return out;
    out.kind = CalibLine::Result;
    out.cal_status = *cal_status;
    out.dev_status = *dev_status;
    return out;
}

QByteArray register_write_command(const QString &addr, const QString &value)
{
    return "W," + addr.toLatin1() + ',' + value.toLatin1() + "\r\n";
}

QByteArray register_read_command(const QString &addr)
{
    return "R," + addr.toLatin1() + "\r\n";
}
