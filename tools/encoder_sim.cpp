// encoder_sim: plays the encoder device on a pseudo-terminal, so that the console, its
// tests and the demo run without hardware. The first line on stdout is the path of the
// serial port to open; the last ones are the counts of what was delivered.

#include "capture/capture_format.h"
#include "device/line_protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace
{

constexpr int64_t ANGLE_COUNTS = 1 << 20;
constexpr double RPM_PER_COUNT = 234375.0 / 2097152.0;
constexpr int64_t SPEED_MIN = -(1 << 19);
constexpr int64_t SPEED_MAX = (1 << 19) - 1;

// Without --rpm the rotor swings slowly around a mean speed.
constexpr double MEAN_RPM = 600.0;
constexpr double SWING_RPM = 150.0;
constexpr double SWING_PERIOD_S = 10.0;

constexpr double PI = 3.14159265358979323846;

constexpr int64_t NS_PER_MS = 1000000;
constexpr int64_t NS_PER_S = 1000000000;

// A reader that lags this far makes the device drop lines, as a full USB FIFO would.
constexpr size_t HIGH_WATER_BYTES = 64 * 1024;
constexpr double MAX_LAG_S = 0.1;
// Closing the master discards what the reader has not read yet, so a bounded run waits.
constexpr int64_t LINGER_NS = 2 * NS_PER_S;
constexpr int64_t STALL_NS = 5 * NS_PER_S;

constexpr size_t MAX_COMMAND_BYTES = 4096;
constexpr double NOISE_PER_LINE = 1.0 / 50;
constexpr size_t LONG_JUNK_BYTES = 100 * 1024;
constexpr double LONG_JUNK_PER_CHUNK = 1.0 / 1000;

constexpr char HEX[] = "0123456789ABCDEF";

volatile sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int sig)
{
    g_stop_signal = sig;
}

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * NS_PER_S + ts.tv_nsec;
}

int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

struct Options {
    std::string link;
    double rate = 1000;
    double chunk_ms = 1;
    bool noise = false;
    bool garbage = false;
    double garbage_ratio = 0.1;
    uint64_t seed = 1;
    bool autostart = false;
    double duration_s = 0; // 0: unbounded
    uint64_t count = 0;    // 0: unbounded
    std::optional<double> rpm;
    double calib_step_ms = 200;
    int calib_result = 5;
    double time_scale = 1;     // device milliseconds per real millisecond
    bool log_commands = false; // echo every command received to stdout
    bool persist = false;      // outlive the console's closes of the port
    double restart_at_s = 0;   // device clock starts again at 0 once it reaches this; 0: never
    std::string replay;        // CSV of recorded samples to play instead of the rotor
    double replay_speed = 1;
    bool replay_loop = false;
};

void print_usage(FILE *to)
{
    std::fputs(
        "usage: encoder_sim [options]\n"
        "Plays the encoder device on a pseudo-terminal; prints the port path first.\n"
        "  --link PATH          also make the symlink PATH to the port (removed on exit)\n"
        "  --rate N             sample lines per second while streaming (default 1000)\n"
        "  --chunk-ms MS        write pending output every MS ms (default 1)\n"
        "  --rpm X              constant speed X RPM (default: 600 +- 150 RPM, 10 s period)\n"
        "  --autostart          stream from the start, without waiting for S\n"
        "  --count N            stop after N sample lines, then exit once the port is\n"
        "                       closed or 2 s after the last line was written\n"
        "  --duration SEC       the same, after SEC seconds\n"
        "  --calib-step-ms MS   time between calibration lines (default 200)\n"
        "  --calib-result N     CAL status code of the calibration result (default 5)\n"
        "  --noise              mix in lines of no known kind, about 1 per 50 samples\n"
        "  --garbage            mix in random junk between whole sample lines\n"
        "  --garbage-ratio X    chance of a junk chunk before each sample line (default 0.1)\n"
        "  --seed N             seed of the noise and junk generator (default 1)\n"
        "  --time-scale X       device timestamps run X times faster than real time\n"
        "  --restart-at SEC     the device restarts once: its clock goes back to 0 when it\n"
        "                       reaches SEC seconds\n"
        "  --log-commands       print each command received as \"cmd <text>\"\n"
        "  --persist            keep the port across the console's closes and wait for\n"
        "                       the next open (with --autostart, stream again on it);\n"
        "                       runs until a signal, --count or --duration ends it\n"
        "  --replay FILE.csv    stream the rows of a capture (encoder_capture) instead of\n"
        "                       the rotor, at their recorded pace; S starts from the first\n"
        "                       row, Z leaves the recorded values alone. A malformed row\n"
        "                       ends the replay (exit code 1) and is not sent\n"
        "  --speed X            replay X times faster than recorded (default 1)\n"
        "  --loop               replay the file again and again, timestamps rising on\n"
        "                       each pass\n"
        "  --help               this text\n"
        "Commands on the port: S T Z X C W,aa,vvvv R,aa (CR LF or LF ended).\n"
        "On exit prints \"sent N sample lines\" (and \"garbage B bytes\", \"wrote B bytes\").\n",
        to);
}

