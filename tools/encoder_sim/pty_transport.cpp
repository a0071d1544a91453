#include "tools/encoder_sim/pty_transport.h"

#include "tools/encoder_sim/clock.h"
#include "tools/encoder_sim/encoder_device.h"
#include "tools/encoder_sim/usb_adapter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace sim
{

namespace
{

// Closing the master discards what the reader has not read yet, so a bounded run waits.
constexpr int64_t LINGER_NS = 2 * NS_PER_S;
constexpr int64_t STALL_NS = 5 * NS_PER_S;

constexpr size_t MAX_COMMAND_BYTES = 4096;

// A pulled cable stays out this long before its new port comes up.
constexpr int64_t CABLE_OUT_NS = 2 * NS_PER_S;
// At a pull, how long the console is given to read what already crossed the cable, and how
// often that is looked at.
constexpr int64_t PULL_DRAIN_NS = NS_PER_S;
constexpr int64_t PULL_POLL_NS = 5 * NS_PER_MS;
constexpr int64_t COUNTS_EVERY_NS = 100 * NS_PER_MS;
// A wake this late gives the reader behind a bridge as long again, up to the most, to make room
// before a line is lost; meanwhile the bridge looks for room this often.
constexpr int64_t LATE_NS = NS_PER_MS;
constexpr int64_t LATE_GIVEN_MAX_NS = 100 * NS_PER_MS;
constexpr int64_t LATE_POLL_NS = NS_PER_MS / 10;

volatile sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int sig)
{
    g_stop_signal = sig;
}

struct Pty {
    int master = -1;
    int slave = -1; // held until the console opens the port, so the master never hangs up early
    int watch = -1; // inotify: tells when someone else opens the slave
    bool persist = false; // slave and watch held for the whole run (also when the cable is
                          // pulled on a schedule or a bridge asks: the held slave tells what
                          // is unread)
    // Opens of the slave by others not yet closed, as the watch saw them; with the slave held,
    // the master never hangs up, and this tells when the console has closed the port.
    int others_open = 0;
    bool others_opened = false;
    // The console has finished opening the port: it emptied its input or sent a command.
    bool console_ready = false;
    std::string path;
};

bool open_pty(Pty &pty)
{
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0)
        return false;
    char name[256];
    if (ptsname_r(pty.master, name, sizeof name) != 0)
        return false;
    pty.path = name;
    pty.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.slave < 0)
        return false;
    termios tio{};
    if (tcgetattr(pty.slave, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(pty.slave, TCSANOW, &tio);
    }
    fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    // Packet mode: every read from the master begins with a control byte, so that the console
    // emptying its input after opening the port shows here (TIOCPKT_FLUSHREAD).
    int packet = 1;
    ioctl(pty.master, TIOCPKT, &packet);
    pty.console_ready = false;
    pty.others_open = 0;
    pty.others_opened = false;
    pty.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (pty.watch >= 0 &&
        inotify_add_watch(pty.watch, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        ::close(pty.watch);
        pty.watch = -1;
    }
    return true;
}

// From now on the console's own close is what hangs up the master.
void release_slave(Pty &pty)
{
    if (pty.persist)
        return;
    if (pty.slave >= 0)
        ::close(pty.slave);
    pty.slave = -1;
    if (pty.watch >= 0)
        ::close(pty.watch);
    pty.watch = -1;
}

bool make_link(const std::string &link, const std::string &target)
{
    struct stat st {
    };
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "encoder_sim: %s exists and is no symlink\n", link.c_str());
            return false;
        }
        ::unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "encoder_sim: cannot link %s: %s\n", link.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

void remove_link(const std::string &link, const std::string &target)
{
    char buf[512];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    if (n > 0 && std::string_view(buf, size_t(n)) == target)
        ::unlink(link.c_str());
}

void install_signals(sigset_t &wait_mask)
{
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {
    };
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // Blocked except inside ppoll, so that a signal can never slip in before the wait.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, &wait_mask);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGHUP);
}

