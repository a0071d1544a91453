#pragma once

// The figures of a capture as pure functions over raw counts, and the small streaming pieces
// the whole-file analysis is made of (each also callable on an array, as the tests do).

#include "report/counts.h"
#include "report/glitches.h"
#include "report/noise.h"
#include "report/orders.h"
#include "report/segments.h"
#include "report/timebase.h"
