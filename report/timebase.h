#pragma once

// The capture's time: its stretches between restarts and gaps, the rate of the longest, rows
// lost inside a stretch, and the turn counter unwrapped.

#include "report/counts.h"

#include <deque>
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

// A rate counted over fewer samples is off by more than 1 % (a sample at each end): it is
// marked, not given as a figure.
inline constexpr qint64 RATE_MIN_SAMPLES = 200;

// Follows the stamps row by row: restarts, gaps, and the rate of the longest stretch.
class StretchClock
{
public:
    // The break before this row, if any.
    std::optional<TimeBreak> push(qint64 t_ms);
    // Rows over device time in the longest stretch (by device time); 0 before any row.
    double rate_hz() const;
    // The samples that rate is counted over, between whole milliseconds (its first and last
    // change of stamp); 0 where fewer than two changes of stamp leave only a bound.
    qint64 rate_samples() const;
    qint64 rows() const { return m_rows; }
    // Rows in the current stretch so far, and its first stamp.
    qint64 stretch_rows() const { return m_n; }
    // Rows lost inside the current stretch, found later: counted in its rate as samples.
    void add_missing(qint64 rows);
    // The rate of the longest stretch before the current one; 0 when there is none.
    double closed_rate_hz() const;

private:
    struct Stretch {
        qint64 n = 0;
        qint64 first_t = 0, last_t = 0;
        qint64 first_change_i = -1, first_change_t = 0; // first row whose stamp differs
        qint64 last_change_i = -1, last_change_t = 0;   // last row that began a new stamp
        qint64 last_stamp_rows = 0;                     // rows with the last stamp so far
        double rate_hz() const;
        qint64 counted() const;
        qint64 span_ms() const { return last_t - first_t; }
    };
    double interval_ms() const; // of the current stretch so far; the best known before that
    void close_stretch();
    const Stretch &rated() const; // the stretch rate_hz() is taken from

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

// The turn counter is a 24-bit two's-complement count: 8,388,607 steps to -8,388,608.
inline constexpr int TURNS_BITS = 24;

// The counter's step from `before` to `after`, taken modulo 2^24 into [-2^23, 2^23).
qint64 turns_step(qint64 before, qint64 after);
// The counter's own value of an unwrapped count: its low 24 bits, sign-extended.
qint64 turns_raw(qint64 unwrapped_turns);

// Follows the counter from its first row, so that nothing downstream meets its wrap.
class TurnsUnwrapper
{
public:
    qint64 push(qint64 raw)
    {
        m_unwrapped = m_started ? m_unwrapped + turns_step(m_raw, raw) : raw;
        m_started = true;
        m_raw = raw;
        return m_unwrapped;
    }

private:
    bool m_started = false;
    qint64 m_raw = 0;
    qint64 m_unwrapped = 0;
};

// Rows lost inside a stretch, too few for its stamps to make a gap, found in a steady rotation
// from the angle: a step this close to a whole multiple k >= 2 of its neighbours' steps is k-1
// rows lost, where each neighbour lies within LOSS_STEADY_SPREAD of their median and that
// median is at least LOSS_MIN_STEP_COUNTS. Below it the angle's noise and quantisation blur
// the multiple; a glitch that comes back makes the next step depart, so it is no multiple.
inline constexpr double LOSS_MIN_STEP_COUNTS = 16;
inline constexpr double LOSS_STEADY_SPREAD = 0.125;     // of the median step
inline constexpr double LOSS_MULTIPLE_TOLERANCE = 0.25; // of one step

// Rows lost before a row whose step is `step`, from the steps of its neighbours (each per
// sample); 0 when the rotation is not steady enough to tell or the step is no multiple.
qint64 rows_lost_by_angle(qint64 step, const qint64 *neighbour_steps, int n);

// A few near neighbours can sit close together by chance where the angle's noise is a good part
// of the step (1 rpm at 1 kHz: 17.5 counts a step, σ 2.9): a step of noise then passes for a
// multiple. So a loss found from the angle also needs the steps about it quiet: their spread
// (root mean square about their mean, over up to LOSS_NOISE_ROWS steps on each side, at least
// LOSS_NOISE_MIN_STEPS of them) at most LOSS_MAX_NOISE of the step, which puts the least step
// taken as a multiple (1 + 1 - LOSS_MULTIPLE_TOLERANCE steps) six spreads beyond a clean one.
inline constexpr int LOSS_NOISE_ROWS = 32;
inline constexpr int LOSS_NOISE_MIN_STEPS = 16;
inline constexpr double LOSS_MAX_NOISE = 0.125; // of the step

// Whether steps per sample about a row (the row's own left out) are quiet enough to read its
// step `step` as `lost` rows lost.
bool quiet_for_loss(qint64 step, qint64 lost, const qint64 *steps, int n);

// Rows lost found from the stamps: at a change of stamp, a sample's index over the rate places
// it within one sample of where the stamps put it; an index that falls behind them by more than
// a sample (LOSS_PHASE_TOLERANCE beyond it, for the rate's own error) has rows missing, as many
// as it fell behind.
inline constexpr double LOSS_PHASE_TOLERANCE = 0.25; // samples
// The stamps' phase is compared over at most this many changes of stamp and a sixteenth of the
// stretch so far, so that the rate's error over them stays below the tolerance.
inline constexpr size_t LOSS_PHASE_EVENTS = 16;
// The rate is the stretch's own once it spans this much; before that, the one given.
inline constexpr qint64 LOSS_OWN_RATE_MS = 64;

class StampPhase
{
public:
    void reset();
    // At the first row of a new stamp: its sample index in the stretch (rows lost counted) and
    // the best known rate in samples per millisecond (0: unknown). Rows lost right before the
    // change of stamp before this one (the first that showed them), 0 when none: the rows
    // lost may have taken that stamp's first rows too, so this change counts them.
    qint64 push(qint64 t_ms, qint64 index, double known_per_ms);
    // At the stretch's end: rows lost before its last change of stamp, as far as it tells.
    qint64 finish();
    // Samples per millisecond over the stretch so far; 0 before two changes of stamp.
    double per_ms() const;

private:
    struct Event {
        qint64 t_ms = 0, index = 0;
    };
    void accept(const Event &e);

    bool m_started = false;
    Event m_first;
    Event m_last;
    std::deque<Event> m_window;
    bool m_pending = false; // m_held showed rows lost; the next change counts them
    Event m_held;
    qint64 m_held_lost = 0;
};

// Capture time: device time that rises through every restart, each run of stamps after the one
// before it; equal to the stamps' own time since the first row where the device never
// restarted.
class CaptureClock
{
public:
    // Every row in file order, with whether it begins a run (a restart before it).
    void push(qint64 row, qint64 t_ms, bool restart);
    // Seconds of capture time of a row of the current run or of the one before it.
    double t_s(qint64 row, qint64 t_ms) const
    {
        const Run &r = row >= m_cur.first_row ? m_cur : m_prev;
        return (r.offset_ms + double(t_ms - r.first_t)) / 1000.0;
    }
    // Device time the runs so far cover, in seconds.
    double covered_s() const;

private:
    struct Run {
        qint64 first_row = 0;
        qint64 first_t = 0, last_t = 0;
        qint64 rows = 0;
        double offset_ms = 0; // capture time of its first stamp
    };
    Run m_prev;
    Run m_cur;
    bool m_started = false;
};

} // namespace report
