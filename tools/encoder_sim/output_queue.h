#pragma once

// What the device has said and the port has not yet taken.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace sim
{

// Bytes on their way to the master, in whole items, with the counts of what has been
// written completely. A partial write keeps the rest for the next try, so the stream
// never loses, repeats or interleaves bytes.
class OutputQueue
{
public:
    enum Kind { Sample, Junk, Other };

    std::string &buffer() { return m_buf; }

    // Marks everything appended to buffer() since the last call as one item.
    void close_item(Kind kind);

    size_t pending() const { return m_buf.size() - m_head; }
    uint64_t samples_sent() const { return m_samples; }
    uint64_t bytes_written() const { return m_written; }
    uint64_t junk_sent() const;

    // Drops what has not begun to leave, keeping the rest of an item already part written so
    // that the port never ends inside a line. Returns the sample lines dropped.
    uint64_t drop_unstarted();

    enum class Flush { Ok, Closed };

    // Writes what the fd takes now, `max_bytes` at most; `progress` tells whether any byte
    // went out.
    Flush flush(int fd, bool &progress, size_t max_bytes = SIZE_MAX);

private:
    struct Mark {
        uint64_t end;  // stream offset just past the item
        uint64_t junk; // junk bytes in the item; 0 for a sample line
    };

    std::string m_buf;
    size_t m_head = 0;
    uint64_t m_written = 0;
    uint64_t m_item_end = 0;
    std::deque<Mark> m_marks;
    uint64_t m_samples = 0;
    uint64_t m_junk = 0;
    bool m_line_end = true; // the last byte written, once the buffer emptied, ended a line
};

} // namespace sim
