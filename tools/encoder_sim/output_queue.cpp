/*
 * Queues outgoing bytes in one string and counts what has left by stream offset, so compacting the
 * buffer leaves the marks valid. Callers append to buffer(), then close_item() marks where the
 * item ends; flush() writes from m_head and settles the marks that m_written has passed. m_written
 * is always the offset of the byte at m_head.
 */
#include "tools/encoder_sim/output_queue.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sim
{

void OutputQueue::close_item(Kind kind)
{
    const uint64_t end = m_written + (m_buf.size() - m_head);
    if (kind != Other)
        m_marks.push_back({end, kind == Junk ? end - m_item_end : 0});
    m_item_end = end;
}

uint64_t OutputQueue::junk_sent() const
{
    // A junk run cut short still counts with the bytes that made it out.
    if (!m_marks.empty() && m_marks.front().junk > 0) {
        // Junk of 10 bytes ending at offset 50 starts at 40; with 43 written, 3 count.
        const uint64_t start = m_marks.front().end - m_marks.front().junk;
        if (m_written > start)
            return m_junk + (m_written - start);
    }
    return m_junk;
}

uint64_t OutputQueue::drop_unstarted()
{
    // Items are whole lines here (junk aside): the one under way ends at the next line feed.
    size_t keep = m_head;
    if (!m_line_end) {
        const size_t lf = m_buf.find('\n', m_head);
        keep = lf == std::string::npos ? m_buf.size() : lf + 1;
    }
    const uint64_t end = m_written + (keep - m_head);
    uint64_t dropped = 0;
    // Marks ascend by end, so popping from the back stops at the item kept.
    while (!m_marks.empty() && m_marks.back().end > end) {
        if (m_marks.back().junk == 0)
            ++dropped;
        m_marks.pop_back();
    }
    m_buf.resize(keep);
    m_item_end = end;
    return dropped;
}

OutputQueue::Flush OutputQueue::flush(int fd, bool &progress, size_t max_bytes)
{
    progress = false;
    Flush result = Flush::Ok;
    const size_t end = m_head + std::min(max_bytes, m_buf.size() - m_head);
    while (m_head < end) {
        const ssize_t n = ::write(fd, m_buf.data() + m_head, end - m_head);
        if (n > 0) {
            m_head += size_t(n);
            m_written += uint64_t(n);
            progress = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        result = Flush::Closed;
        break;
    }
    // Runs after a failed write too, since earlier writes may have completed items.
    while (!m_marks.empty() && m_marks.front().end <= m_written) {
        if (m_marks.front().junk > 0)
            m_junk += m_marks.front().junk;
        else
            ++m_samples;
        m_marks.pop_front();
    }
    // Must read the last byte before the buffer is cleared or shifted below.
    if (progress)
        m_line_end = m_buf[m_head - 1] == '\n';
    if (m_head == m_buf.size()) {
        m_buf.clear();
        m_head = 0;
    } else if (m_head > (1u << 20)) {
        // Waiting for 1 MiB avoids moving the tail on every partial write.
        m_buf.erase(0, m_head);
        m_head = 0;
    }
    return result;
}

} // namespace sim
