#pragma once

// The simulated rotor and the sample it shows at a moment.

#include "device/line_protocol.h"
#include "tools/encoder_sim/imperfections.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace sim
{

// Angle and turns come from the speed profile integrated over time, in encoder counts.
// Without a constant speed the rotor swings slowly around a mean speed. A drive's speed ripple
// locked to the turn moves the shaft: it runs ahead and behind the uniform rotation by the
// ripple's integral.
// A speed profile's step: the rotor reaches `rpm` and holds it until `seconds` after the
// step began; from one step's speed to the next it takes PROFILE_RAMP_S at a constant
// acceleration, the first of the next step's seconds.
struct ProfileStep {
    double rpm = 0;
    double seconds = 0;
};
inline constexpr double PROFILE_RAMP_S = 0.02;

class Rotor
{
public:
    // `drive_ripple` (peaks in RPM) needs a constant speed other than 0; `turns_start` is the
    // turn counter at time 0, the angle then 0. A `profile` (no constant speed then) is run
    // from time 0, its last speed held after it.
    explicit Rotor(std::optional<double> constant_rpm, std::vector<Harmonic> drive_ripple = {},
                   int64_t turns_start = 0, std::vector<ProfileStep> profile = {});

    double rpm(double t_s) const;
    int64_t position(double t_s) const;
    // Where the shaft stands, in counts, whatever resets were made: what the encoder's own
    // error follows.
    int64_t shaft(double t_s) const;
    // The same, unrounded.
    double travel(double t_s) const;
    // Counts taken off the shaft's travel for the reported position.
    double zero_offset() const { return m_zero; }
    void zero(double t_s);

private:
    double uniform(double t_s) const;
    // The uniform rotation's angle in the turn, in radians: what the drive's ripple follows.
    double uniform_turn(double t_s) const;

    // The profile's step under way at t_s (the last after its end) and the time into it.
    size_t profile_step(double t_s, double &into) const;

    std::optional<double> m_constant;
    std::vector<ProfileStep> m_profile;
    std::vector<double> m_step_start, m_step_counts; // each step's start, s, and travel, counts
    std::vector<Harmonic> m_ripple;
    double m_zero = 0;
};

// The sample line's fields for a rotor position in counts and a speed in RPM: the position
// split into angle and whole turns, the speed in counts, held to its 20-bit range.
SampleFields rotor_fields(int64_t t_ms, int64_t position, double rpm);

} // namespace sim
