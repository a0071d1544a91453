/*
 * Turns the command line into an Options in one pass from left to right, then checks the
 * combinations that no single option can judge. Single values are overwritten by a later use of
 * the same option, while registers, profiles, ripples and most imperfections collect.
 * parse_options() returns 0 to go on, −1 once the help is printed and 2 after an error, which
 * main() uses to decide whether to run and with what exit code. After anything but 0 the Options
 * may be half filled.
 */
#include "tools/encoder_sim/options.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sim
{

namespace
{

// A FIFO that holds at least a line of the device's.
constexpr uint64_t MIN_FIFO_BYTES = 64;

// Reads the whole of `text` as a finite number and leaves `out` alone on failure. The text must
// not be null; callers test the option's value first or pass a string's own characters. Leading
// white space is accepted, as strtod() skips it, but trailing characters of any kind are not.
bool parse_number(const char *text, double &out)
{
    char *end = nullptr;
    // Cleared because strtod() reports a range error through errno and leaves it alone on success.
    errno = 0;
    const double v = std::strtod(text, &end);
    // `end == text` means no number was found, which covers an empty text; without it that would
    // pass as 0. The finite test refuses "inf" and "nan", which strtod() takes as valid.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

// Decimal digits and nothing else: from_chars() takes no white space and no sign for an unsigned
// type, so "-1" is refused instead of wrapping to a huge count. A number too large for 64 bits is
// refused as well. Use `out` only after true, since "12x" stores 12 and then fails on the rest.
bool parse_unsigned(const char *text, uint64_t &out)
{
    const char *end = text + std::strlen(text);
    const auto res = std::from_chars(text, end, out);
    return res.ec == std::errc() && res.ptr == end && end != text;
}

// One to `digits` hex digits, nothing else.
bool parse_hex(const std::string &text, size_t digits, uint64_t &out)
{
    // The length limit is what lets callers narrow the result: two digits fit in 8 bits and four
    // in 16.
    if (text.empty() || text.size() > digits)
        return false;
    // from_chars() knows no "0x" prefix; it would read the 0, stop at the x and so fail the test
    // for the end.
    const auto res = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

// "RPM:SEC[,RPM:SEC...]", each SEC above 0, appended to `out`; false (`out` untouched) else.
bool parse_profile(const std::string &text, std::vector<ProfileStep> &out)
{
    // Filled first and appended at the end, so that a bad step late in the list drops the whole
    // list.
    std::vector<ProfileStep> read;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        // Without a further comma the length is npos, which substr() takes as the rest of the
        // text.
        const std::string item =
            text.substr(from, comma == std::string::npos ? comma : comma - from);
        const size_t colon = item.find(':');
        ProfileStep s;
        // The speed may be negative or 0, but a step needs a length. "600:2,0:1" gives 600 RPM for
        // 2 s and then 0 RPM for 1 s.
        if (colon == std::string::npos || !parse_number(item.substr(0, colon).c_str(), s.rpm) ||
            !parse_number(item.substr(colon + 1).c_str(), s.seconds) || !(s.seconds > 0))
            return false;
        read.push_back(s);
        if (comma == std::string::npos)
            break;
        // After a trailing comma this is the end of the text, where substr() still gives an empty
        // item; it has no colon, so the list is refused.
        from = comma + 1;
    }
    // Appending lets a second --profile carry on where the first one stopped.
    out.insert(out.end(), read.begin(), read.end());
    return true;
}

// Goes to stdout when asked for and to stderr after an error, so that an error does not mix into
// the output that starts with the port path. The limits and defaults in the text are typed in by
// hand: a change to the order limit, the glitch sizes, the turn range or a default has to be made
// here too.
void print_usage(FILE *to)
{
    std::fputs(
        "usage: encoder_sim [options]\n"
        "Plays the encoder device on a pseudo-terminal; prints the port path first.\n"
        "  --link PATH          also make the symlink PATH to the port (removed on exit)\n"
        "  --rate N             sample lines per second while streaming (default 1000)\n"
        "  --chunk-ms MS        write pending output every MS ms (default 1)\n"
        "  --rpm X              constant speed X RPM (default: 600 +- 150 RPM, 10 s period)\n"
        "  --drive-ripple ORDER:RPM[:DEG][,ORDER:RPM[:DEG]...]\n"
        "                       the drive's speed ripples by RPM*sin(ORDER*a + DEG), a the\n"
        "                       angle of the uniform rotation at --rpm X, and the shaft\n"
        "                       moves with it: it runs ahead of a by the ripple's\n"
        "                       integral, -RPM/(ORDER*X)*cos(ORDER*a + DEG) radians;\n"
        "                       needs --rpm other than 0; may be given again\n"
        "  --profile RPM:SEC[,RPM:SEC...]\n"
        "                       a speed profile instead of --rpm: each RPM held until SEC\n"
        "                       seconds of device time after its step began, reached from\n"
        "                       the step before in its first 20 ms at a constant\n"
        "                       acceleration; the last held after; may be given again\n"
        "  --turns-start N      the turn counter stands at N (-8388608 to 8388607) at\n"
        "                       time 0, the angle at 0; it wraps in 24 bits\n"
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
        "  --angle-noise COUNTS Gaussian noise of sigma COUNTS on the angle, the turns\n"
        "                       following its wraps\n"
        "  --angle-error ORDER:ARCSEC[:DEG][,ORDER:ARCSEC[:DEG]...]\n"
        "                       add ARCSEC*sin(ORDER*a + DEG) arcseconds to the angle, a\n"
        "                       the shaft's angle (fixed to the shaft: Z does not move\n"
        "                       it); orders 1 to 1000; may be given again\n"
        "  --angle-error-drift ORDER:ARCSEC_PER_S[,ORDER:ARCSEC_PER_S...]\n"
        "                       the peak of that order of --angle-error changes linearly,\n"
        "                       by ARCSEC_PER_S (any sign) each second of device time:\n"
        "                       PEAK + ARCSEC_PER_S*t at t (below 0: the sine turned over)\n"
        "  --speed-ripple ORDER:RPM[:DEG][,ORDER:RPM[:DEG]...]\n"
        "                       add RPM*sin(ORDER*a + DEG) to the speed reading, a the\n"
        "                       shaft's angle; the angle does not move with it (a drive's\n"
        "                       ripple: --drive-ripple); may be given again\n"
        "  --angle-lowpass MS   the angle follows the shaft through a first-order low-pass\n"
        "                       of time constant MS ms of device time, the encoder's own\n"
        "                       error with it (not the noise, glitches or speed); 0: none\n"
        "  --glitch KIND@SEC    one wrong sample line at SEC seconds of device time (to\n"
        "                       the ms): KIND turns (one turn ahead, the angle not\n"
        "                       wrapping), position (4096 counts ahead) or speed (100\n"
        "                       RPM more); may be given again\n"
        "  --drop MS@SEC        the sample lines of MS ms of device time from SEC\n"
        "                       seconds are lost, a gap in the stream (counted by\n"
        "                       --count, not sent); may be given again\n"
        "                       Each glitch and drop comes once, the first time the\n"
        "                       device clock reaches it; --seed seeds the angle noise.\n"
        "                       The rotor's lines only, not those of --replay\n"
        "  --time-scale X       device time runs X times faster than real time: the\n"
        "                       timestamps and the rotor (its RPM are per device minute)\n"
        "  --restart-at SEC     the device restarts once: its clock goes back to 0 when it\n"
        "                       reaches SEC seconds\n"
        "  --restart-every SEC  the device restarts every SEC seconds (real time): its\n"
        "                       clock goes back to 0, the stream goes on\n"
        "  --unplug-every SEC   every SEC seconds (real time) the cable is pulled: the port\n"
        "                       takes no more bytes, is closed once the console has read\n"
        "                       what it holds, and its --link is removed; 2 s later a new\n"
        "                       port comes up under the same link. A streaming device goes\n"
        "                       on streaming: its lines made while the cable is out or\n"
        "                       the new port is not yet open are lost and counted apart,\n"
        "                       and the console's open meets the stream mid-line. Needs\n"
        "                       --link\n"
        "  --counts-file PATH   keep \"sent N out M unread B dropped D lost L\" in PATH,\n"
        "                       rewritten ten times a second: sample lines written to the\n"
        "                       port, sample lines lost with the cable out, bytes the\n"
        "                       console left unread at a pull, sample lines the device\n"
        "                       dropped while its output (64 KiB) was full, sample lines\n"
        "                       the --adapter bridge lost with its FIFO full\n"
        "  --register AA=VVVV   register AA (hex) holds VVVV (hex) from the start; may be\n"
        "                       given again for other registers\n"
        "  --adapter MS[:BYTES[:FIFO]]\n"
        "                       deliver the output as a USB serial bridge does: in packets\n"
        "                       of up to BYTES bytes (default 62), each sent when full or\n"
        "                       MS ms after its first byte (the bridge's latency timer),\n"
        "                       and only while the port holds fewer than 4096 - 128 bytes\n"
        "                       unread (a terminal's line discipline throttles the bridge\n"
        "                       then); meanwhile the bridge keeps what the device sends in\n"
        "                       its FIFO of FIFO bytes (default 1024), and a line that\n"
        "                       finds no room for all its bytes there is lost whole,\n"
        "                       counted as lost\n"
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
        "On exit prints \"sent N sample lines\" (and \"garbage B bytes\", \"wrote B bytes\";\n"
        "with --unplug-every \"out M sample lines\"; with --adapter, or when any were\n"
        "dropped, \"dropped D sample lines\"; with --adapter \"lost L sample lines\"). Restarts "
        "and pulls print \"restart\",\n"
        "\"unplugged after N sample lines\" and \"plugged PATH\" as they happen.\n",
        to);
}

} // namespace

// Every error path prints one line naming the fault, then the usage, and returns at once, so the
// first bad option is the one reported. The checks after the loop run only when every argument was
// accepted.
int parse_options(int argc, char **argv, Options &opt)
{
    // Starts past the program's name. The value() helper below moves `i` too when it takes the
    // next argument.
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string inline_value;
        bool has_inline = false;
        // Splits at the first '=' alone, so that a value may hold more of them:
        // "--register=1A=00FF" gives the name "--register" and the value "1A=00FF". An argument
        // that does not begin with "--" is left whole.
        if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name.resize(eq);
            has_inline = true;
        }
        // Call it at most once for an option, as each call without an inline value uses up an
        // argument. The next argument is taken whatever it looks like, which is how "--rpm -300"
        // works. Null means the command line ended. An inline value's pointer is good for this
        // pass of the loop only.
        auto value = [&]() -> const char * {
            if (has_inline)
                return inline_value.c_str();
            if (i + 1 < argc)
                return argv[++i];
            return nullptr;
        };
        // Returns the exit code so that a branch can report and leave in one statement. The name
        // is printed after `what`, hence the messages that end in "for": "encoder_sim: bad number
        // for --rate".
        auto bad = [&](const char *what) {
            std::fprintf(stderr, "encoder_sim: %s %s\n", what, name.c_str());
            print_usage(stderr);
            return 2;
        };
        double d = 0;
        uint64_t u = 0;
        if (name == "--help" || name == "-h") {
            print_usage(stdout);
            // Ends the parse at once, so the help comes out even if later arguments are wrong or
            // the combination of options would be refused.
            return -1;
        } else if (name == "--noise") {
            // A flag does not call value(), so the argument after it is read as an option of its
            // own.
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
        } else if (name == "--register") {
            const char *v = value();
            const std::string text = v ? v : "";
            const size_t eq = text.find('=');
            uint64_t addr = 0, reg = 0;
            // The test for '=' has to come first, since the two substr() calls count from it.
            // "1A=00FF" sets register 0x1A to 0x00FF; "1A=0x00FF" is refused for its length.
            if (eq == std::string::npos || !parse_hex(text.substr(0, eq), 2, addr) ||
                !parse_hex(text.substr(eq + 1), 4, reg))
                return bad("expected AA=VVVV (hex) for");
            // The casts lose nothing, because parse_hex() was held to two and four digits. Entries
            // keep the order of the command line.
            opt.registers.emplace_back(uint8_t(addr), uint16_t(reg));
        } else if (name == "--adapter") {
            const char *v = value();
            const std::string text = v ? v : "";
            const size_t colon = text.find(':');
            // Looks for a second colon only if there is a first, as npos + 1 would wrap to 0 and
            // start over.
            const size_t colon2 = colon == std::string::npos ? colon : text.find(':', colon + 1);
            double ms = 0;
            // Parts left out keep what is already set, the default or an earlier --adapter: "16"
            // changes the time and leaves both sizes.
            uint64_t bytes = opt.adapter_bytes;
            uint64_t fifo = opt.adapter_fifo;
            // With no colon, substr() up to npos is the whole text. With one colon, the length
            // made from npos is far larger than the text and substr() cuts it at the end.
            // "5:62:1024" reads as 5 ms, packets of 62 bytes and a FIFO of 1024.
            if (!parse_number(text.substr(0, colon).c_str(), ms) ||
                (colon != std::string::npos &&
                 !parse_unsigned(text.substr(colon + 1, colon2 - colon - 1).c_str(), bytes)) ||
                (colon2 != std::string::npos && !parse_unsigned(text.c_str() + colon2 + 1, fifo)))
                return bad("expected MS, MS:BYTES or MS:BYTES:FIFO for");
            // The sizes are tested before anything is stored, so a refused value changes none of
            // the three settings. A packet may be 1 to 65536 bytes, the FIFO 64 to 65536.
            if (ms <= 0 || bytes == 0 || bytes > 65536 || fifo < MIN_FIFO_BYTES || fifo > 65536)
                return bad("out of range:");
            opt.adapter_ms = ms;
            opt.adapter_bytes = bytes;
            opt.adapter_fifo = fifo;
        } else if (name == "--replay") {
            const char *v = value();
            // An empty path is refused too, because main() takes an empty replay path to mean that
            // the rotor runs.
            if (!v || !*v)
                return bad("missing path for");
            opt.replay = v;
        } else if (name == "--counts-file") {
            const char *v = value();
            if (!v || !*v)
                return bad("missing path for");
            opt.counts_file = v;
        } else if (name == "--link") {
            const char *v = value();
            // An empty path would count as no link at all in the --unplug-every check below.
            if (!v || !*v)
                return bad("missing path for");
            opt.link = v;
        } else if (name == "--rate" || name == "--chunk-ms" || name == "--garbage-ratio" ||
                   name == "--duration" || name == "--rpm" || name == "--calib-step-ms" ||
                   name == "--time-scale" || name == "--restart-at" || name == "--speed" ||
                   name == "--restart-every" || name == "--unplug-every") {
            // These options share one read and one range test; the chain below only picks where
            // the number goes.
            const char *v = value();
            if (!v || !parse_number(v, d))
                return bad("bad number for");
            // Handled before the range test, since a shaft may turn backwards or stand still. Of
            // the others none may be negative, and 0 passes only for --garbage-ratio, --duration,
            // --restart-at, --restart-every and --unplug-every. A rate, a time step or a speed
            // factor has to be above 0.
            if (name == "--rpm") {
                opt.rpm = d;
            } else if (d < 0 || (d == 0 && name != "--garbage-ratio" && name != "--duration" &&
                                 name != "--restart-at" && name != "--restart-every" &&
                                 name != "--unplug-every")) {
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
            } else if (name == "--restart-every") {
                opt.restart_every_s = d;
            } else if (name == "--unplug-every") {
                opt.unplug_every_s = d;
            } else if (name == "--speed") {
                opt.replay_speed = d;
            } else {
                // What is left here is --calib-step-ms. A name added to the list above without a
                // branch of its own would end up in this setting.
                opt.calib_step_ms = d;
            }
        } else if (name == "--turns-start") {
            const char *v = value();
            int64_t n = 0;
            const char *end = v ? v + std::strlen(v) : nullptr;
            // Without a value the result is a default one, whose error code means success, so the
            // next test has to look at `v` first. The signed type lets from_chars() take a '-',
            // but not a '+'.
            const auto res = v ? std::from_chars(v, end, n) : std::from_chars_result{};
            if (!v || res.ec != std::errc() || res.ptr != end || end == v)
                return bad("bad number for");
            // The range of a signed 24-bit counter: 1 << 23 is 8388608, allowed below zero but one
            // too many above it.
            if (n < -(int64_t(1) << 23) || n >= (int64_t(1) << 23))
                return bad("out of range (-8388608 to 8388607):");
            opt.turns_start = n;
        } else if (name == "--profile") {
            const char *v = value();
            // Adds to the steps already read and leaves them alone if this list is bad.
            if (!v || !parse_profile(v, opt.profile))
                return bad("expected RPM:SEC[,RPM:SEC...] (SEC above 0) for");
        } else if (name == "--drive-ripple") {
            const char *v = value();
            // The same reader as for the encoder's own harmonics, with signed peaks left off: a
            // negative ripple is refused, and a phase of 180 degrees gives the same sine.
            if (!v || !parse_harmonics(v, opt.drive_ripple))
                return bad("expected ORDER:RPM[:DEG][,ORDER:RPM[:DEG]...] for");
        } else if (name == "--seed" || name == "--count" || name == "--calib-result") {
            // These three are whole numbers of up to 64 bits, read apart from the group above
            // because a double cannot hold every such seed or count exactly.
            const char *v = value();
            if (!v || !parse_unsigned(v, u))
                return bad("bad number for");
            if (name == "--seed") {
                opt.seed = u;
            } else if (name == "--count") {
                opt.count = u;
            } else {
                // The status code is one byte, so 255 is the largest accepted; the test also keeps
                // the cast to int exact.
                if (u > 0xFF)
                    return bad("out of range:");
                opt.calib_result = int(u);
            }
        } else if (is_imperfection_option(name)) {
            // The names and formats live with the imperfections, so a new one of that kind needs
            // no branch here, just its entry in the usage text.
            const char *v = value();
            std::string why;
            if (!v || !parse_imperfection(name, v, opt.imperfections, why))
                return bad(why.c_str());
        } else {
            // Bare arguments end here as well, since the program takes no positional ones.
            return bad("unknown option");
        }
    }
    // Checked after the loop so that --rpm may come before or after the ripple. The shaft's lead
    // over the uniform rotation is the ripple divided by ORDER·X, which has no value at X = 0, and
    // without --rpm there is no constant X to divide by.
    if (!opt.drive_ripple.empty() && (!opt.rpm || *opt.rpm == 0)) {
        std::fprintf(stderr, "encoder_sim: --drive-ripple needs --rpm other than 0\n");
        print_usage(stderr);
        return 2;
    }
    // `opt.rpm` is tested for being set, not for its value, so even --rpm 0 clashes with a
    // profile.
    if (!opt.profile.empty() && (opt.rpm || !opt.drive_ripple.empty())) {
        std::fprintf(stderr, "encoder_sim: --profile takes neither --rpm nor --drive-ripple\n");
        print_usage(stderr);
        return 2;
    }
    // Has to wait for the whole command line, as a drift may be given before the error it belongs
    // to. It also changes the options: on success each rate sits on its order in angle_error,
    // ready for the encoder. On failure `order` names the first drift without a partner.
    if (int order = 0; !apply_error_drift(opt.imperfections, &order)) {
        std::fprintf(stderr,
                     "encoder_sim: --angle-error-drift of order %d, which --angle-error "
                     "does not have\n",
                     order);
        print_usage(stderr);
        return 2;
    }
    // Each new port is found through the link, as its own path may differ from the last one.
    // --unplug-every 0 asks for no pulls and so needs no link.
    if (opt.unplug_every_s > 0 && opt.link.empty()) {
        std::fprintf(stderr, "encoder_sim: --unplug-every needs --link\n");
        print_usage(stderr);
        return 2;
    }
    return 0;
}

} // namespace sim
