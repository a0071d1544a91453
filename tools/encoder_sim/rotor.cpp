#include "tools/encoder_sim/rotor.h"

#include <cmath>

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

int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

} // namespace

double Rotor::rpm(double t_s) const
{
    if (m_constant)
        return *m_constant;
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

// Closed-form integral of rpm(), so that no error builds up over a long run.
double Rotor::travel(double t_s) const
{
    constexpr double counts_per_s_per_rpm = double(ANGLE_COUNTS) / 60.0;
    if (m_constant)
        return *m_constant * t_s * counts_per_s_per_rpm;
    const double w = 2 * PI / SWING_PERIOD_S;
    return (MEAN_RPM * t_s - SWING_RPM / w * std::cos(w * t_s)) * counts_per_s_per_rpm;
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

} // namespace sim
