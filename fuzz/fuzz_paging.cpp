// Page arithmetic with arbitrary sample times, negative and huge included, and
// Clear data in between: the buffers of a set keep equal lengths, the next-page
// buffers never hold a full flip's worth when control returns, the current page
// stays within its cap and knows how many of its samples lie in it, and the page
// bounds stay consistent and finite.

#include "display/paging.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {
void check(const PageBook &b)
{
    if (b.current_x().size() != b.current_rpm().size() ||
        b.current_x().size() != b.current_ang().size())
        std::abort();
    if (b.pending_x().size() != b.pending_rpm().size() ||
        b.pending_x().size() != b.pending_ang().size())
        std::abort();
    if (b.pending_x().size() >= FLIP_MIN_POINTS)
        std::abort();
    if (!std::isfinite(b.page_start()) || !std::isfinite(b.page_end()))
        std::abort();
    if (b.page_start() != double(b.page_index()) * b.page_width() ||
        b.page_end() != b.page_start() + b.page_width())
        std::abort();
    if (b.current_x().size() > PAGE_SAMPLES_MAX)
        std::abort();
    if (std::count_if(b.current_x().cbegin(), b.current_x().cend(),
                      [&b](double t) { return t >= b.page_start(); }) != b.current_in_page())
        std::abort();
    for (const QVector<double> *v : {&b.current_x(), &b.current_rpm(), &b.current_ang(),
                                     &b.pending_x(), &b.pending_rpm(), &b.pending_ang()})
        for (double d : *v)
            if (!std::isfinite(d))
                std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    PageBook book;
    HistoryRing ring;
    size_t i = 0;
    while (i < size) {
        const uint8_t op = data[i++];
        if (op == 0xFF) { // Clear data
            ring.clear();
            book.reset(true);
            check(book);
            continue;
        }
        qint64 ms = 0;
        if (op & 1) { // a full 64-bit time
            if (size - i < 8)
                break;
            std::memcpy(&ms, data + i, 8);
            i += 8;
        } else { // a small step, the common case of a live stream
            if (size - i < 2)
                break;
            ms = qint64(data[i]) * 256 + data[i + 1] + (op >> 1) * 10000;
            i += 2;
        }
        const double t = double(ms) / 1000.0;
        if (book.add(t, double(op), t) == PageBook::Placed::FlipDue)
            book.flip();
        ring.store(t, t, double(op), t);
        check(book);
        if (ring.count() < 0 || ring.count() > ring.capacity() || ring.newest() < 0 ||
            ring.newest() >= ring.capacity() || ring.x()[ring.newest()] != t)
            std::abort();
    }
    return 0;
}
