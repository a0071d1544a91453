#pragma once

// What the simulated encoder gets wrong on purpose: noise and error on its angle, ripple on its
// speed, single wrong lines and lost lines, each of a known size at a known moment, so that an
// analysis of a simulated capture can be held against the truth.

#include "device/line_protocol.h"

#include <complex>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sim
{

// A sine at an order of the revolution, peak·sin(order·θ + phase); `peak` is its amplitude (not
// RMS, not peak-to-peak).
struct Harmonic {
    int order = 1;
    double peak = 0;
    double phase_rad = 0;
    double peak_per_s = 0; // the peak changes by this each second of device time
    double peak_at(double t_s) const { return peak + peak_per_s * t_s; }
};

// "ORDER:PEAK[:PHASE_DEG][,...]" appended to `out`: orders whole from 1 to 1000, peaks not
// negative (any sign with `signed_peaks`), phases in degrees; false (and `out` untouched) for
// anything else.
bool parse_harmonics(const std::string &text, std::vector<Harmonic> &out,
                     bool signed_peaks = false);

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
    double angle_noise_counts = 0;     // Gaussian σ on the angle
    std::vector<Harmonic> angle_error; // peaks in arcseconds
    // --angle-error-drift: an order and its peak's change in arcseconds a second, in `peak`;
    // apply_error_drift() moves them onto angle_error's orders.
    std::vector<Harmonic> angle_error_drift;
    std::vector<Harmonic> speed_ripple; // peaks in RPM
    std::vector<Glitch> glitches;
    std::vector<Drop> drops;
    double angle_lowpass_ms = 0; // time constant of the angle's first-order lag; 0: none

    bool any() const
    {
        return angle_noise_counts > 0 || !angle_error.empty() || !speed_ripple.empty() ||
               !glitches.empty() || !drops.empty() || angle_lowpass_ms > 0;
    }
};

// Each drift onto the first order of angle_error it names; false, with the order in *order,
// for a drift of an order angle_error does not have.
bool apply_error_drift(Imperfections &imp, int *order);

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

    // The sample line stamped `t_ms` of a rotor at `t_s` seconds of its own time (device time
    // that no restart sets back), whose shaft has travelled `travel` counts (the encoder's own
    // error follows it), `zero` of which a reset took off the reported position, turning at
    // `rpm`. Nothing when the line is lost.
    std::optional<SampleFields> sample(int64_t t_ms, double t_s, double travel, double zero,
                                       double rpm);

private:
    enum class State { Pending, Active, Done };

    // What the sensor sees, the shaft and the encoder's own error, through a first-order lag of
    // time constant tau. Each step is exact for a shaft turning at a constant speed since the
    // step before: the travel as a ramp, each order of the error as a rotating phasor.
    class Lag
    {
    public:
        Lag(double tau_s, const std::vector<Harmonic> &error_counts)
            : m_tau(tau_s), m_error(error_counts), m_state(error_counts.size())
        {
        }
        // `counts_per_s` is the shaft's speed now, for a lag that starts (or starts again after
        // a long pause) settled.
        void step(double t_s, double travel, double counts_per_s);
        double travel() const { return m_travel; }
        double error() const; // counts

    private:
        double m_tau;
        std::vector<Harmonic> m_error;             // peaks in counts
        std::vector<std::complex<double>> m_state; // each order's lagged peak·e^(i·phase)
        double m_travel = 0;
        double m_t = 0;
        double m_in = 0; // the shaft's travel at m_t
        bool m_started = false;
    };

    const Imperfections &m_imp;
    std::mt19937_64 m_rng;
    std::normal_distribution<double> m_noise;
    std::vector<State> m_glitch_state;
    std::vector<State> m_drop_state;
    int64_t m_last_ms = 0;
    std::optional<Lag> m_lag;
};

} // namespace sim
