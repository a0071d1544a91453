// encoder_report's analysis on arbitrary bytes: no crash, no UB, and what it lists lies within
// the rows it counted.

#include "report/analysis.h"

#include <QBuffer>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QBuffer in;
    in.setData(reinterpret_cast<const char *>(data), int(size));
    in.open(QIODevice::ReadOnly);
    report::Report r;
    const report::AnalyseResult res = report::analyse_device(in, qint64(size), {}, r);
    if (res.outcome != report::AnalyseOutcome::Done)
        return 0;
    for (const report::Glitch &g : r.glitches)
        if (g.row < 0 || g.row >= r.rows)
            std::abort();
    for (const report::Standstill &s : r.standstill)
        if (s.from_row > s.to_row || s.to_row >= r.rows)
            std::abort();
    for (const report::ConstantSpeed &c : r.constant_speed)
        if (c.from_row > c.to_row || c.to_row >= r.rows)
            std::abort();
    return 0;
}