bool parse_number(const char *text, double &out)
{
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

bool parse_unsigned(const char *text, uint64_t &out)
{
    const char *end = text + std::strlen(text);
    const auto res = std::from_chars(text, end, out);
    return res.ec == std::errc() && res.ptr == end && end != text;
}

// Returns 0 to go on, or the exit code.
int parse_options(int argc, char **argv, Options &opt)
{
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string inline_value;
        bool has_inline = false;
        if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name.resize(eq);
            has_inline = true;
        }
        auto value = [&]() -> const char * {
            if (has_inline)
                return inline_value.c_str();
            if (i + 1 < argc)
                return argv[++i];
            return nullptr;
        };
        auto bad = [&](const char *what) {
            std::fprintf(stderr, "encoder_sim: %s %s\n", what, name.c_str());
            print_usage(stderr);
            return 2;
        };
        double d = 0;
        uint64_t u = 0;
        if (name == "--help" || name == "-h") {
            print_usage(stdout);
            return -1;
        } else if (name == "--noise") {
            opt.noise = true;
        } else if (name == "--garbage") {
            opt.garbage = true;
        } else if (name == "--log-commands") {
            opt.log_commands = true;
        } else if (name == "--autostart") {
            opt.autostart = true;
        } else if (name == "--persist") {
            opt.persist = true;
        } else if (name == "--loop") {
            opt.replay_loop = true;
        } else if (name == "--replay") {
            const char *v = value();
            if (!v || !*v)
                return bad("missing path for");
            opt.replay = v;
        } else if (name == "--link") {
            const char *v = value();
            if (!v || !*v)
                return bad("missing path for");
            opt.link = v;
        } else if (name == "--rate" || name == "--chunk-ms" || name == "--garbage-ratio" ||
                   name == "--duration" || name == "--rpm" || name == "--calib-step-ms" ||
                   name == "--time-scale" || name == "--restart-at" || name == "--speed") {
            const char *v = value();
            if (!v || !parse_number(v, d))
                return bad("bad number for");
            if (name == "--rpm") {
                opt.rpm = d;
            } else if (d < 0 || (d == 0 && name != "--garbage-ratio" && name != "--duration" &&
                                 name != "--restart-at")) {
                return bad("out of range:");
            } else if (name == "--rate") {
                opt.rate = d;
            } else if (name == "--chunk-ms") {
                opt.chunk_ms = d;
            } else if (name == "--garbage-ratio") {
                opt.garbage_ratio = d;
            } else if (name == "--duration") {
                opt.duration_s = d;
            } else if (name == "--time-scale") {
                opt.time_scale = d;
            } else if (name == "--restart-at") {
                opt.restart_at_s = d;
            } else if (name == "--speed") {
                opt.replay_speed = d;
            } else {
                opt.calib_step_ms = d;
            }
        } else if (name == "--seed" || name == "--count" || name == "--calib-result") {
            const char *v = value();
            if (!v || !parse_unsigned(v, u))
                return bad("bad number for");
            if (name == "--seed") {
                opt.seed = u;
            } else if (name == "--count") {
                opt.count = u;
            } else {
                if (u > 0xFF)
                    return bad("out of range:");
                opt.calib_result = int(u);
            }
        } else {
            return bad("unknown option");
        }
    }
    return 0;
}

// Angle and turns come from the speed profile integrated over time, in encoder counts.
class Rotor
{
public:
    explicit Rotor(std::optional<double> constant_rpm) : m_constant(constant_rpm) { zero(0); }

    double rpm(double t_s) const
    {
        if (m_constant)
            return *m_constant;
        return MEAN_RPM + SWING_RPM * std::sin(2 * PI * t_s / SWING_PERIOD_S);
    }

    int64_t position(double t_s) const { return int64_t(std::floor(travel(t_s) - m_zero)); }

    void zero(double t_s) { m_zero = travel(t_s); }

private:
    // Closed-form integral of rpm(), so that no error builds up over a long run.
    double travel(double t_s) const
    {
        constexpr double counts_per_s_per_rpm = double(ANGLE_COUNTS) / 60.0;
        if (m_constant)
            return *m_constant * t_s * counts_per_s_per_rpm;
        const double w = 2 * PI / SWING_PERIOD_S;
        return (MEAN_RPM * t_s - SWING_RPM / w * std::cos(w * t_s)) * counts_per_s_per_rpm;
    }

