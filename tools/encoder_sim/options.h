#pragma once

// The simulator's command line.

#include "tools/encoder_sim/imperfections.h"
#include "tools/encoder_sim/rotor.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim
{

struct Options {
    std::string link;
    double rate = 1000;
    double chunk_ms = 1;
    bool noise = false;
    bool garbage = false;
    double garbage_ratio = 0.1;
    uint64_t seed = 1;
    bool autostart = false;
    double duration_s = 0; // 0: unbounded
    uint64_t count = 0;    // 0: unbounded
    std::optional<double> rpm;
    std::vector<Harmonic> drive_ripple; // peaks in RPM, on the rotor's speed and angle alike
    std::vector<ProfileStep> profile;   // instead of a constant speed
    int64_t turns_start = 0;            // the turn counter at time 0
    Imperfections imperfections;        // what the encoder gets wrong
    double calib_step_ms = 200;
    int calib_result = 5;
    double time_scale = 1;      // device milliseconds per real millisecond
    bool log_commands = false;  // echo every command received to stdout
    bool persist = false;       // outlive the console's closes of the port
    double restart_at_s = 0;    // device clock starts again at 0 once it reaches this; 0: never
    double restart_every_s = 0; // device clock back to 0 every this many real seconds; 0: never
    double unplug_every_s = 0;  // cable pulled every this many real seconds; 0: never
    std::string counts_file;    // rewritten ten times a second with the counts of lines
    std::string replay;         // CSV of recorded samples to play instead of the rotor
    double replay_speed = 1;
    bool replay_loop = false;
    std::vector<std::pair<uint8_t, uint16_t>> registers; // values held from the start
    double adapter_ms = 0;        // a USB bridge's latency timer; 0: no bridge, bytes go as written
    uint64_t adapter_bytes = 62;  // its packets: 64 bytes on USB less two status bytes
    uint64_t adapter_fifo = 1024; // its FIFO: what the device sends while the host takes nothing
};

// Fills `opt` from the arguments. Returns 0 to go on, -1 after printing the help, or the
// exit code of a bad argument (its message and the usage already printed).
int parse_options(int argc, char **argv, Options &opt);

} // namespace sim
