#pragma once

// A pseudo-terminal pair for tests: the reader opens the slave path as its
// serial port, the test plays the device on the master side.

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

class PtyPair
{
public:
    PtyPair()
    {
        char name[256] = {};
        int slave = -1;
        if (openpty(&m_master, &slave, name, nullptr, nullptr) != 0)
            return;
        termios tio{};
        tcgetattr(slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
        m_slave_path = QString::fromLocal8Bit(name);
        // Kept open so the master never sees the line hang up between openings.
        m_slave = slave;
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPair()
    {
        if (m_master >= 0)
            ::close(m_master);
        if (m_slave >= 0)
            ::close(m_slave);
    }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool ok() const { return m_master >= 0 && !m_slave_path.isEmpty(); }

    // The device side goes away, as a pulled adapter: the port's reads fail from now on.
    void hang_up()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }
    QString slave_path() const { return m_slave_path; }
    // Bytes written to the port and not yet read by whoever opened it.
    int unread() const
    {
        int n = 0;
        return m_slave >= 0 && ::ioctl(m_slave, FIONREAD, &n) == 0 ? n : 0;
    }
    int master() const { return m_master; }

    bool write(const QByteArray &data)
    {
        qsizetype done = 0;
        QElapsedTimer t;
        t.start();
        while (done < data.size() && t.elapsed() < 10000) {
            const ssize_t n = ::write(m_master, data.constData() + done, size_t(data.size() - done));
            if (n > 0) {
                done += n;
            } else {
                pollfd p{m_master, POLLOUT, 0};
                ::poll(&p, 1, 50);
            }
        }
        return done == data.size();
    }

    // Everything the slave side has written so far, waiting up to wait_ms for the first byte.
    QByteArray read_available(int wait_ms = 0)
    {
        QByteArray out;
        pollfd p{m_master, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0)
            return out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, int(n));
        }
        return out;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_slave_path;
};
