#pragma once

// Standstill and constant-speed segments: the rows cut into blocks of about 0.1 s, joined into
// the longest runs the rules allow; and the speed envelope of the whole capture.

#include "report/counts.h"

#include <optional>
#include <vector>

namespace report
{

// The speed the segment rules judge is its median over blocks of this much device time.
inline constexpr qint64 FILTER_BLOCK_MS = 100;
inline constexpr double STANDSTILL_RPM = 2;
inline constexpr double CONSTANT_TOLERANCE = 0.02; // of the segment's mean speed
inline constexpr qint64 SEGMENT_MIN_MS = 1000;
inline constexpr double CONSTANT_MIN_REVOLUTIONS = 2;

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
