#pragma once

// Reading the simulator's text inputs: the console's command lines and the rows of a capture.

#include <cstddef>
#include <optional>
#include <string_view>

namespace sim
{

// The value of up to `max_digits` hexadecimal digits, either case; nullopt for anything else.
inline std::optional<unsigned> parse_hex(std::string_view s, size_t max_digits)
{
    if (s.empty() || s.size() > max_digits)
        return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return std::nullopt;
        v = v * 16 + unsigned(d);
    }
    return v;
}

// Without the whitespace bytes around it (space, tab, CR, LF, vertical tab, form feed).
inline std::string_view trim(std::string_view s)
{
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace sim
