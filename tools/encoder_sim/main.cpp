// encoder_sim: plays the encoder device on a pseudo-terminal, so that the console, its
// tests and the demo run without hardware. The first line on stdout is the path of the
// serial port to open; the last ones are the counts of what was delivered.

#include "tools/encoder_sim/options.h"
#include "tools/encoder_sim/pty_transport.h"
#include "tools/encoder_sim/replay_source.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    sim::Options opt;
    const int parsed = sim::parse_options(argc, argv, opt);
    if (parsed == -1)
        return 0;
    if (parsed != 0)
        return parsed;
    sim::ReplaySource replay;
    if (!opt.replay.empty()) {
        std::string error;
        if (!replay.open(opt.replay, &error)) {
            std::fprintf(stderr, "encoder_sim: %s\n", error.c_str());
            return 2;
        }
    }
    return sim::run_on_pty(opt, opt.replay.empty() ? nullptr : &replay);
}
