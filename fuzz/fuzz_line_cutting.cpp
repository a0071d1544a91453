// The reader's line cutting over arbitrary bytes in arbitrary chunks, against a
// plain reference: every complete line is offered exactly once and in order,
// bytes after the last line feed wait, and the pending tail stays capped.
//
// Input: a sequence of records [len][bytes...]; a byte 0xFE inside a chunk
// followed by n stands for n x 512 bytes of filler, so long lines fit small inputs.

#include "device/line_protocol.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string expand(const uint8_t *p, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == 0xFE && i + 1 < n) {
            out.append(size_t(p[i + 1]) * 512, 'A');
            ++i;
        } else {
            out.push_back(char(p[i]));
        }
    }
    return out;
}

std::string strip(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && is_line_space(s[b]))
        ++b;
    while (e > b && is_line_space(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray buf;
    bool discarding = false;
    std::vector<std::string> got;

    std::string ref_pending;
    bool ref_discarding = false;
    std::vector<std::string> want;
    std::vector<std::string> short_lines; // lines no chunking may drop

    std::string stream_line;
    size_t i = 0;
    while (i < size) {
        const size_t len = std::min<size_t>(data[i], size - i - 1);
        const std::string chunk = expand(data + i + 1, len);
        i += 1 + len;

        buf.append(chunk.data(), int(chunk.size()));
        cut_lines(buf, discarding,
                  [&](const char *p, int n) { got.emplace_back(p, size_t(n)); });

        ref_pending += chunk;
        size_t lf;
        while ((lf = ref_pending.find('\n')) != std::string::npos) {
            if (ref_discarding)
                ref_discarding = false;
            else
                want.push_back(strip(ref_pending.substr(0, lf)));
            ref_pending.erase(0, lf + 1);
        }
        if (ref_pending.size() > size_t(MAX_PENDING_LINE_BYTES)) {
            ref_pending.clear();
            ref_discarding = true;
        }

        for (char c : chunk) {
            if (c == '\n') {
                if (stream_line.size() <= size_t(MAX_PENDING_LINE_BYTES))
                    short_lines.push_back(strip(stream_line));
                stream_line.clear();
            } else {
                stream_line.push_back(c);
            }
        }

        if (buf.contains('\n') || buf.size() > MAX_PENDING_LINE_BYTES)
            std::abort();
        if (std::string(buf.constData(), size_t(buf.size())) != ref_pending)
            std::abort();
    }
    if (got != want)
        std::abort();
    // Every line short enough to wait whole is offered, in order.
    size_t k = 0;
    for (const std::string &s : short_lines) {
        while (k < got.size() && got[k] != s)
            ++k;
        if (k == got.size())
            std::abort();
        ++k;
    }
    return 0;
}
