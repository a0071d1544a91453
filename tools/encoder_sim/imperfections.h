#pragma once

// What the simulated encoder gets wrong on purpose: noise and error on its angle, ripple on its
// speed, single wrong lines and lost lines, each of a known size at a known moment, so that an
// analysis of a simulated capture can be held against the truth.

#include "device/line_protocol.h"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sim
{

// A sine at an order of the revolution; `peak` is its amplitude (not RMS, not peak-to-peak).
struct Harmonic {
    int order = 1;
    double peak = 0;
};

enum class GlitchKind { Turns, Position, Speed };

// How far a glitch row is off: the counter one turn ahead with no wrap of the angle; the angle
// 4096 counts (1.4°) ahead with the turns following; the speed reading 100 RPM higher.
inline constexpr int64_t GLITCH_TURNS = 1;
inline constexpr int64_t GLITCH_POSITION_COUNTS = 4096;
inline constexpr double GLITCH_SPEED_RPM = 100;

struct Glitch {
    GlitchKind kind = GlitchKind::Speed;
    int64_t at_ms = 0; // device time of the one wrong line
};

struct Drop {
    int64_t at_ms = 0; // device time of the first line lost
    int64_t ms = 0;    // device milliseconds of lines lost from there
};

struct Imperfections {
    double angle_noise_counts = 0;      // Gaussian σ on the angle
    std::vector<Harmonic> angle_error;  // peaks in arcseconds
    std::vector<Harmonic> speed_ripple; // peaks in RPM
    std::vector<Glitch> glitches;
    std::vector<Drop> drops;

    bool any() const
    {
        return angle_noise_counts > 0 || !angle_error.empty() || !speed_ripple.empty() ||
               !glitches.empty() || !drops.empty();
    }
};

// True for the options parse_imperfection() reads.
bool is_imperfection_option(const std::string &name);

// Reads the value of one such option into `imp`; false, with what was expected in `why`, for a
// value that does not fit.
bool parse_imperfection(const std::string &name, const std::string &value, Imperfections &imp,
                        std::string &why);

// The lines of a device with these imperfections, in the order it sends them. Deterministic for
// a seed; each glitch and each drop happens once, the first time the device clock reaches it.
class ImperfectEncoder
{
public:
    ImperfectEncoder(const Imperfections &imp, uint64_t seed);

    // The sample line at device time `t_ms` of a rotor at `position` counts (the reported
    // position, after any reset) whose shaft stands at `shaft` counts (before any reset: the
    // encoder's own error follows the shaft), turning at `rpm`. Nothing when the line is lost.
    std::optional<SampleFields> sample(int64_t t_ms, int64_t position, int64_t shaft, double rpm);

private:
    enum class State { Pending, Active, Done };

    const Imperfections &m_imp;
    std::mt19937_64 m_rng;
    std::normal_distribution<double> m_noise;
    std::vector<State> m_glitch_state;
    std::vector<State> m_drop_state;
    int64_t m_last_ms = 0;
};

} // namespace sim