// Reads what the console wrote into `pending` and notes whether it has finished opening the
// port; false once the console has closed it.
bool read_commands(Pty &pty, std::string &pending)
{
    char buf[4096];
    bool open = true;
    for (;;) {
        const ssize_t n = ::read(pty.master, buf, sizeof buf);
        if (n > 0 && buf[0] != TIOCPKT_DATA) {
            if (buf[0] & TIOCPKT_FLUSHREAD)
                pty.console_ready = true;
            continue;
        }
        if (n > 1) {
            // Without inotify, the first command is the sign that the console is there.
            if (pty.watch < 0)
                release_slave(pty);
            pty.console_ready = true;
            pending.append(buf + 1, size_t(n - 1));
            continue;
        }
        if (n == 1)
            break; // a data packet without data: nothing more for now
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // EIO (or 0): no slave is open any more. What it wrote before closing
        // (the console's stop command) is still carried out below.
        open = false;
        break;
    }
    return open;
}

void carry_out_commands(std::string &pending, EncoderDevice &device, int64_t now)
{
    size_t pos = 0;
    for (size_t lf; (lf = pending.find('\n', pos)) != std::string::npos; pos = lf + 1)
        device.command(std::string_view(pending).substr(pos, lf - pos), now);
    pending.erase(0, pos);
    if (pending.size() > MAX_COMMAND_BYTES)
        pending.clear();
}

