#pragma once

// The text protocol spoken on the serial line: commands the console sends and
// the four kinds of line the device sends. Everything here is pure and
// allocation-free on the hot path so that the reader can decode at line rate.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

// Commands, ASCII, each ended by CR LF. Written unchanged through the reader.
inline constexpr char CMD_START[] = "S\r\n";
inline constexpr char CMD_STOP[] = "T\r\n";
inline constexpr char CMD_RESET[] = "Z\r\n";
inline constexpr char CMD_ERROR[] = "X\r\n";
inline constexpr char CMD_CALIB[] = "C\r\n";

// Device scale factors: 360 / 2^20 degrees per count and 234375 / 2^21 RPM per count.
inline constexpr double ANGLE_STEP_DEG = 0.00034332275390625;
inline constexpr double RPM_STEP = 0.11175870895385742;

// Bytes after the last line feed beyond this can be no line of any kind.
inline constexpr int MAX_PENDING_LINE_BYTES = 65536;

// One decoded sample line, before the reader moves it to its time base.
struct SampleValues
{
    qint64 t_ms = 0;
    double ang = 0.0;
    qint64 trn = 0;
    double rpm = 0.0;
};

// The same sample line as the counts the device sent, before scaling: the
// angle and speed fields as combined from their bytes, the turns as a signed count.
struct SampleFields
{
    qint64 t_ms = 0;
    qint64 angle_raw = 0;
    qint64 turns = 0;
    qint64 speed_raw = 0;
};

struct RegisterReply
{
    int cmd = 0;
    int status = 0;
    int addr = 0;
    int value = 0;
    int crc = 0;
};

struct CalibLine
{
    enum Kind { None, Progress, Result };
    Kind kind = None;
    int n = 0;          // Progress: command number, clamped to 1..10
    int cal_status = 0; // Result: CAL status code
    int dev_status = 0; // Result: device status
};

// Space, tab, CR, LF, vertical tab, form feed.
bool is_line_space(char c);

// Removes leading and trailing whitespace bytes.
QByteArray strip_line(const QByteArray &line);

// Drops byte sequences that are not valid UTF-8 (no replacement character).
// Returns the input unchanged (no copy) when it is already valid.
QByteArray drop_invalid_utf8(const QByteArray &line);

// The decoders take one cut and stripped line and do their own UTF-8 reading.
// A line that does not fit is no match; they never report.
std::optional<SampleValues> decode_sample_line(const QByteArray &line);
std::optional<SampleValues> decode_sample_line(const char *data, int size);
// The general path behind the fast one: any line, UTF-8 reading included. Both give the
// same result for every line; the fast path only saves work on the device's own form.
std::optional<SampleValues> decode_sample_line_general(const char *data, int size);
std::optional<RegisterReply> decode_register_reply(const QByteArray &line);
// The sample line decoder stops here; decode_sample_line is this then scale_sample.
std::optional<SampleFields> decode_sample_fields(const char *data, int size);
SampleValues scale_sample(const SampleFields &f);

// Appends the device's own form of a sample line: the timestamp in decimal, the nine
// bytes as two upper-case hexadecimal digits, single spaces, CR LF. Each field is cut
// to its width (20, 24 and 20 bits), so counts in range decode back unchanged.
void append_sample_line(std::string &out, const SampleFields &f);
CalibLine decode_calib_line(const QByteArray &line);

// The device's own form of its other lines, each ended by CR LF. A register reply is
// "0x52 0x00 0xAA 0xLL 0xHH 0xCC": the address, the value low byte first, and the XOR of the
// five bytes before it. A calibration step is "Self calibration #N cmd 0xA2 sent", and the
// result "Self Cal RESULT = CMD 0xA2, Status 0x00, CAL Status 0xCC".
void append_register_reply(std::string &out, quint8 addr, quint16 value);
void append_calib_progress_line(std::string &out, int n);
void append_calib_result_line(std::string &out, quint8 cal_status);

// "W,1A,1234\r\n" and "R,1A\r\n" from entries already checked by the caller.
QByteArray register_write_command(const QString &addr, const QString &value);
QByteArray register_read_command(const QString &addr);

// Cuts every complete line out of `buf`, calls `on_line(const char *begin, int size)`
// with each line stripped of surrounding whitespace (empty lines included), then
// removes the consumed bytes once, so the work is linear in the bytes handled.
// Bytes after the last line feed stay in `buf` unless they exceed
// MAX_PENDING_LINE_BYTES: then they are dropped, and `discarding` is set so that
// the rest of that over-long line, up to its line feed, is dropped too.
template <typename F>
void cut_lines(QByteArray &buf, bool &discarding, F &&on_line)
{
    const char *const data = buf.constData();
    const int n = buf.size();
    int pos = 0;
    while (pos < n) {
        const void *hit = std::memchr(data + pos, '\n', size_t(n - pos));
        if (!hit)
            break;
        const int lf = int(static_cast<const char *>(hit) - data);
        if (discarding) {
            discarding = false;
        } else {
            int b = pos;
            int e = lf;
            while (b < e && is_line_space(data[b]))
                ++b;
            while (e > b && is_line_space(data[e - 1]))
                --e;
            on_line(data + b, e - b);
        }
        pos = lf + 1;
    }
    if (n - pos > MAX_PENDING_LINE_BYTES) {
        pos = n;
        discarding = true;
    }
    if (pos == n)
        buf.resize(0); // keeps a reserved capacity, where clear() would give it back
    else if (pos > 0)
        buf.remove(0, pos);
}

// Where the lines of a freshly opened port begin. A device that was already streaming sends
// its first bytes from anywhere inside a line, and a line cut inside its timestamp still
// decodes, with a wrong time; so the bytes up to the first line feed are dropped. A device that
// was quiet begins a whole line with its next byte: one that answers a command which left before
// any byte arrived, and one that stayed silent for the line's quiet time (serial_quiet_ms) after
// the opening and starts on its own later. The owner clears what the system buffered before the
// open, so that no old byte stands in for either.
struct LineSync {
    bool discarding = false; // cut_lines' flag: bytes up to the next line feed are dropped
    bool heard = false;      // a byte arrived since the port opened

    void opened()
    {
        discarding = true;
        heard = false;
    }
    void arrived(int bytes)
    {
        if (bytes > 0)
            heard = true;
    }
    // A command just left, or the quiet time since the opening has passed: if nothing has
    // arrived so far, the device was quiet and its next byte begins a line.
    void next_byte_begins_line()
    {
        if (!heard)
            discarding = false;
    }
};