    std::optional<double> m_constant;
    double m_zero = 0;
};

void append_hex_byte(std::string &out, unsigned v)
{
    out.push_back(HEX[(v >> 4) & 0xF]);
    out.push_back(HEX[v & 0xF]);
}

SampleFields rotor_fields(int64_t t_ms, int64_t position, double rpm)
{
    const int64_t turns = floor_div(position, ANGLE_COUNTS);
    int64_t speed = std::llround(rpm / RPM_PER_COUNT);
    speed = speed < SPEED_MIN ? SPEED_MIN : (speed > SPEED_MAX ? SPEED_MAX : speed);
    SampleFields f;
    f.t_ms = t_ms;
    f.angle_raw = position - turns * ANGLE_COUNTS;
    f.turns = turns;
    f.speed_raw = speed;
    return f;
}

std::optional<unsigned> parse_hex(std::string_view s, size_t max_digits)
{
    if (s.empty() || s.size() > max_digits)
        return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return std::nullopt;
        v = v * 16 + unsigned(d);
    }
    return v;
}

std::string_view trim(std::string_view s)
{
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Bytes on their way to the master, in whole items, with the counts of what has been
// written completely. A partial write keeps the rest for the next try, so the stream
// never loses, repeats or interleaves bytes.
class OutputQueue
{
public:
    enum Kind { Sample, Junk, Other };

    std::string &buffer() { return m_buf; }

    // Marks everything appended to buffer() since the last call as one item.
    void close_item(Kind kind)
    {
        const uint64_t end = m_written + (m_buf.size() - m_head);
        if (kind != Other)
            m_marks.push_back({end, kind == Junk ? end - m_item_end : 0});
        m_item_end = end;
    }

    size_t pending() const { return m_buf.size() - m_head; }
    uint64_t samples_sent() const { return m_samples; }
    uint64_t bytes_written() const { return m_written; }

    uint64_t junk_sent() const
    {
        // A junk run cut short still counts with the bytes that made it out.
        if (!m_marks.empty() && m_marks.front().junk > 0) {
            const uint64_t start = m_marks.front().end - m_marks.front().junk;
            if (m_written > start)
                return m_junk + (m_written - start);
        }
        return m_junk;
    }

    enum class Flush { Ok, Closed };

    // Writes what the fd takes now; `progress` tells whether any byte went out.
    Flush flush(int fd, bool &progress)
    {
        progress = false;
        Flush result = Flush::Ok;
        while (m_head < m_buf.size()) {
            const ssize_t n = ::write(fd, m_buf.data() + m_head, m_buf.size() - m_head);
            if (n > 0) {
                m_head += size_t(n);
                m_written += uint64_t(n);
                progress = true;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            result = Flush::Closed;
            break;
        }
        while (!m_marks.empty() && m_marks.front().end <= m_written) {
            if (m_marks.front().junk > 0)
                m_junk += m_marks.front().junk;
            else
                ++m_samples;
            m_marks.pop_front();
        }
        if (m_head == m_buf.size()) {
            m_buf.clear();
            m_head = 0;
        } else if (m_head > (1u << 20)) {
            m_buf.erase(0, m_head);
            m_head = 0;
        }
        return result;
    }

private:
    struct Mark {
        uint64_t end;  // stream offset just past the item
        uint64_t junk; // junk bytes in the item; 0 for a sample line
    };

    std::string m_buf;
    size_t m_head = 0;
    uint64_t m_written = 0;
    uint64_t m_item_end = 0;
    std::deque<Mark> m_marks;
    uint64_t m_samples = 0;
    uint64_t m_junk = 0;
};

// Lines of no known kind that a device might print; each is close to a real kind.
constexpr std::array<std::string_view, 10> NOISE_LINES = {
    "DBG hello\r\n",
    "ERR 7\r\n",
    "1 2 3 4 5 6 7 8 9\r\n",
    "123 A5 3C 07 FE FF FF 00 C0 0F 11\r\n",
    "12.5 00 00 00 00 00 00 00 00 00\r\n",
    "0x57 0x00 0x1A 0x00 0x00 0x00\r\n",
    "Self Cal RESULT = CMD 0xA3, Status 0x00, CAL Status 0x05\r\n",
    "Self calibration # -2 cmd 0xA2 sent\r\n",
    "\r\n",
    "   \t \r\n",
};

// Junk never holds a line feed except as a line's end, never an 'S' or 's' (so no
// calibration line can form), and every junk line holds a guard character that no
// token of a sample line or register reply may contain and that no UTF-8 clean-up drops.
class JunkMaker
{
public:
    explicit JunkMaker(std::mt19937_64 &rng) : m_rng(rng) {}

    void append_chunk(std::string &out)
    {
        if (chance(LONG_JUNK_PER_CHUNK)) {
            append_line(out, LONG_JUNK_BYTES, 0);
        } else {
            const int lines = int(pick(1, 8));
            for (int i = 0; i < lines; ++i) {
                append_line(out, pick(1, 140), int(pick(0, 4)));
                if (i + 1 < lines)
                    out.push_back(chance(0.2) ? '\r' : '\n');
            }
        }
        // The sample line after it must start a line of its own.
        if (chance(0.3))
            out.push_back('\r');
        out.push_back('\n');
    }

private:
    uint64_t pick(uint64_t lo, uint64_t hi)
    {
        return std::uniform_int_distribution<uint64_t>(lo, hi)(m_rng);
    }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(m_rng) < p; }

    char guard() { return "~Z#G!"[pick(0, 4)]; }

    static char sanitize(unsigned char c)
    {
        if (c == '\n' || c == 'S' || c == 's')
            return '~';
        return char(c);
    }

    void append_line(std::string &out, size_t size, int style)
    {
        const size_t start = out.size();
        switch (style) {
        case 0: // any bytes
            for (size_t i = 0; i < size; ++i)
                out.push_back(sanitize(static_cast<unsigned char>(pick(0, 255))));
            break;
        case 1: { // bytes that trouble decoders: NUL, 0xFF, broken UTF-8, odd whitespace
            static constexpr std::string_view pieces[] = {
                std::string_view("\0", 1),
                "\xFF",
                "\xFE",
                "\xC3",
                "\x80",
                "\xBF",
                "\xED\xA0\x80",
                "\xF4\x90\x80\x80",
                "\xF8\x88\x80\x80\x80",
                "\xC0\xAF",
                "\r",
                " ",
                "\t",
                "\v",
                "\f",
                "0x",
                "A5",
                "9",
                "-",
                "+",
            };
            while (out.size() - start < size)
                out.append(pieces[pick(0, std::size(pieces) - 1)]);
            break;
        }
        case 2: { // a sample line with one spoiled token
            std::string line;
            append_sample_line(line,
                               rotor_fields(int64_t(pick(0, 9999999)), int64_t(pick(0, 1u << 30)),
                                            double(pick(0, 6000))));
            line.resize(line.size() - 2);
            out.append(line);
            break;
        }
        case 3: { // a register reply with one spoiled token
            out.append("0x52 0x00 0x");
            for (int i = 0; i < 4; ++i) {
                append_hex_byte(out, unsigned(pick(0, 255)));
                if (i < 3)
                    out.append(" 0x");
            }
            break;
        }
        default: // ASCII that looks like numbers
            for (size_t i = 0; i < size; ++i)
                out.push_back(
                    sanitize(static_cast<unsigned char>(" 0123456789ABCDEFabcdefx"[pick(0, 23)])));
            break;
        }
        if (out.size() == start)
            out.push_back(guard());
        else
            out[start + size_t(pick(0, out.size() - start - 1))] = guard();
    }

    std::mt19937_64 &m_rng;
};

// The rows of a capture, read one at a time so that a file of hours plays in little memory.
class ReplaySource
{
public:
    // Opens the file and reads its header; false with *error set otherwise.
    bool open(const std::string &path, std::string *error)
    {
        m_path = path;
        m_in.open(path, std::ios::binary);
        if (!m_in) {
            *error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        return read_header(error);
    }

    enum class Next { Row, End, Bad };

    // The next row; Bad with *error naming the file, the line and what is wrong.
    Next next(SampleFields &row, std::string *error)
    {
        while (std::getline(m_in, m_line)) {
            ++m_line_no;
            if (trim(m_line).empty())
                continue;
            std::string what;
            if (!parse_replay_row(m_line, m_cols, row, &what)) {
                *error = m_path + ":" + std::to_string(m_line_no) + ": " + what;
                return Next::Bad;
            }
            return Next::Row;
        }
        return Next::End;
    }

    // Back to the first row.
    bool rewind(std::string *error)
    {
        m_in.clear();
        m_in.seekg(0);
        return read_header(error);
    }

private:
    bool read_header(std::string *error)
    {
        m_line_no = 0;
        if (!std::getline(m_in, m_line)) {
            *error = m_path + ": empty file, no header row";
            return false;
        }
        m_line_no = 1;
        std::string what;
        const auto cols = parse_replay_header(m_line, &what);
        if (!cols) {
            *error = m_path + ":1: " + what;
            return false;
        }
        m_cols = *cols;
        return true;
    }

    std::string m_path;
    std::ifstream m_in;
    std::string m_line;
    uint64_t m_line_no = 0;
    ReplayColumns m_cols;
};

class EncoderSim
{
public:
    EncoderSim(const Options &opt, int64_t t0, ReplaySource *replay = nullptr)
        : m_opt(opt), m_t0(t0), m_rotor(opt.rpm), m_rng(opt.seed), m_junk(m_rng),
          m_line_ns(double(NS_PER_S) / opt.rate),
          m_max_lag_lines(uint64_t(std::max(1.0, opt.rate * MAX_LAG_S))), m_replay(replay)
    {
        if (opt.autostart)
            start_streaming(t0);
    }

    OutputQueue &out() { return m_out; }
    bool streaming() const { return m_streaming; }
    bool finished() const { return m_finished; }
    std::optional<int64_t> next_calib_ns() const
    {
        return m_calib_step >= 0 ? std::optional<int64_t>(m_calib_next) : std::nullopt;
    }

    // Everything due up to `now`: sample lines and calibration lines.
    void produce(int64_t now)
    {
        while (m_calib_step >= 0 && m_calib_next <= now) {
            std::string &buf = m_out.buffer();
            if (m_calib_step < 10) {
                buf.append("Self calibration #" + std::to_string(m_calib_step + 1) +
                           " cmd 0xA2 sent\r\n");
                ++m_calib_step;
            } else {
                buf.append("Self Cal RESULT = CMD 0xA2, Status 0x00, CAL Status 0x");
                append_hex_byte(buf, unsigned(m_opt.calib_result));
                buf.append("\r\n");
                m_calib_step = -1;
            }
            m_out.close_item(OutputQueue::Other);
            m_calib_next += int64_t(m_opt.calib_step_ms * NS_PER_MS);
        }

        if (!m_streaming)
            return;
        if (m_replay) {
            produce_replay(now);
            return;
        }
        const uint64_t due = uint64_t(double(now - m_stream_start) / m_line_ns) + 1;
        while (m_next_line < due) {
            if (m_opt.count && m_generated >= m_opt.count) {
                m_streaming = false;
                m_finished = true;
                return;
            }
            if (m_out.pending() >= HIGH_WATER_BYTES) {
                if (due - m_next_line > m_max_lag_lines)
                    m_next_line = due - m_max_lag_lines;
                return;
            }
            emit_line(m_stream_start + int64_t(double(m_next_line) * m_line_ns));
            ++m_next_line;
            ++m_generated;
        }
        if (m_opt.count && m_generated >= m_opt.count) {
            m_streaming = false;
            m_finished = true;
        }
    }

    void finish()
    {
        m_streaming = false;
        m_finished = true;
    }

    // A malformed row ended the replay.
    bool replay_failed() const { return m_replay_failed; }

    // A console opened the port again: a device that streams on its own starts over.
    void port_opened(int64_t now)
    {
        if (m_opt.autostart && !m_streaming && !m_finished)
            start_streaming(now);
    }

    void command(std::string_view line, int64_t now)
    {
        line = trim(line);
        if (m_opt.log_commands && !line.empty()) {
            std::printf("cmd %.*s\n", int(line.size()), line.data());
            std::fflush(stdout);
        }
        if (line == "S") {
            if (!m_streaming && !m_finished)
                start_streaming(now);
        } else if (line == "T") {
            m_streaming = false;
        } else if (line == "Z") {
            m_rotor.zero(seconds(now));
        } else if (line == "X") {
            // The simulated device keeps no errors to clear.
        } else if (line == "C") {
            m_calib_step = 0;
            m_calib_next = now + int64_t(m_opt.calib_step_ms * NS_PER_MS);
        } else if (line.size() > 2 && line.substr(0, 2) == "W,") {
            const std::string_view rest = line.substr(2);
            const size_t comma = rest.find(',');
            if (comma == std::string_view::npos)
                return;
            const auto addr = parse_hex(rest.substr(0, comma), 2);
            const auto value = parse_hex(rest.substr(comma + 1), 4);
            if (addr && value)
                m_registers[*addr] = uint16_t(*value);
        } else if (line.size() > 2 && line.substr(0, 2) == "R,") {
            if (const auto addr = parse_hex(line.substr(2), 2))
                reply_register(*addr);
        }
    }

private:
    double seconds(int64_t t_ns) const { return double(t_ns - m_t0) / NS_PER_S; }

    void start_streaming(int64_t now)
    {
        m_streaming = true;
        m_stream_start = now;
        m_next_line = 0;
        if (m_replay) {
            std::string error;
            if (m_replay_started && !m_replay->rewind(&error))
                fail_replay(error);
            m_replay_started = true;
            m_row.reset();
            m_pass_rows = 0;
            m_paced_ms = 0;
            m_pending_gap = 0;
            m_t_shift = 0;
        }
    }

    void fail_replay(const std::string &error)
    {
        std::fprintf(stderr, "encoder_sim: %s\n", error.c_str());
        m_replay_failed = true;
        finish();
    }

    // Rows due by `now`, each at its recorded distance from the one before (scaled by
    // --speed); a timestamp that goes back is sent at once, as the device sent it.
    void produce_replay(int64_t now)
    {
        for (;;) {
            if (!m_row && !fetch_row())
                return;
            const int64_t due =
                m_stream_start + int64_t(double(m_paced_ms) * NS_PER_MS / m_opt.replay_speed);
            if (due > now)
                return;
            if (m_opt.count && m_generated >= m_opt.count) {
                finish();
                return;
            }
            // Held back rather than dropped: a replay shows what was recorded.
            if (m_out.pending() >= HIGH_WATER_BYTES)
                return;
            SampleFields f = *m_row;
            f.t_ms += m_t_shift;
            emit_fields(f);
            ++m_generated;
            m_prev_t = m_row->t_ms;
            m_row.reset();
        }
    }

    // Reads the next row into m_row and adds its distance to the pace; false when none.
    bool fetch_row()
    {
        SampleFields row;
        std::string error;
        switch (m_replay->next(row, &error)) {
        case ReplaySource::Next::Bad:
            fail_replay(error);
            return false;
        case ReplaySource::Next::End:
            if (!m_opt.replay_loop || m_pass_rows == 0) {
                finish();
                return false;
            }
            if (!m_replay->rewind(&error)) {
                fail_replay(error);
                return false;
            }
            {
                // The next pass follows at the mean row distance, its timestamps moved on.
                const int64_t span = m_prev_t - m_pass_first_t;
                const int64_t gap =
                    std::max<int64_t>(1, m_pass_rows > 1 ? span / int64_t(m_pass_rows - 1) : 1);
                m_t_shift += std::max<int64_t>(0, span) + gap;
                m_pending_gap = gap;
            }
            m_pass_rows = 0;
            return fetch_row();
        case ReplaySource::Next::Row:
            break;
        }
        if (m_pass_rows == 0) {
            m_pass_first_t = row.t_ms;
            m_paced_ms += m_pending_gap;
            m_pending_gap = 0;
        } else {
            m_paced_ms += std::max<int64_t>(0, row.t_ms - m_prev_t);
        }
        ++m_pass_rows;
        m_row = row;
        return true;
    }

    void emit_line(int64_t t_ns)
    {
        const double t = seconds(t_ns);
        int64_t device_ms = int64_t(double(t_ns - m_clock_origin) * m_opt.time_scale / NS_PER_MS);
        if (!m_restarted && m_opt.restart_at_s > 0 && device_ms >= m_opt.restart_at_s * 1000) {
            m_restarted = true;
            m_clock_origin = t_ns;
            device_ms = 0;
        }
        emit_fields(rotor_fields(device_ms, m_rotor.position(t), m_rotor.rpm(t)));
    }

    // One sample line, after the junk and noise that may come before it.
    void emit_fields(const SampleFields &f)
    {
        std::string &buf = m_out.buffer();
        if (m_opt.garbage && chance(m_opt.garbage_ratio)) {
            m_junk.append_chunk(buf);
            m_out.close_item(OutputQueue::Junk);
        }
        if (m_opt.noise && chance(NOISE_PER_LINE)) {
            buf.append(NOISE_LINES[std::uniform_int_distribution<size_t>(0, NOISE_LINES.size() -
                                                                                1)(m_rng)]);
            m_out.close_item(OutputQueue::Other);
        }
        append_sample_line(buf, f);
        m_out.close_item(OutputQueue::Sample);
    }

    void reply_register(unsigned addr)
    {
        const unsigned value = m_registers[addr];
        const std::array<unsigned, 5> fields = {0x52, 0x00, addr, value & 0xFF, value >> 8};
        unsigned check = 0;
        std::string &buf = m_out.buffer();
        for (unsigned f : fields) {
            buf.append("0x");
            append_hex_byte(buf, f);
            buf.push_back(' ');
            check ^= f;
        }
        buf.append("0x");
        append_hex_byte(buf, check);
        buf.append("\r\n");
        m_out.close_item(OutputQueue::Other);
    }

    bool chance(double p)
    {
        return p > 0 && std::uniform_real_distribution<double>(0, 1)(m_rng) < p;
    }

    const Options &m_opt;
    const int64_t m_t0;
    Rotor m_rotor;
    std::mt19937_64 m_rng;
    JunkMaker m_junk;
    OutputQueue m_out;
    const double m_line_ns;
    const uint64_t m_max_lag_lines;

    bool m_streaming = false;
    bool m_finished = false;
    int64_t m_stream_start = 0;
    int64_t m_clock_origin = m_t0; // where the device clock reads 0
    bool m_restarted = false;
    uint64_t m_next_line = 0; // index of the next line since streaming started
    uint64_t m_generated = 0;

    ReplaySource *m_replay = nullptr;
    bool m_replay_started = false;
    bool m_replay_failed = false;
    std::optional<SampleFields> m_row; // read, not yet due
    uint64_t m_pass_rows = 0;          // rows read in this pass over the file
    int64_t m_pass_first_t = 0;
    int64_t m_prev_t = 0;      // recorded t_ms of the row sent last
    int64_t m_paced_ms = 0;    // recorded milliseconds from the start to m_row
    int64_t m_pending_gap = 0; // pace between two passes
    int64_t m_t_shift = 0;     // added to the timestamps of this pass

    int m_calib_step = -1; // next calibration line: 0..9 progress, 10 result; -1 idle
    int64_t m_calib_next = 0;

    std::array<uint16_t, 256> m_registers{};
};

struct Pty {
    int master = -1;
    int slave = -1; // held until the console opens the port, so the master never hangs up early
    int watch = -1; // inotify: tells when someone else opens the slave
    bool persist = false; // slave and watch held for the whole run
    std::string path;
};

bool open_pty(Pty &pty)
{
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0)
        return false;
    char name[256];
    if (ptsname_r(pty.master, name, sizeof name) != 0)
        return false;
    pty.path = name;
    pty.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.slave < 0)
        return false;
    termios tio{};
    if (tcgetattr(pty.slave, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(pty.slave, TCSANOW, &tio);
    }
    fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    pty.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (pty.watch >= 0 && inotify_add_watch(pty.watch, name, IN_OPEN) < 0) {
        ::close(pty.watch);
        pty.watch = -1;
    }
    return true;
}

// From now on the console's own close is what hangs up the master.
void release_slave(Pty &pty)
{
    if (pty.persist)
        return;
    if (pty.slave >= 0)
        ::close(pty.slave);
    pty.slave = -1;
    if (pty.watch >= 0)
        ::close(pty.watch);
    pty.watch = -1;
}

bool make_link(const std::string &link, const std::string &target)
{
    struct stat st {
    };
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "encoder_sim: %s exists and is no symlink\n", link.c_str());
            return false;
        }
        ::unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "encoder_sim: cannot link %s: %s\n", link.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

