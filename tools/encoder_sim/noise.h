#pragma once

// What a real line carries besides the device's lines: stray lines of no known kind (--noise)
// and random junk between whole sample lines (--garbage).

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace sim
{

inline constexpr double NOISE_PER_LINE = 1.0 / 50;

// Lines of no known kind that a device might print; each is close to a real kind.
inline constexpr std::array<std::string_view, 10> NOISE_LINES = {
    "DBG hello\r\n",
    "ERR 7\r\n",
    "1 2 3 4 5 6 7 8 9\r\n",
    "123 A5 3C 07 FE FF FF 00 C0 0F 11\r\n",
    "12.5 00 00 00 00 00 00 00 00 00\r\n",
    "0x57 0x00 0x1A 0x00 0x00 0x00\r\n",
    "Self Cal RESULT = CMD 0xA3, Status 0x00, CAL Status 0x05\r\n",
    "Self calibration # -2 cmd 0xA2 sent\r\n",
    "\r\n",
    "   \t \r\n",
};

// Junk never holds a line feed except as a line's end, never an 'S' or 's' (so no
// calibration line can form), and every junk line holds a guard character that no
// token of a sample line or register reply may contain and that no UTF-8 clean-up drops.
class JunkMaker
{
public:
    explicit JunkMaker(std::mt19937_64 &rng) : m_rng(rng) {}

    // One to eight junk lines (now and then one of 100 KiB), ended by a line feed.
    void append_chunk(std::string &out);

private:
    enum class JunkKind {
        AnyBytes,
        DecoderTroubles, // NUL, 0xFF, broken UTF-8, odd whitespace
        SpoiledSampleLine,
        SpoiledRegisterReply,
        NumberLikeAscii,
    };

    uint64_t pick(uint64_t lo, uint64_t hi);
    bool chance(double p);
    char guard();
    static char sanitize(unsigned char c);
    void append_line(std::string &out, size_t size, JunkKind kind);

    std::mt19937_64 &m_rng;
};

} // namespace sim
