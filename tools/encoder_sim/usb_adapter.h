#pragma once

// A USB serial bridge between the device and the port: what the device sends waits in the
// bridge's FIFO and crosses in packets, as an FTDI-class chip hands it to the host.

#include "tools/encoder_sim/output_queue.h"

#include <cstddef>
#include <cstdint>

namespace sim
{

// Sends a packet once it holds `packet_bytes`, or `latency_ns` after its first byte came in
// (the bridge's latency timer), whichever comes first. The FIFO is the device's output queue;
// its bound is the device's own (it drops lines while the port does not take them).
class UsbAdapter
{
public:
    UsbAdapter(int64_t latency_ns, size_t packet_bytes)
        : m_latency_ns(latency_ns), m_packet_bytes(packet_bytes)
    {
    }

    // Sends the packets due by `now`; `progress` tells whether any byte went out.
    OutputQueue::Flush send_due(OutputQueue &fifo, int fd, int64_t now, bool &progress);

    // When the packet being filled falls due; INT64_MAX when none waits for its timer.
    int64_t next_due(const OutputQueue &fifo) const;

private:
    const int64_t m_latency_ns;
    const size_t m_packet_bytes;
    int64_t m_first_byte_ns = -1; // the packet being filled got its first byte then; -1: none
    size_t m_packet_left = 0;     // bytes of a packet that began to go and still wait for the port
};

} // namespace sim
