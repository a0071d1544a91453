// Line decoding rates: each decoder on its own kind of line, the full chain on lines of
// no kind, and the drain's cutting and decoding of a large buffer of mixed lines.

#include "device/line_protocol.h"

#include <QByteArray>
#include <QVector>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

namespace
{

// Sample lines as the device writes them: a growing timestamp and nine two-digit bytes.
QVector<QByteArray> sample_lines(int n)
{
    std::mt19937 rng(7);
    QVector<QByteArray> out;
    qint64 t = 123456;
    for (int i = 0; i < n; ++i) {
        QByteArray line = QByteArray::number(t);
        t += 1 + int(rng() % 2);
        for (int b = 0; b < 9; ++b) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02X", unsigned(rng() & 0xFF));
            line += hex;
        }
        out << line;
    }
    return out;
}

QVector<QByteArray> register_replies()
{
    return {"0x52 0x00 0x1A 0x34 0x12 0x7F", "0X52 0x01 0x1a 0xcd 0xab 0x00",
            "0x52 0x00 0x05 0xFF 0x00 0xA8", "0x152 0x00 0x10 0x01 0x02 0x41"};
}
QVector<QByteArray> progress_lines()
{
    return {"Self calibration #1 cmd 0xA2 sent", "Self calibration #7 cmd 0xA2 sent",
            "SELFCALIBRATION#012CMD0xa2SENT", "Self calibration #10 cmd 0xA2 sent"};
}
QVector<QByteArray> result_lines()
{
    return {"Self Cal RESULT = CMD 0xA2, Status 0x00, CAL Status 0x03, end",
            "Self Cal RESULT = CMD 0xA2, Status 0x01, CAL Status 0x05",
            "self cal result=cmd 0x00a2,status 0x00,cal status 0x00"};
}
// What the simulator's --noise mixes in: none of them is a line of any kind.
QVector<QByteArray> no_kind_lines()
{
    return {"DBG hello",
            "ERR 7",
            "1 2 3 4 5 6 7 8 9",
            "123 A5 3C 07 FE FF FF 00 C0 0F 11",
            "12.5 00 00 00 00 00 00 00 00 00",
            "0x57 0x00 0x1A 0x00 0x00 0x00",
            "Self Cal RESULT = CMD 0xA3, Status 0x00, CAL Status 0x05",
            "Self calibration # -2 cmd 0xA2 sent",
            ""};
}

// The reader's order: sample line, register reply line, calibration line.
int decode_any(const char *data, int size)
{
    if (const auto s = decode_sample_line(data, size)) {
        benchmark::DoNotOptimize(*s);
        return 0;
    }
    const QByteArray line = QByteArray::fromRawData(data, size);
    if (const auto r = decode_register_reply(line)) {
        benchmark::DoNotOptimize(*r);
        return 1;
    }
    const CalibLine c = decode_calib_line(line);
    benchmark::DoNotOptimize(c);
    return c.kind == CalibLine::None ? 3 : 2;
}

void BM_SampleLine(benchmark::State &state)
{
    const QVector<QByteArray> lines = sample_lines(4096);
    int i = 0;
    for (auto _ : state) {
        const QByteArray &l = lines[i];
        i = (i + 1) & 4095;
        auto s = decode_sample_line(l.constData(), l.size());
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SampleLinePrefixed(benchmark::State &state)
{
    QVector<QByteArray> lines = sample_lines(1024);
    for (QByteArray &l : lines)
        l.replace(" ", " 0x");
    int i = 0;
    for (auto _ : state) {
        const QByteArray &l = lines[i];
        i = (i + 1) & 1023;
        auto s = decode_sample_line(l.constData(), l.size());
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RegisterReply(benchmark::State &state)
{
    const QVector<QByteArray> replies = register_replies();
    int i = 0;
    for (auto _ : state) {
        auto r = decode_register_reply(replies[i]);
        i = (i + 1) % replies.size();
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CalibProgress(benchmark::State &state)
{
    const QVector<QByteArray> lines = progress_lines();
    int i = 0;
    for (auto _ : state) {
        CalibLine c = decode_calib_line(lines[i]);
        i = (i + 1) % lines.size();
        benchmark::DoNotOptimize(c);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CalibResult(benchmark::State &state)
{
    const QVector<QByteArray> lines = result_lines();
    int i = 0;
    for (auto _ : state) {
        CalibLine c = decode_calib_line(lines[i]);
        i = (i + 1) % lines.size();
        benchmark::DoNotOptimize(c);
    }
    state.SetItemsProcessed(state.iterations());
}

// A line of no kind goes through every decoder before it is dropped.
void BM_NoKindLine(benchmark::State &state)
{
    const QVector<QByteArray> lines = no_kind_lines();
    int i = 0;
    for (auto _ : state) {
        const QByteArray &l = lines[i];
        i = (i + 1) % lines.size();
        benchmark::DoNotOptimize(decode_any(l.constData(), l.size()));
    }
    state.SetItemsProcessed(state.iterations());
}

// One drain: 100,000 lines ended by CR LF, one in 50 of no kind and one in 5,000 a register
// reply or calibration line, cut and decoded as the reader does, the partial tail kept.
void BM_DrainCutAndDecode(benchmark::State &state)
{
    const QVector<QByteArray> samples = sample_lines(100000);
    const QVector<QByteArray> no_kind = no_kind_lines();
    const QVector<QByteArray> replies = register_replies();
    const QVector<QByteArray> progress = progress_lines();
    QByteArray stream;
    int lines = 0;
    for (int i = 0; i < samples.size(); ++i) {
        if (i % 50 == 25) {
            stream += no_kind[(i / 50) % no_kind.size()] + "\r\n";
            ++lines;
        }
        if (i % 5000 == 2500) {
            stream += replies[0] + "\r\n" + progress[1] + "\r\n";
            lines += 2;
        }
        stream += samples[i] + "\r\n";
        ++lines;
    }
    stream += "123 00 00"; // a line still arriving
    int kinds[4] = {};
    bool discarding = false;
    for (auto _ : state) {
        state.PauseTiming();
        QByteArray buf = stream;
        buf.detach();
        state.ResumeTiming();
        cut_lines(buf, discarding, [&](const char *d, int n) { ++kinds[decode_any(d, n)]; });
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations() * lines);
    state.SetBytesProcessed(state.iterations() * (stream.size() - 9));
    state.counters["lines_per_drain"] = lines;
    benchmark::DoNotOptimize(kinds);
}

} // namespace

// Registered here rather than by BENCHMARK(), whose registrations are global objects built
// before main; the order and names are the same.
int main(int argc, char **argv)
{
    benchmark::RegisterBenchmark("BM_SampleLine", BM_SampleLine);
    benchmark::RegisterBenchmark("BM_SampleLinePrefixed", BM_SampleLinePrefixed);
    benchmark::RegisterBenchmark("BM_RegisterReply", BM_RegisterReply);
    benchmark::RegisterBenchmark("BM_CalibProgress", BM_CalibProgress);
    benchmark::RegisterBenchmark("BM_CalibResult", BM_CalibResult);
    benchmark::RegisterBenchmark("BM_NoKindLine", BM_NoKindLine);
    benchmark::RegisterBenchmark("BM_DrainCutAndDecode", BM_DrainCutAndDecode)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
