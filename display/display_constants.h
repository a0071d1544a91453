#pragma once

// Constants of the live display: pages, history, timers and plot ranges.

inline constexpr int HIST_SAMPLES = 500;
inline constexpr double PAGE_SECONDS = 10.0;
inline constexpr int FLIP_MIN_POINTS = 3;
// Far above any real page (12 Mbaud carries some 35,000 lines/s); reached only when the
// device clock stands still or restarted far behind the time base.
inline constexpr int PAGE_SAMPLES_MAX = 1000000;
inline constexpr int UPDATE_TIME_MS = 60;

inline constexpr double RPM_Y_HALF_DEFAULT = 2000.0;
inline constexpr double RPM_Y_HALF_MIN = 50.0;
inline constexpr double RPM_Y_HALF_MAX = 2000.0;
inline constexpr int LINE_WIDTH_RPM = 2;
inline constexpr int LINE_WIDTH_ANG = 2;
inline constexpr bool ANTI_ALIAS = false;