void remove_link(const std::string &link, const std::string &target)
{
    char buf[512];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    if (n > 0 && std::string_view(buf, size_t(n)) == target)
        ::unlink(link.c_str());
}

void install_signals(sigset_t &wait_mask)
{
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {
    };
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // Blocked except inside ppoll, so that a signal can never slip in before the wait.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, &wait_mask);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGHUP);
}

// Reads and carries out the console's commands; false once the console has closed the port.
bool read_commands(Pty &pty, std::string &pending, EncoderSim &sim, int64_t now)
{
    char buf[4096];
    bool open = true;
    for (;;) {
        const ssize_t n = ::read(pty.master, buf, sizeof buf);
        if (n > 0) {
            // Without inotify, the first command is the sign that the console is there.
            if (pty.watch < 0)
                release_slave(pty);
            pending.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // EIO (or 0): no slave is open any more. What it wrote before closing
        // (the console's stop command) is still carried out below.
        open = false;
        break;
    }
    size_t pos = 0;
    for (size_t lf; (lf = pending.find('\n', pos)) != std::string::npos; pos = lf + 1)
        sim.command(std::string_view(pending).substr(pos, lf - pos), now);
    pending.erase(0, pos);
    if (pending.size() > MAX_COMMAND_BYTES)
        pending.clear();
    return open;
}

bool console_opened(Pty &pty)
{
    alignas(inotify_event) char buf[4096];
    bool opened = false;
    ssize_t n;
    while ((n = ::read(pty.watch, buf, sizeof buf)) > 0) {
        for (ssize_t off = 0; off < n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(buf + off);
            opened = opened || (ev->mask & IN_OPEN);
            off += ssize_t(sizeof(inotify_event) + ev->len);
        }
    }
    return opened;
}

int run(const Options &opt, ReplaySource *replay)
{
    sigset_t wait_mask;
    install_signals(wait_mask);

    Pty pty;
    pty.persist = opt.persist;
    if (!open_pty(pty)) {
        std::fprintf(stderr, "encoder_sim: cannot open a pseudo-terminal: %s\n",
                     std::strerror(errno));
        return 1;
    }
    if (!opt.link.empty() && !make_link(opt.link, pty.path))
        return 1;
    std::printf("%s\n", pty.path.c_str());
    std::fflush(stdout);

    const int64_t t0 = now_ns();
    const int64_t chunk_ns = std::max<int64_t>(1, int64_t(opt.chunk_ms * NS_PER_MS));
    // Ticks on a fixed grid, so that the work of each tick does not stretch the period.
    auto next_tick = [&](int64_t now) { return t0 + ((now - t0) / chunk_ns + 1) * chunk_ns; };
    const int64_t end_ns = opt.duration_s > 0 ? t0 + int64_t(opt.duration_s * NS_PER_S) : INT64_MAX;
    EncoderSim sim(opt, t0, replay);
    std::string commands;
    int64_t last_progress = t0;
    int64_t linger_until = 0;

    for (;;) {
        if (g_stop_signal)
            break;
        int64_t now = now_ns();
        if (now >= end_ns && !sim.finished()) {
            sim.produce(end_ns);
            sim.finish();
        }
        sim.produce(now);

        bool progress = false;
        if (sim.out().flush(pty.master, progress) == OutputQueue::Flush::Closed)
            break;
        if (progress)
            last_progress = now;

        int64_t wake = INT64_MAX;
        if (sim.finished()) {
            if (sim.out().pending() == 0) {
                if (linger_until == 0)
                    linger_until = now + LINGER_NS;
                if (now >= linger_until)
                    break;
                wake = linger_until;
            } else if (now - last_progress >= STALL_NS) {
                break;
            } else {
                wake = std::min(next_tick(now), last_progress + STALL_NS);
            }
        } else if (sim.streaming() || sim.out().pending() > 0) {
            wake = next_tick(now);
        }
        if (const auto calib = sim.next_calib_ns())
            wake = std::min(wake, *calib);
        if (!sim.finished())
            wake = std::min(wake, end_ns);

        pollfd fds[2] = {{pty.master, POLLIN, 0}, {pty.watch, POLLIN, 0}};
        const nfds_t nfds = pty.watch >= 0 ? 2 : 1;
        timespec timeout{};
        timespec *timeout_ptr = nullptr;
        if (wake != INT64_MAX) {
            const int64_t left = std::max<int64_t>(0, wake - now);
            timeout.tv_sec = time_t(left / NS_PER_S);
            timeout.tv_nsec = long(left % NS_PER_S);
            timeout_ptr = &timeout;
        }
        const int ready = ppoll(fds, nfds, timeout_ptr, &wait_mask);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "encoder_sim: poll: %s\n", std::strerror(errno));
            break;
        }
        now = now_ns();
        if (nfds == 2 && (fds[1].revents & POLLIN) && console_opened(pty)) {
            release_slave(pty);
            if (opt.persist)
                sim.port_opened(now);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            // Lines due before a command are made first, so that Z or T act on time.
            sim.produce(now);
            if (!read_commands(pty, commands, sim, now))
                break;
        }
    }

    // Whatever the port still takes without waiting.
    bool progress = false;
    sim.out().flush(pty.master, progress);

    std::printf("sent %llu sample lines\n",
                static_cast<unsigned long long>(sim.out().samples_sent()));
    if (opt.garbage) {
        std::printf("garbage %llu bytes\n", static_cast<unsigned long long>(sim.out().junk_sent()));
        std::printf("wrote %llu bytes\n", static_cast<unsigned long long>(sim.out().bytes_written()));
    }
    std::fflush(stdout);
    if (!opt.link.empty())
        remove_link(opt.link, pty.path);
    pty.persist = false;
    release_slave(pty);
    ::close(pty.master);
    return sim.replay_failed() ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    const int parsed = parse_options(argc, argv, opt);
    if (parsed == -1)
        return 0;
    if (parsed != 0)
        return parsed;
    ReplaySource replay;
    if (!opt.replay.empty()) {
        std::string error;
        if (!replay.open(opt.replay, &error)) {
            std::fprintf(stderr, "encoder_sim: %s\n", error.c_str());
            return 2;
        }
    }
    return run(opt, opt.replay.empty() ? nullptr : &replay);
}
