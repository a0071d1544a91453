// The three line decoders on arbitrary bytes: no crash, no UB, results in range, and the
// fast sample-line path agreeing with the general one on every input.

#include "device/line_protocol.h"

#include <cmath>
#include <cstdlib>

namespace {
bool same(const std::optional<SampleValues> &a, const std::optional<SampleValues> &b)
{
    if (a.has_value() != b.has_value())
        return false;
    return !a || (a->t_ms == b->t_ms && a->trn == b->trn && a->ang == b->ang && a->rpm == b->rpm);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray line = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const auto s = decode_sample_line(line);
    if (s && (!std::isfinite(s->ang) || !std::isfinite(s->rpm)))
        std::abort();
    if (!same(s, decode_sample_line_general(line.constData(), line.size())))
        std::abort();
    if (const auto r = decode_register_reply(line)) {
        if (r->cmd != 0x52 || r->value < 0 || r->value > 0xFFFF)
            std::abort();
    }
    const CalibLine c = decode_calib_line(line);
    if (c.kind == CalibLine::Progress && (c.n < 1 || c.n > 10))
        std::abort();
    if (c.kind == CalibLine::Result && (c.cal_status < 0 || c.dev_status < 0))
        std::abort();
    return 0;
}
