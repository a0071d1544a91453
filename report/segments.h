#pragma once

// Standstill and constant-speed segments, judged on the angle's own motion: the rows cut into
// blocks of about 0.1 s, each block's speed the slope of its unwrapped position, the blocks
// joined into the longest steady runs; and the speed envelope of the whole capture.

#include "report/counts.h"

#include <QString>

#include <deque>
#include <optional>
#include <vector>

namespace report
{

// A block: this much device time of one stretch.
inline constexpr qint64 FILTER_BLOCK_MS = 100;
inline constexpr qint64 SEGMENT_MIN_MS = 1000;
inline constexpr double CONSTANT_MIN_REVOLUTIONS = 2;
// Slower than this the position does not turn: a standstill, with its trend.
inline constexpr double MOTION_MIN_RPM = 0.01;
// A turn's mean speed may differ from the run's and from the turn before it by this much of
// the run's speed; a block's own speed from the run's by RIPPLE_TOLERANCE (a ripple locked to
// the turn), each beyond NOISE_SIGMAS of the noise of the slopes compared.
inline constexpr double STEADY_TOLERANCE = 0.02;
inline constexpr double RIPPLE_TOLERANCE = 0.25;
inline constexpr double NOISE_SIGMAS = 6;
// Blocks a run keeps to look a turn back: a turn at MOTION_MIN_RPM lasts 100 min, 60,000 blocks.
inline constexpr size_t TURN_HISTORY_BLOCKS = 65536;

enum class SegmentKind { None, Standstill, ConstantSpeed };

// The straight line a block's positions follow, fitted by least squares over its rows less
// its glitches, against the sample index.
struct BlockMotion {
    qint64 samples = 0;
    double centre = 0;       // mean sample index
    double position = 0;     // the line at the centre: the mean position, counts
    double slope = 0;        // counts per row
    double slope_err = 0;    // σ of the slope from the residual, counts per row
    double position_err = 0; // σ of `position`
    double residual = 0;     // variance of a row about the line, counts²
    // Co-moments about the means, for joining blocks into a segment's line.
    double sxx = 0, sxp = 0, spp = 0;
};

// `index` and `position` of the rows fitted, in order of index.
BlockMotion block_motion(Counts index, Counts position);

// About 0.1 s of one stretch: the unit the segment rules judge.
struct Block {
    qint64 first_row = 0, last_row = 0;
    qint64 first_t_ms = 0, last_t_ms = 0;
    qint64 rows = 0;
    bool starts_stretch = false;
    BlockMotion motion; // the caller's, once the block's glitches are known
};

struct SegmentSpan {
    SegmentKind kind = SegmentKind::None;
    qint64 from_row = 0, to_row = 0;
    qint64 from_t_ms = 0, to_t_ms = 0;
    double rpm = 0;         // the run's mean speed from the angle
    double revolutions = 0; // the angle's travel over the run, turns
    double rate_hz = 0;     // rows per second of its stretch, as far as it was known
};

// Cuts the rows of a capture into blocks: a block ends at a gap or restart and once
// FILTER_BLOCK_MS of stamps have passed since its first row.
class BlockCutter
{
public:
    // Whether this row begins a new block, the one it ends then in `closed` (by reference: a
    // block returned by value from every row's call cost as much as the rest of the row).
    bool push(qint64 row, qint64 t_ms, bool starts_stretch, Block &closed);
    bool finish(Block &closed);

private:
    bool m_open = false;
    Block m_cur;
};

// Joins blocks into the longest steady runs, left to right, and keeps the longest run that
// made no segment, to say why a capture holds none.
class SegmentFinder
{
public:
    struct Step {
        bool began = false;                // the block starts a new run (else it extends one)
        std::optional<SegmentSpan> closed; // the run it ended, when that run qualifies
    };
    Step add(const Block &b);
    std::optional<SegmentSpan> finish();
    // Why no run qualified, in words; empty once one did.
    QString no_segment_reason() const;

    // Whether a block continues the open run (steady against it), for one of the same stretch.
    bool steady(const BlockMotion &m) const;
    // The open run's speed from the angle so far.
    double run_rpm() const { return per_row_to_rpm(run_slope()); }

private:
    struct Turn { // a block of the run, as the look a turn back needs it
        double centre = 0, position = 0, slope = 0, slope_err = 0, position_err = 0;
    };
    std::optional<SegmentSpan> close();
    double run_slope() const;
    double run_slope_err() const;
    double per_row_to_rpm(double slope) const;
    // The run's speed a turn (or the previous block, when that lies further back) before a
    // block at `position`: its centre, position and slope, interpolated between two blocks.
    std::optional<Turn> turn_before(double position, double direction) const;

    bool m_open = false;
    Block m_first, m_last;
    qint64 m_rows = 0;
    std::deque<Turn> m_turns;
    // The stretch's rows and device time so far: its rate.
    qint64 m_stretch_rows = 0, m_stretch_first_t = 0, m_stretch_last_t = 0;
    bool m_found = false;
    std::optional<SegmentSpan> m_longest_failed;
};

// The segments of arrays of one capture: stretches, blocks of FILTER_BLOCK_MS less their
// glitches, the rules.
std::vector<SegmentSpan> find_segments(Counts t_ms, Counts angle, Counts turns, Counts speed);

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
