#pragma once

// The figures of a capture as pure functions over raw counts, and the small streaming pieces
// the whole-file analysis is made of (each also callable on an array, as the tests do).

#include "report/report_model.h"

#include <QtGlobal>

#include <cstddef>
#include <optional>
#include <vector>

namespace report
{

// A read-only view of contiguous values: a vector, or part of one.
template <typename T> struct Span {
    const T *data = nullptr;
    size_t size = 0;

    Span() = default;
    Span(const T *d, size_t n) : data(d), size(n) {}
    Span(const std::vector<T> &v) : data(v.data()), size(v.size()) {} // NOLINT: a view of it
    const T &operator[](size_t i) const { return data[i]; }
    const T *begin() const { return data; }
    const T *end() const { return data + size; }
    bool empty() const { return size == 0; }
};
using Counts = Span<qint64>;

// ---- the rules' thresholds -------------------------------------------------------------------

// A stamp step is a gap when it is larger than both of these: the device stamps whole
// milliseconds, so a step of 2 ms can still be two neighbouring samples.
inline constexpr qint64 GAP_MIN_MS = 2;
inline constexpr double GAP_MIN_INTERVALS = 3;

// The speed the segment rules judge is its median over blocks of this much device time.
inline constexpr qint64 FILTER_BLOCK_MS = 100;
inline constexpr double STANDSTILL_RPM = 2;
inline constexpr double CONSTANT_TOLERANCE = 0.02; // of the segment's mean speed
inline constexpr qint64 SEGMENT_MIN_MS = 1000;
inline constexpr double CONSTANT_MIN_REVOLUTIONS = 2;
// A constant-speed segment's spectra and angle error are taken over at most this many whole
// revolutions from its start, held in at most this many rows.
inline constexpr int ANALYSED_REVOLUTIONS = 20;
inline constexpr size_t ANALYSED_ROWS_MAX = size_t(1) << 21;
// The slow drift a constant-speed segment's speed may hold within its band is taken out of the
// angle as a polynomial of sample time of this degree, fitted with the orders, and out of the
// speed as one of a degree less (its derivative). Degree 3 (a speed's line and curvature)
// still leaves hundreds of arcseconds of a slow swing's peak over a second; 5 leaves the
// angle's noise, while over two revolutions it still takes no order's amplitude.
inline constexpr int DRIFT_DEGREE = 5;

// A glitch departs from its neighbours (three on each side, so that a glitch of two rows
// leaves their median where it was) by more than this many times the
// spread of its block's departures (a robust σ), and by at least the floor in counts.
inline constexpr int GLITCH_NEIGHBOURS = 3;
inline constexpr double GLITCH_SPREAD_FACTOR = 8;
inline constexpr double POSITION_GLITCH_MIN_COUNTS = 12;
inline constexpr double SPEED_GLITCH_MIN_COUNTS = 12;

// The number of bins a standstill's histogram aims at, and the counts around its first sample
// that are binned one by one (beyond, samples fall into the end bins).
inline constexpr int HISTOGRAM_BINS = 64;
inline constexpr qint64 HISTOGRAM_SPAN_COUNTS = 4096;

// Points of the thinned series drawn in pictures.
inline constexpr size_t ERROR_SERIES_POINTS = 2048;
inline constexpr size_t OVERVIEW_POINTS = 2000;

// ---- counts ------------------------------------------------------------------------------------

double rpm_of(qint64 speed_raw);

// The angle unwrapped with the turns, in counts.
inline qint64 unwrapped(qint64 angle_raw, qint64 turns)
{
    return turns * COUNTS_PER_TURN + angle_raw;
}

// The median of the values (the mean of the middle two for an even count); 0 for none.
double median(Counts values);
double median_in_place(std::vector<qint64> &values); // reorders them

// ---- time --------------------------------------------------------------------------------------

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

// ---- glitches ----------------------------------------------------------------------------------

// The turn count's step that the angle's step calls for: +1 at a forward wrap, -1 at a backward
// one (a step of more than half a turn), else 0.
qint64 expected_turns_step(qint64 angle_before, qint64 angle_after);

struct FoundGlitch {
    size_t index = 0; // in the spans given
    GlitchKind kind = GlitchKind::Speed;
    double value = 0;    // turns: the turns step; position: the step; speed: the reading (counts)
    double expected = 0; // what the neighbours call for
};

struct GlitchScan {
    std::vector<FoundGlitch> listed; // one per glitch (its departure)
    std::vector<size_t> bad_rows;    // every row to keep out of the fits, sorted
};

// The spread is taken from at most this many departures of a block, evenly spread over it.
inline constexpr size_t GLITCH_SPREAD_SAMPLES = 512;

// Judges rows [begin, end) of one stretch (no gap or restart inside the spans), which may hold
// context rows on either side; the spread of the departures is taken over [begin, end).
// A departure right after one of the same kind is its return, not listed again.
GlitchScan find_glitches(Counts angle, Counts turns, Counts speed, size_t begin, size_t end);

// ---- segments ----------------------------------------------------------------------------------

enum class SegmentKind { None, Standstill, ConstantSpeed };

// About 0.1 s of one stretch: the unit the segment rules judge.
struct Block {
    qint64 first_row = 0, last_row = 0;
    qint64 first_t_ms = 0, last_t_ms = 0;
    qint64 first_pos = 0, last_pos = 0;
    qint64 rows = 0;
    double median_rpm = 0;
    bool starts_stretch = false;
};

struct SegmentSpan {
    SegmentKind kind = SegmentKind::None;
    qint64 from_row = 0, to_row = 0;
    qint64 from_t_ms = 0, to_t_ms = 0;
};

// Cuts the rows of a capture into blocks: a block ends at a gap or restart and once
// FILTER_BLOCK_MS of stamps have passed since its first row.
class BlockCutter
{
public:
    // The block that this row ends, if it begins a new one.
    std::optional<Block> push(qint64 row, qint64 t_ms, qint64 position, qint64 speed,
                              bool starts_stretch);
    std::optional<Block> finish();

private:
    Block close();

