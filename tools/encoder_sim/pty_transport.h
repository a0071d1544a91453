#pragma once

// The simulator's side of the serial line: a pseudo-terminal whose other end the console
// opens as its port.

#include "tools/encoder_sim/options.h"
#include "tools/encoder_sim/replay_source.h"

namespace sim
{

// Opens the pseudo-terminal, prints its path, plays the device on it until a signal, the
// console's close (unless --persist) or the end of a bounded run, then prints the counts of
// what was delivered. Returns the exit code.
int run_on_pty(const Options &opt, ReplaySource *replay);

} // namespace sim
