// Rows of a replayed capture on arbitrary bytes: no crash, no UB, accepted rows in range and
// sent as device bytes that decode back to the same counts.

#include "capture/capture_format.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const size_t lf = text.find('\n');
    std::string error;
    const auto cols = parse_replay_header(text.substr(0, lf), &error);
    static const auto capture_cols = parse_replay_header(CAPTURE_CSV_HEADER, &error);
    const ReplayColumns &use = cols ? *cols : *capture_cols;
    SampleFields f;
    if (!parse_replay_row(lf == std::string_view::npos ? text : text.substr(lf + 1), use, f,
                          &error))
        return 0;
    if (f.angle_raw < 0 || f.angle_raw > 0xFFFFF || f.turns < -8388608 || f.turns > 8388607 ||
        f.speed_raw < -524288 || f.speed_raw > 524287)
        std::abort();
    std::string line;
    append_sample_line(line, f);
    const auto back = decode_sample_fields(line.data(), int(line.size()) - 2);
    if (!back || back->t_ms != f.t_ms || back->angle_raw != f.angle_raw || back->turns != f.turns ||
        back->speed_raw != f.speed_raw)
        std::abort();
    return 0;
}
