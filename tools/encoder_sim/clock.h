#pragma once

// The simulator's clock: monotonic nanoseconds, so that pacing never jumps with the wall clock.

#include <time.h>

#include <cstdint>

namespace sim
{

inline constexpr int64_t NS_PER_MS = 1000000;
inline constexpr int64_t NS_PER_S = 1000000000;

inline int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * NS_PER_S + ts.tv_nsec;
}

} // namespace sim
