// The three line decoders on arbitrary bytes: no crash, no UB, results in range.

#include "device/line_protocol.h"

#include <cmath>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray line = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    if (const auto s = decode_sample_line(line)) {
        if (!std::isfinite(s->ang) || !std::isfinite(s->rpm))
            std::abort();
    }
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
