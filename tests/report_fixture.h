#pragma once

// Synthetic rows for the report's tests: a rotor sampled at a rate, with the device's
// whole-millisecond stamps, in raw counts.

#include "report/report_model.h"

#include <QtGlobal>

#include <cmath>
#include <vector>

namespace fixture
{

constexpr double PI = 3.14159265358979323846;
constexpr qint64 TURN = report::COUNTS_PER_TURN;
constexpr double RPM_COUNT = 0.11175870895385742; // rpm per speed count

inline qint64 floor_div(qint64 a, qint64 b)
{
    qint64 q = a / b;
    if (a % b != 0 && (a < 0) != (b < 0))
        --q;
    return q;
}

struct Rows {
    std::vector<qint64> t, angle, turns, speed;

    void add(qint64 t_ms, qint64 position, qint64 speed_raw)
    {
        const qint64 tr = floor_div(position, TURN);
        t.push_back(t_ms);
        angle.push_back(position - tr * TURN);
        turns.push_back(tr);
        speed.push_back(speed_raw);
    }
    qint64 position(size_t i) const { return turns[i] * TURN + angle[i]; }
    size_t size() const { return t.size(); }
};

// `seconds` of a rotor turning at `rpm` from `position`, sampled at `rate` (stamps from t0_ms);
// `error(angle_rad)` counts are added to the angle.
template <typename Error>
void rotate(Rows &r, double rate, double rpm, double seconds, qint64 t0_ms, qint64 position,
            Error error)
{
    const qint64 n = qint64(std::llround(rate * seconds));
    const double per_row = rpm * double(TURN) / 60.0 / rate;
    for (qint64 i = 0; i < n; ++i) {
        const double travel = double(position) + per_row * double(i);
        const double th = 2 * PI * std::fmod(travel, double(TURN)) / double(TURN);
        const qint64 p = qint64(std::floor(travel + error(th)));
        r.add(t0_ms + qint64(std::floor(double(i) * 1000.0 / rate)), p,
              std::llround(rpm / RPM_COUNT));
    }
}

inline void rotate(Rows &r, double rate, double rpm, double seconds, qint64 t0_ms = 0,
                   qint64 position = 0)
{
    rotate(r, rate, rpm, seconds, t0_ms, position, [](double) { return 0.0; });
}

// A linear change of speed from `from_rpm` to `to_rpm` over `seconds`, from `position`.
inline void spin(Rows &r, double rate, double from_rpm, double to_rpm, double seconds, qint64 t0_ms,
                 qint64 position)
{
    const qint64 n = qint64(std::llround(rate * seconds));
    double travel = double(position);
    for (qint64 i = 0; i < n; ++i) {
        const double rpm = from_rpm + (to_rpm - from_rpm) * double(i) / double(n);
        r.add(t0_ms + qint64(std::floor(double(i) * 1000.0 / rate)), qint64(std::floor(travel)),
              std::llround(rpm / RPM_COUNT));
        travel += rpm * double(TURN) / 60.0 / rate;
    }
}

} // namespace fixture