    bool m_open = false;
    Block m_cur;
    std::vector<qint64> m_speeds;
};

// Joins blocks into the longest runs the rules allow, left to right.
class SegmentFinder
{
public:
    struct Step {
        bool began = false;                // the block starts a new run (else it extends one)
        std::optional<SegmentSpan> closed; // the run it ended, when that run qualifies
    };
    Step add(const Block &b);
    std::optional<SegmentSpan> finish();
    SegmentKind open_kind() const { return m_kind; }

private:
    std::optional<SegmentSpan> close();

    SegmentKind m_kind = SegmentKind::None;
    Block m_first;
    Block m_last;
    double m_sum = 0; // rows × median
    qint64 m_rows = 0;
    double m_min = 0, m_max = 0;
};

SegmentKind block_kind(double median_rpm);

// The segments of arrays of one capture: stretches, blocks of FILTER_BLOCK_MS, the rules.
std::vector<SegmentSpan> find_segments(Counts t_ms, Counts angle, Counts turns, Counts speed);

// ---- figures -----------------------------------------------------------------------------------

// Noise of a standstill, over the angle unwrapped with the turns.
class StandstillAccumulator
{
public:
    StandstillAccumulator();
    void reset();
    void add(qint64 position);
    qint64 count() const { return m_n; }
    // Fills the figures (rows and times are the caller's).
    void result(Standstill &out) const;

private:
    qint64 m_n = 0;
    qint64 m_ref = 0;
    double m_sum = 0, m_sum2 = 0;
    qint64 m_min = 0, m_max = 0;
    std::vector<qint64> m_fine; // one count per bin, HISTOGRAM_SPAN_COUNTS wide, around m_ref
    size_t m_lo = 0, m_hi = 0;  // touched range of m_fine
};

Standstill standstill_figures(Counts position);

// log2(2^20 / 6σ), held to the angle's 20 bits when the noise is below a count.
double effective_bits(double sigma_counts);

// Amplitudes (a sine's peak) of orders 1..MAX_ORDER of `values` against the angle, by a
// projection on each order; exact over whole revolutions sampled evenly in angle.
std::vector<OrderAmplitude> order_amplitudes(Span<double> values, Counts angle_raw);

// Rows from the first that make up whole revolutions: the longest prefix whose position stays
// within k turns of the first row's, for the largest whole k <= max_revolutions it completes.
struct WholeRevolutions {
    size_t rows = 0;
    int revolutions = 0;
};
WholeRevolutions whole_revolutions(Counts position, int max_revolutions);

// A constant-speed segment's rows as held for its figures: glitch rows left out.
struct SpeedRows {
    std::vector<qint64> index; // sample index in the stretch: the time base of the drift's fit
    std::vector<qint64> position;
    std::vector<qint64> angle;
    std::vector<qint64> speed;
    void clear();
};

// Spectra and angle error of such rows (over their whole revolutions); mean and σ of the speed
// over the same rows. The caller sets rows and times, and may replace mean and σ by figures
// of the whole segment.
ConstantSpeed constant_speed_figures(const SpeedRows &rows);

// Streams the speed's mean and σ over every row, and holds the first rows for the spectra.
class ConstantAccumulator
{
public:
    void reset();
    void add(qint64 index, qint64 position, qint64 angle, qint64 speed);
    qint64 count() const { return m_n; }
    double mean_rpm() const;
    ConstantSpeed result() const;

private:
    qint64 m_n = 0;
    qint64 m_ref = 0;
    double m_sum = 0, m_sum2 = 0;
    bool m_full = false;
    SpeedRows m_rows;
};

// Bounded min/max envelope of the speed over the whole capture.
class OverviewAccumulator
{
public:
    void add(double t_s, double rpm);
    Overview result() const;

private:
    struct Bucket {
        double t_s = 0, lo = 0, hi = 0;
        qint64 n = 0;
    };
    std::vector<Bucket> m_buckets;
    qint64 m_per_bucket = 64;
};

} // namespace report