// Whether someone else opened the slave since the last look; counts their opens and closes.
// (The watch merges an event with an unread one just like it, so two opens in a row read
// here as one: the console and another tool opening the port within one look of each other.)
bool console_opened(Pty &pty)
{
    alignas(inotify_event) char buf[4096];
    bool opened = false;
    ssize_t n;
    while ((n = ::read(pty.watch, buf, sizeof buf)) > 0) {
        for (ssize_t off = 0; off < n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(buf + off);
            if (ev->mask & IN_OPEN) {
                opened = true;
                pty.others_opened = true;
                ++pty.others_open;
            }
            if ((ev->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && pty.others_open > 0)
                --pty.others_open;
            off += ssize_t(sizeof(inotify_event) + ev->len);
        }
    }
    return opened;
}

void close_pty(Pty &pty)
{
    pty.persist = false;
    release_slave(pty);
    if (pty.master >= 0)
        ::close(pty.master);
    pty.master = -1;
}

// Bytes written to the port that no one has read yet.
int unread_bytes(const Pty &pty)
{
    int n = 0;
    if (pty.slave < 0 || ioctl(pty.slave, FIONREAD, &n) != 0)
        return 0;
    return n;
}

void write_counts(const std::string &path, const EncoderDevice &device, uint64_t unread)
{
    const std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return;
    std::fprintf(f, "sent %llu out %llu unread %llu dropped %llu lost %llu\n",
                 static_cast<unsigned long long>(device.out_const().samples_sent()),
                 static_cast<unsigned long long>(device.out_samples()),
                 static_cast<unsigned long long>(unread),
                 static_cast<unsigned long long>(device.dropped()),
                 static_cast<unsigned long long>(device.lost()));
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

} // namespace

int run_on_pty(const Options &opt, ReplaySource *replay)
{
    sigset_t wait_mask;
    install_signals(wait_mask);

    Pty pty;
    const bool unplugs = opt.unplug_every_s > 0;
    const bool bridge = opt.adapter_ms > 0;
    pty.persist = opt.persist || unplugs || bridge;
    // A bridge asks the held slave what is unread, so the console's close is seen by the watch.
    const bool end_at_close = bridge && !opt.persist && !unplugs;
    if (!open_pty(pty)) {
        std::fprintf(stderr, "encoder_sim: cannot open a pseudo-terminal: %s\n",
                     std::strerror(errno));
        return 1;
    }
    if (!opt.link.empty() && !make_link(opt.link, pty.path))
        return 1;
    std::printf("%s\n", pty.path.c_str());
    std::fflush(stdout);

    const int64_t t0 = now_ns();
    const int64_t chunk_ns = std::max<int64_t>(1, int64_t(opt.chunk_ms * NS_PER_MS));
    // Ticks on a fixed grid, so that the work of each tick does not stretch the period.
    auto next_tick = [&](int64_t now) { return t0 + ((now - t0) / chunk_ns + 1) * chunk_ns; };
    const int64_t end_ns = opt.duration_s > 0 ? t0 + int64_t(opt.duration_s * NS_PER_S) : INT64_MAX;
    EncoderDevice device(opt, t0, replay);
    std::optional<UsbAdapter> adapter;
    if (bridge)
        adapter.emplace(int64_t(opt.adapter_ms * NS_PER_MS), size_t(opt.adapter_bytes),
                        [&pty] { return size_t(unread_bytes(pty)); });
    // Straight to the port, or in the adapter's packets.
    auto deliver = [&](int64_t at, bool &progress) {
        return adapter ? adapter->send_due(device.out(), pty.master, at, progress)
                       : device.out().flush(pty.master, progress);
    };
    std::string commands;
    int64_t last_progress = t0;
    // The cable: in, pulled and waiting for the console to read what crossed it, out, or back
    // with a new port that the console has not finished opening yet.
    enum class Cable { In, Draining, Out, Back } cable = Cable::In;
    // Until then the bridge may wait for the reader to make room: the simulator woke late, and
    // its reader had nothing to read meanwhile that a device on time would have sent.
    int64_t late_until = 0;
    if (adapter) {
        device.on_fifo_full([&](int64_t at, size_t bytes) {
            if (cable != Cable::In)
                return;
            for (;;) {
                bool progress = false;
                deliver(at, progress);
                if (progress)
                    last_progress = now_ns();
                if (device.out().pending() + bytes <= opt.adapter_fifo || now_ns() >= late_until)
                    return;
                const timespec pause{0, long(LATE_POLL_NS)};
                nanosleep(&pause, nullptr);
            }
        });
    }
    int64_t linger_until = 0;

    const int64_t unplug_ns = unplugs ? int64_t(opt.unplug_every_s * NS_PER_S) : 0;
    int64_t next_pull = unplugs ? t0 + unplug_ns : INT64_MAX;
    int64_t cable_due = INT64_MAX; // next look while draining, or the end of the time out
    int64_t drain_end = 0;
    int quiet_looks = 0;
    uint64_t sent_at_plug = 0;
    uint64_t unread_at_pulls = 0;
    int64_t next_counts = opt.counts_file.empty() ? INT64_MAX : t0;

    for (;;) {
        if (g_stop_signal)
            break;
        int64_t now = now_ns();
        if (cable == Cable::In && now >= next_pull) {
            // Pulled: nothing more leaves but the rest of the line under way; the port node goes.
            remove_link(opt.link, pty.path);
            device.count_lost(device.out().drop_unstarted());
            device.set_linked(false);
            cable = Cable::Draining;
            drain_end = now + PULL_DRAIN_NS;
            cable_due = now;
            quiet_looks = 0;
            while (next_pull <= now)
                next_pull += unplug_ns;
        }
        if (cable == Cable::Draining && now >= cable_due) {
            bool progress = false;
            device.out().flush(pty.master, progress);
            const bool quiet = device.out().pending() == 0 && unread_bytes(pty) == 0;
            quiet_looks = quiet ? quiet_looks + 1 : 0;
            if (quiet_looks >= 2 || now >= drain_end) {
                unread_at_pulls += uint64_t(unread_bytes(pty)) + device.out().pending();
                device.count_lost(device.out().drop_unstarted());
                close_pty(pty);
                std::printf(
                    "unplugged after %llu sample lines\n",
                    static_cast<unsigned long long>(device.out().samples_sent() - sent_at_plug));
                std::fflush(stdout);
                cable = Cable::Out;
                cable_due = now + CABLE_OUT_NS;
            } else {
                cable_due = now + PULL_POLL_NS;
            }
        }
        if (cable == Cable::Out && now >= cable_due) {
            pty.persist = true;
            if (!open_pty(pty) || !make_link(opt.link, pty.path)) {
                std::fprintf(stderr, "encoder_sim: cannot bring the port back: %s\n",
                             std::strerror(errno));
                break;
            }
            std::printf("plugged %s\n", pty.path.c_str());
            std::fflush(stdout);
            commands.clear();
            cable = Cable::Back;
            cable_due = INT64_MAX;
        }
        if (now >= next_counts) {
            write_counts(opt.counts_file, device, unread_at_pulls);
            next_counts = now + COUNTS_EVERY_NS;
        }
        if (now >= end_ns && !device.finished()) {
            device.produce(end_ns);
            device.finish();
        }
        device.produce(now);

        bool progress = false;
        if (cable == Cable::In && deliver(now, progress) == OutputQueue::Flush::Closed)
            break;
        if (progress)
            last_progress = now;

        int64_t wake = INT64_MAX;
        if (device.finished()) {
            if (device.out().pending() == 0) {
                if (linger_until == 0)
                    linger_until = now + LINGER_NS;
                if (now >= linger_until)
                    break;
                wake = linger_until;
            } else if (now - last_progress >= STALL_NS) {
                break;
            } else {
                wake = std::min(next_tick(now), last_progress + STALL_NS);
            }
        } else if (device.streaming() || device.out().pending() > 0) {
            wake = next_tick(now);
        }
        if (const auto calib = device.next_calib_ns())
            wake = std::min(wake, *calib);
        if (!device.finished())
            wake = std::min(wake, end_ns);
        if (cable != Cable::In)
            wake = std::min(wake, cable_due);
        else
            wake = std::min(wake, next_pull);
        wake = std::min(wake, next_counts);
        if (adapter && cable == Cable::In)
            wake = std::min(wake, adapter->next_due(device.out()));

        pollfd fds[2] = {{pty.master, POLLIN, 0}, {pty.watch, POLLIN, 0}};
        const nfds_t nfds = pty.watch >= 0 ? 2 : 1;
        timespec timeout{};
        timespec *timeout_ptr = nullptr;
        if (wake != INT64_MAX) {
            const int64_t left = std::max<int64_t>(0, wake - now);
            timeout.tv_sec = time_t(left / NS_PER_S);
            timeout.tv_nsec = long(left % NS_PER_S);
            timeout_ptr = &timeout;
        }
        const int ready = ppoll(fds, nfds, timeout_ptr, &wait_mask);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "encoder_sim: poll: %s\n", std::strerror(errno));
            break;
        }
        now = now_ns();
        // Woken late (a loaded machine): what the reader could not read meanwhile is not its
        // fault.
        if (wake != INT64_MAX && now - wake > LATE_NS)
            late_until = now + std::min(now - wake, LATE_GIVEN_MAX_NS);
        const bool watched = nfds == 2 && (fds[1].revents & POLLIN);
        const bool opened = watched && console_opened(pty);
        const bool closed = end_at_close && watched && pty.others_opened && pty.others_open == 0;
        // Commands first: a console that closed and opened again at once has its last
        // session's stop command waiting here, and that must not stop the session that follows.
        // At an opening the port is read even when poll saw nothing: the read also takes in
        // what the kernel is still moving across from the other side.
        if (pty.master >= 0 &&
            (opened || closed || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))) {
            // Lines due before a command are made first, so that Z or T act on time.
            device.produce(now);
            const bool open = read_commands(pty, commands);
            // The new port counts as plugged in once the console has finished opening it, not
            // at its open(): the console empties its input then, and lines written before that
            // would be counted as sent though no console could have kept them.
            if (cable == Cable::Back && pty.console_ready) {
                device.set_linked(true);
                device.begin_mid_line(now);
                sent_at_plug = device.out().samples_sent();
                cable = Cable::In;
                // Pulls that fell due while the cable was out are not made up for.
                while (next_pull <= now)
                    next_pull += unplug_ns;
            }
            carry_out_commands(commands, device, now);
            if (!open || closed)
                break;
        }
        if (opened) {
            release_slave(pty);
            if (opt.persist)
                device.port_opened(now);
        }
    }

    // Whatever the port still takes without waiting.
    bool progress = false;
    if (cable == Cable::In)
        device.out().flush(pty.master, progress);
    if (!opt.counts_file.empty())
        write_counts(opt.counts_file, device, unread_at_pulls);

    std::printf("sent %llu sample lines\n",
                static_cast<unsigned long long>(device.out().samples_sent()));
    if (unplugs)
        std::printf("out %llu sample lines\n",
                    static_cast<unsigned long long>(device.out_samples()));
    if (adapter || device.dropped() > 0)
        std::printf("dropped %llu sample lines\n",
                    static_cast<unsigned long long>(device.dropped()));
    if (adapter)
        std::printf("lost %llu sample lines\n", static_cast<unsigned long long>(device.lost()));
    if (opt.garbage) {
        std::printf("garbage %llu bytes\n",
                    static_cast<unsigned long long>(device.out().junk_sent()));
        std::printf("wrote %llu bytes\n",
                    static_cast<unsigned long long>(device.out().bytes_written()));
    }
    std::fflush(stdout);
    if (!opt.link.empty())
        remove_link(opt.link, pty.path);
    close_pty(pty);
    return device.replay_failed() ? 1 : 0;
}

} // namespace sim
