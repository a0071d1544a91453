#pragma once

// The capture's time: its stretches between restarts and gaps, and the rate of the longest.

#include "report/counts.h"

#include <optional>
#include <vector>

namespace report
{

// A stamp step is a gap when it is larger than both of these: the device stamps whole
// milliseconds, so a step of 2 ms can still be two neighbouring samples.
inline constexpr qint64 GAP_MIN_MS = 2;
inline constexpr double GAP_MIN_INTERVALS = 3;

struct TimeBreak {
    enum Kind { Restart, Gap };
    Kind kind = Gap;
    qint64 row = 0;  // the first row after it
    qint64 t_ms = 0; // that row's stamp
    double missing_ms = 0;
};

bool is_gap(qint64 step_ms, double interval_ms);

// Device time that `rows` rows stamped over `span_ms` cover: a stamp's worth more than first to
// last, or one interval more where each row has a stamp of its own.
double covered_ms(qint64 span_ms, qint64 rows);

// Follows the stamps row by row: restarts, gaps, and the rate of the longest stretch.
class StretchClock
{
public:
    // The break before this row, if any.
    std::optional<TimeBreak> push(qint64 t_ms);
    // Rows over device time in the longest stretch (by device time); 0 before any row.
    double rate_hz() const;
    qint64 rows() const { return m_rows; }
    // Rows in the current stretch so far, and its first stamp.
    qint64 stretch_rows() const { return m_n; }

private:
    struct Stretch {
        qint64 n = 0;
        qint64 first_t = 0, last_t = 0;
        qint64 first_change_i = -1, first_change_t = 0; // first row whose stamp differs
        qint64 last_change_i = -1, last_change_t = 0;   // last row that began a new stamp
        qint64 last_stamp_rows = 0;                     // rows with the last stamp so far
        double rate_hz() const;
        qint64 span_ms() const { return last_t - first_t; }
    };
    double interval_ms() const; // of the current stretch so far; the best known before that
    void close_stretch();

    qint64 m_rows = 0;
    qint64 m_n = 0;
    Stretch m_cur;
    Stretch m_best;
    bool m_have_best = false;
};

struct TimeBase {
    double rate_hz = 0;
    std::vector<TimeBreak> breaks;
};
TimeBase time_base(Counts t_ms);

} // namespace report
