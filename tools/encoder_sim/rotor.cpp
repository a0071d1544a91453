#include "tools/encoder_sim/rotor.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sim
{

namespace
{

constexpr int64_t ANGLE_COUNTS = 1 << 20;
constexpr double RPM_PER_COUNT = 234375.0 / 2097152.0;
constexpr int64_t SPEED_MIN = -(1 << 19);
constexpr int64_t SPEED_MAX = (1 << 19) - 1;

constexpr double MEAN_RPM = 600.0;
constexpr double SWING_RPM = 150.0;
constexpr double SWING_PERIOD_S = 10.0;

constexpr double PI = 3.14159265358979323846;
constexpr double COUNTS_PER_S_PER_RPM = double(ANGLE_COUNTS) / 60.0;

int64_t floor_div(int64_t a, int64_t b)
{
    // Division truncates toward zero, so -1 / 1048576 gives 0 and is lowered to -1; the angle then
    // comes out as 1048575 instead of negative.
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

} // namespace

Rotor::Rotor(std::optional<double> constant_rpm, std::vector<Harmonic> drive_ripple,
             int64_t turns_start, std::vector<ProfileStep> profile)
    : m_constant(profile.empty() ? constant_rpm : std::nullopt), m_profile(std::move(profile)),
      m_ripple(std::move(drive_ripple))
{
    double start = 0, counts = 0;
    for (size_t i = 0; i < m_profile.size(); ++i) {
        m_step_start.push_back(start);
        m_step_counts.push_back(counts);
        const double from = i > 0 ? m_profile[i - 1].rpm : m_profile[i].rpm;
        const double ramp = std::min(PROFILE_RAMP_S, m_profile[i].seconds);
        counts += ((from + m_profile[i].rpm) / 2 * ramp +
                   m_profile[i].rpm * (m_profile[i].seconds - ramp)) *
                  COUNTS_PER_S_PER_RPM;
        start += m_profile[i].seconds;
    }
    // The reported angle is the shaft's: the ripple's displacement at time 0 stays in it.
    m_zero = uniform(0) - double(turns_start) * double(ANGLE_COUNTS);
}

size_t Rotor::profile_step(double t_s, double &into) const
{
    size_t i = 0;
    while (i + 1 < m_profile.size() && t_s >= m_step_start[i + 1])
        ++i;
    into = std::max(0.0, t_s - m_step_start[i]);
    return i;
}

double Rotor::rpm(double t_s) const
{
    if (!m_profile.empty()) {
        double into = 0;
        const size_t i = profile_step(t_s, into);
        const double from = i > 0 ? m_profile[i - 1].rpm : m_profile[i].rpm;
        const double ramp = std::min(PROFILE_RAMP_S, m_profile[i].seconds);
        return into < ramp ? from + (m_profile[i].rpm - from) * into / ramp : m_profile[i].rpm;
    }
    if (m_constant) {
        double v = *m_constant;
        if (!m_ripple.empty()) {
            const double turn = uniform_turn(t_s);
            for (const Harmonic &h : m_ripple)
                v += h.peak * std::sin(h.order * turn + h.phase_rad);
        }
        return v;
    }
    return MEAN_RPM + SWING_RPM * std::sin(2 * PI * t_s / SWING_PERIOD_S);
}

int64_t Rotor::position(double t_s) const
{
    return int64_t(std::floor(travel(t_s) - m_zero));
}

int64_t Rotor::shaft(double t_s) const
{
    return int64_t(std::floor(travel(t_s)));
}

void Rotor::zero(double t_s)
{
    m_zero = travel(t_s);
}

// Closed-form integral of rpm(), so that no error builds up over a long run and a slow speed
// keeps every fraction of a count.
double Rotor::uniform(double t_s) const
{
    if (!m_profile.empty()) {
        double into = 0;
        const size_t i = profile_step(t_s, into);
        const double from = i > 0 ? m_profile[i - 1].rpm : m_profile[i].rpm;
        const double to = m_profile[i].rpm;
        const double ramp = std::min(PROFILE_RAMP_S, m_profile[i].seconds);
        const double in_ramp = std::min(into, ramp);
        double rpm_s =
            from * in_ramp + (ramp > 0 ? (to - from) * in_ramp * in_ramp / (2 * ramp) : 0);
        if (into > ramp)
            rpm_s += to * (into - ramp);
        return m_step_counts[i] + rpm_s * COUNTS_PER_S_PER_RPM;
    }
    if (m_constant)
        return *m_constant * t_s * COUNTS_PER_S_PER_RPM;
    const double w = 2 * PI / SWING_PERIOD_S;
    return (MEAN_RPM * t_s - SWING_RPM / w * std::cos(w * t_s)) * COUNTS_PER_S_PER_RPM;
}

double Rotor::uniform_turn(double t_s) const
{
    double in_turn = std::fmod(uniform(t_s), double(ANGLE_COUNTS));
    if (in_turn < 0)
        in_turn += double(ANGLE_COUNTS);
    return 2 * PI * in_turn / double(ANGLE_COUNTS);
}

// The ripple RPM·sin(k·θ + φ) on the speed, θ turning at `rpm`, is −RPM/(k·rpm)·cos(k·θ + φ)
// turns on the angle: zero on average, so the shaft keeps the uniform rotation's pace.
double Rotor::travel(double t_s) const
{
    double d = uniform(t_s);
    if (m_constant && !m_ripple.empty()) {
        const double turn = uniform_turn(t_s);
        for (const Harmonic &h : m_ripple)
            d -= h.peak / (h.order * *m_constant) * double(ANGLE_COUNTS) / (2 * PI) *
                 std::cos(h.order * turn + h.phase_rad);
    }
    return d;
}

SampleFields rotor_fields(int64_t t_ms, int64_t position, double rpm)
{
    const int64_t turns = floor_div(position, ANGLE_COUNTS);
    // For example, 600 rpm rounds to 5369 counts.
    int64_t speed = std::llround(rpm / RPM_PER_COUNT);
    speed = speed < SPEED_MIN ? SPEED_MIN : (speed > SPEED_MAX ? SPEED_MAX : speed);
    SampleFields f;
    f.t_ms = t_ms;
    f.angle_raw = position - turns * ANGLE_COUNTS;
    f.turns = turns;
    f.speed_raw = speed;
    return f;
}

} // namespace sim
