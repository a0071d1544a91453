/*
 * Makes the random junk that goes out ahead of sample lines. A chunk is built line by line: a line
 * is filled according to a randomly picked kind, then one of its bytes becomes a guard character,
 * so that it can't pass for a real sample line or register reply. The draws come from the
 * generator shared with the caller, so an added or removed draw shifts the later ones.
 */
#include "tools/encoder_sim/noise.h"

#include "device/line_protocol.h"
#include "tools/encoder_sim/rotor.h"

#include <iterator>

namespace sim
{

namespace
{

// At 102400 bytes, one such line exceeds the device's 64 KiB high-water mark, which holds back
// later sample lines until the output drains.
constexpr size_t LONG_JUNK_BYTES = size_t{100} * 1024;
constexpr double LONG_JUNK_PER_CHUNK = 1.0 / 1000;

// The byte as two upper-case hexadecimal digits.
void append_hex_byte(std::string &out, unsigned v)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    out.push_back(HEX[(v >> 4) & 0xF]);
    out.push_back(HEX[v & 0xF]);
}

} // namespace

void JunkMaker::append_chunk(std::string &out)
{
    if (chance(LONG_JUNK_PER_CHUNK)) {
        append_line(out, LONG_JUNK_BYTES, JunkKind::AnyBytes);
    } else {
        const int lines = int(pick(1, 8));
        for (int i = 0; i < lines; ++i) {
            append_line(out, pick(1, 140), JunkKind(pick(0, 4)));
            if (i + 1 < lines)
                out.push_back(chance(0.2) ? '\r' : '\n');
        }
    }
    // The sample line after it must start a line of its own.
    if (chance(0.3))
        out.push_back('\r');
    out.push_back('\n');
}

uint64_t JunkMaker::pick(uint64_t lo, uint64_t hi)
{
    return std::uniform_int_distribution<uint64_t>(lo, hi)(m_rng);
}

bool JunkMaker::chance(double p)
{
    return std::uniform_real_distribution<double>(0, 1)(m_rng) < p;
}

char JunkMaker::guard()
{
    return "~Z#G!"[pick(0, 4)];
}

char JunkMaker::sanitize(unsigned char c)
{
    if (c == '\n' || c == 'S' || c == 's')
        return '~';
    return char(c);
}

void JunkMaker::append_line(std::string &out, size_t size, JunkKind kind)
{
    const size_t start = out.size();
    switch (kind) {
    case JunkKind::AnyBytes:
        for (size_t i = 0; i < size; ++i)
            out.push_back(sanitize(static_cast<unsigned char>(pick(0, 255))));
        break;
    case JunkKind::DecoderTroubles: {
        // The first piece needs its explicit length: a view made from the bare literal would stop
        // at the NUL and be empty.
        static constexpr std::string_view pieces[] = {
            std::string_view("\0", 1),
            "\xFF",
            "\xFE",
            "\xC3",
            "\x80",
            "\xBF",
            "\xED\xA0\x80",
            "\xF4\x90\x80\x80",
            "\xF8\x88\x80\x80\x80",
            "\xC0\xAF",
            "\r",
            " ",
            "\t",
            "\v",
            "\f",
            "0x",
            "A5",
            "9",
            "-",
            "+",
        };
        // Whole pieces are added, so the line may overshoot: size 1 with a five-byte piece gives
        // five bytes.
        while (out.size() - start < size)
            out.append(pieces[pick(0, std::size(pieces) - 1)]);
        break;
    }
    case JunkKind::SpoiledSampleLine: {
        std::string line;
        append_sample_line(line, rotor_fields(int64_t(pick(0, 9999999)), int64_t(pick(0, 1u << 30)),
                                              double(pick(0, 6000))));
        // The line end is cut off, since append_chunk writes its own separators.
        line.resize(line.size() - 2);
        out.append(line);
        break;
    }
    case JunkKind::SpoiledRegisterReply: {
        out.append("0x52 0x00 0x");
        for (int i = 0; i < 4; ++i) {
            append_hex_byte(out, unsigned(pick(0, 255)));
            if (i < 3)
                out.append(" 0x");
        }
        break;
    }
    case JunkKind::NumberLikeAscii:
        for (size_t i = 0; i < size; ++i)
            out.push_back(
                sanitize(static_cast<unsigned char>(" 0123456789ABCDEFabcdefx"[pick(0, 23)])));
        break;
    }
    // The offset counts from start, which keeps bytes already in the buffer untouched: with start
    // 10 and a size of 15, one of the indexes 10 to 14 is overwritten.
    if (out.size() == start)
        out.push_back(guard());
    else
        out[start + size_t(pick(0, out.size() - start - 1))] = guard();
}

} // namespace sim
