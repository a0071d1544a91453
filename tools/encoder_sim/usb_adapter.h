#pragma once

// A USB serial bridge between the device and the port: what the device sends waits in the
// bridge's FIFO and crosses in packets, as an FTDI-class chip hands it to the host, and only
// while the host's terminal has room for it.

#include "tools/encoder_sim/output_queue.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace sim
{

// A terminal's line discipline holds this much unread and throttles the driver, which then
// stops asking the bridge for packets, once it holds all but THROTTLE_ROOM_BYTES of it.
inline constexpr size_t LDISC_BYTES = 4096;
inline constexpr size_t THROTTLE_ROOM_BYTES = 128;

// Sends a packet once it holds `packet_bytes`, or `latency_ns` after its first byte came in
// (the bridge's latency timer), whichever comes first, as long as `unread()` (the bytes the
// terminal behind the port holds unread) is below the throttle mark. The FIFO is the device's
// output queue, bounded by the device (see EncoderDevice::admit).
class UsbAdapter
{
public:
    UsbAdapter(int64_t latency_ns, size_t packet_bytes, std::function<size_t()> unread)
        : m_latency_ns(latency_ns), m_packet_bytes(packet_bytes), m_unread(std::move(unread))
    {
    }

    // Sends the packets due by `now`; `progress` tells whether any byte went out.
    OutputQueue::Flush send_due(OutputQueue &fifo, int fd, int64_t now, bool &progress);

    // When the packet being filled falls due; INT64_MAX when none waits for its timer.
    int64_t next_due(const OutputQueue &fifo) const;

private:
    const int64_t m_latency_ns;
    const size_t m_packet_bytes;
    const std::function<size_t()> m_unread;
    int64_t m_first_byte_ns = -1; // the packet being filled got its first byte then; -1: none
    size_t m_packet_left = 0;     // bytes of a packet that began to go and still wait for the port
};

} // namespace sim
