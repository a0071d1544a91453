#pragma once

// The simulated rotor and the sample it shows at a moment.

#include "device/line_protocol.h"

#include <cstdint>
#include <optional>

namespace sim
{

// Angle and turns come from the speed profile integrated over time, in encoder counts.
// Without a constant speed the rotor swings slowly around a mean speed.
class Rotor
{
public:
    explicit Rotor(std::optional<double> constant_rpm) : m_constant(constant_rpm) { zero(0); }

    double rpm(double t_s) const;
    int64_t position(double t_s) const;
    // Where the shaft stands, in counts, whatever resets were made: what the encoder's own
    // error follows.
    int64_t shaft(double t_s) const;
    void zero(double t_s);

private:
    double travel(double t_s) const;

    std::optional<double> m_constant;
    double m_zero = 0;
};

// The sample line's fields for a rotor position in counts and a speed in RPM: the position
// split into angle and whole turns, the speed in counts, held to its 20-bit range.
SampleFields rotor_fields(int64_t t_ms, int64_t position, double rpm);

} // namespace sim
