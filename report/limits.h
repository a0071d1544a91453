#pragma once

// A limits file: what a unit must meet, one `name = value` a line, `#` to the end of a line a
// comment. Read before the capture, so that a mistake in it costs no hour of reading.

#include <QString>

#include <optional>
#include <vector>

namespace report
{

enum class LimitKind {
    SystematicPp,    // systematic_pp_arcsec: the orders' sum over a turn, peak-to-peak, ″
    Order,           // order.N: the angle error's order N, a sine's peak, ″
    NoiseSigma,      // noise_sigma_counts: a standstill's σ, counts
    EffectiveBits,   // effective_bits_min: log2(2^20 / 6σ) at least this
    SpeedRipple,     // speed_ripple_rpm: the speed's largest order, a sine's peak, rpm
    GlitchesPerHour, // glitches_per_hour
    Gaps,            // gaps: how many
    Restarts,        // restarts: how many
    LongestGap,      // longest_gap_ms: the time a gap lacks, ms
};

struct Limit {
    QString name; // as written: "order.3"
    LimitKind kind = LimitKind::SystematicPp;
    int order = 0; // Order: N
    double value = 0;
    int line = 0; // 1-based line of the file
};

// Every kind bounds its figure from above but the effective bits, which bound it from below.
bool limit_is_minimum(LimitKind kind);

// The names a file may use, for an error's text and the usage ("order.N" for the orders).
QString limit_names();

// The limit a name stands for (its value 0), none for a name that is no limit.
std::optional<Limit> limit_named(const QString &name);

struct LimitsParse {
    std::vector<Limit> limits;
    int error_line = 0; // 1-based; 0 with an error: the file as a whole
    QString error;      // empty: the file is good
    bool ok() const { return error.isEmpty(); }
};

// A file's text. A line with no `=`, an unknown name, a value that is no number or below 0, a
// name given twice and a file without any limit are errors, the first one found reported.
LimitsParse parse_limits(const QString &text);

// Reads and parses `path`; false with "PATH:LINE: what is wrong" (or "PATH: ...") in *error.
bool read_limits(const QString &path, std::vector<Limit> *limits, QString *error);

} // namespace report
