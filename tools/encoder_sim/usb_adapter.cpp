#include "tools/encoder_sim/usb_adapter.h"

#include <algorithm>
#include <cstdint>

namespace sim
{

OutputQueue::Flush UsbAdapter::send_due(OutputQueue &fifo, int fd, int64_t now, bool &progress)
{
    progress = false;
    // What the host asks for before it throttles: a packet begun within it goes whole. (Asked
    // once a call; the terminal counts written bytes a little late, as a real driver has
    // packets in flight when it throttles.)
    const size_t unread = m_unread ? m_unread() : 0;
    const size_t throttle_at = LDISC_BYTES - THROTTLE_ROOM_BYTES;
    size_t room = unread < throttle_at ? throttle_at - unread : 0;
    for (;;) {
        const size_t pending = fifo.pending();
        if (pending == 0) {
            m_first_byte_ns = -1;
            m_packet_left = 0;
            return OutputQueue::Flush::Ok;
        }
        if (m_packet_left == 0) {
            // Bytes found here came in at this moment at the latest: the simulator looks
            // every tick.
            if (m_first_byte_ns < 0)
                m_first_byte_ns = now;
            if (pending >= m_packet_bytes)
                m_packet_left = m_packet_bytes;
            else if (now - m_first_byte_ns >= m_latency_ns)
                m_packet_left = pending;
            else
                return OutputQueue::Flush::Ok;
            // A throttled driver asks for no packet: what is due waits in the FIFO.
            if (room == 0) {
                m_packet_left = 0;
                return OutputQueue::Flush::Ok;
            }
            room -= std::min(room, m_packet_left);
        }
        bool wrote = false;
        const size_t before = fifo.pending();
        const OutputQueue::Flush result = fifo.flush(fd, wrote, m_packet_left);
        progress = progress || wrote;
        m_packet_left -= std::min(m_packet_left, before - fifo.pending());
        if (result != OutputQueue::Flush::Ok || m_packet_left > 0)
            return result; // the port takes no more now; the rest of the packet goes first
        // The next packet's first byte is already in (it came with the one just sent).
        m_first_byte_ns = fifo.pending() > 0 ? now : -1;
    }
}

int64_t UsbAdapter::next_due(const OutputQueue &fifo) const
{
    if (fifo.pending() == 0 || m_packet_left > 0 || m_first_byte_ns < 0)
        return INT64_MAX;
    return m_first_byte_ns + m_latency_ns;
}

} // namespace sim
