#pragma once

// Rows that depart from their neighbours: a turn count that skips, a position or a speed reading
// that jumps and comes back.

#include "report/counts.h"

#include <vector>

namespace report
{

// A glitch departs from its neighbours (three on each side, so that a glitch of two rows
// leaves their median where it was) by more than this many times the
// spread of its block's departures (a robust σ), and by at least the floor in counts.
inline constexpr int GLITCH_NEIGHBOURS = 3;
inline constexpr double GLITCH_SPREAD_FACTOR = 8;
inline constexpr double POSITION_GLITCH_MIN_COUNTS = 12;
inline constexpr double SPEED_GLITCH_MIN_COUNTS = 12;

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
// `lost`, when given, holds the rows lost right before each row: a step across them is taken
// per sample, so that a loss is no glitch. `turns` is unwrapped (it never meets the
// counter's wrap). Where a row has fewer neighbours on one side than on the other (a stretch's
// first and last rows), what they call for is their robust line through it, not their
// median, so that a fast swing of the speed is no glitch there.
GlitchScan find_glitches(Counts angle, Counts turns, Counts speed, size_t begin, size_t end,
                         Counts lost = {});

} // namespace report
