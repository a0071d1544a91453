#pragma once

// A device that streams all along on the master side of a pseudo-terminal, in writes that end
// anywhere inside a line (as an adapter hands bytes over): whoever opens the port finds itself
// inside some line. Line i carries the turn count i and the timestamp T0 + i * STEP_MS, with
// enough digits that most cuts fall inside it; a sample decoded from a cut line shows as a
// timestamp that does not fit its turn count.

#include "device/line_protocol.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

class MidStreamDevice
{
public:
    static constexpr qint64 T0 = 1234567890;
    static constexpr qint64 STEP_MS = 3;

    explicit MidStreamDevice(int master_fd) : m_fd(master_fd)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~MidStreamDevice()
    {
        m_run = false;
        m_thread.join();
    }
    MidStreamDevice(const MidStreamDevice &) = delete;
    MidStreamDevice &operator=(const MidStreamDevice &) = delete;

    static bool fits(qint64 t_ms, qint64 turns) { return t_ms == T0 + turns * STEP_MS; }

private:
    void run()
    {
        std::mt19937 rng(7);
        std::string pending;
        qint64 line = 0;
        while (m_run) {
            while (pending.size() < 512) {
                append_sample_line(
                    pending, SampleFields{T0 + line * STEP_MS, line % 1000, line, -line % 1000});
                ++line;
            }
            const size_t piece = 1 + rng() % 60;
            const ssize_t n = ::write(m_fd, pending.data(), piece);
            if (n > 0) {
                pending.erase(0, size_t(n));
                ::usleep(200);
            } else {
                // Nobody reads: the line is full until the next opening.
                pollfd p{m_fd, POLLOUT, 0};
                ::poll(&p, 1, 5);
            }
        }
    }

    int m_fd;
    std::atomic<bool> m_run{true};
    std::thread m_thread;
};
