#pragma once

// A USB serial bridge in front of a pseudo-terminal, as a real one behaves under Linux: the
// device's bytes wait in the bridge's FIFO while the terminal holds 4,096 - 128 unread bytes
// (its line discipline throttles the driver there), and a line that finds no room in the FIFO
// is lost. The device cannot wait.

#include "pty_pair.h"

#include <QByteArray>

class LossyBridge
{
public:
    static constexpr int TERMINAL_HOLDS = 4096 - 128;

    explicit LossyBridge(PtyPair &pty, int fifo_bytes = 1024) : m_pty(pty), m_fifo_max(fifo_bytes)
    {
    }

    // The device sends a line: into the FIFO, or lost.
    void send(const QByteArray &line)
    {
        if (m_fifo.size() + line.size() > m_fifo_max)
            ++m_lost;
        else
            m_fifo += line;
        pump();
    }

    // Moves what the terminal takes now from the FIFO to it.
    void pump()
    {
        const int room = TERMINAL_HOLDS - m_pty.unread();
        if (room <= 0 || m_fifo.isEmpty())
            return;
        const int n = qMin(room, int(m_fifo.size()));
        m_pty.write(m_fifo.left(n));
        m_fifo.remove(0, n);
    }

    int lost() const { return m_lost; }
    bool empty() const { return m_fifo.isEmpty(); }

private:
    PtyPair &m_pty;
    const int m_fifo_max;
    QByteArray m_fifo;
    int m_lost = 0;
};
