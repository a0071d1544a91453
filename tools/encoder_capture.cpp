// encoder_capture: records the encoder's samples as CSV, on the same line settings,
// line cutting and decoders as the console.

#include "capture/capture_session.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include <QTimer>

#include <io.h>
#include <windows.h>
#endif

namespace
{

#ifdef Q_OS_UNIX
// The handler only writes the signal's number into a pipe that lives as long as the process;
// the event loop reads it.
int g_signal_pipe[2] = {-1, -1};

void on_stop_signal(int sig)
{
    const char c = char(sig);
    const ssize_t ignored = ::write(g_signal_pipe[1], &c, 1);
    (void)ignored;
}

bool stderr_is_terminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}
#elif defined(Q_OS_WIN)
// Set by the console's control handler, which runs on a thread of its own, and polled by the
// session's thread. It lives as long as the process, so a Ctrl-C at any moment finds it.
std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from the system's handler thread");
constexpr int STOP_POLL_MS = 100;

BOOL WINAPI on_console_ctrl(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE;
    g_stop_requested = true;
    return TRUE;
}

bool stderr_is_terminal()
{
    return _isatty(_fileno(stderr)) != 0;
}
#else
bool stderr_is_terminal()
{
    return false;
}
#endif

// Turns Ctrl-C (and on Unix SIGTERM) into a stop request of the session. Made after the session
// and gone before it: nothing it leaves behind can reach a session that no longer exists.
class StopRequests
{
public:
    explicit StopRequests(CaptureSession &session)
    {
#ifdef Q_OS_UNIX
        // A closed reader of standard output shows as a write error, not a silent death.
        ::signal(SIGPIPE, SIG_IGN);
        if (::pipe(g_signal_pipe) != 0)
            return;
        for (const int fd : g_signal_pipe) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        auto *notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, &session);
        QObject::connect(notifier, &QSocketNotifier::activated, &session, [&session] {
            char c = 0;
            QString why;
            while (::read(g_signal_pipe[0], &c, 1) == 1)
                why = c == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM");
            if (!why.isEmpty())
                session.request_stop(why);
        });
        struct sigaction sa = {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        _watching =
            ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
#elif defined(Q_OS_WIN)
        QObject::connect(&_poll, &QTimer::timeout, &session, [&session] {
            if (g_stop_requested.exchange(false))
                session.request_stop(QStringLiteral("Ctrl-C"));
        });
        _poll.start(STOP_POLL_MS);
        _watching = SetConsoleCtrlHandler(on_console_ctrl, TRUE) != 0;
#else
        Q_UNUSED(session);
        _watching = true;
#endif
    }

    ~StopRequests()
    {
#ifdef Q_OS_WIN
        if (_watching)
            SetConsoleCtrlHandler(on_console_ctrl, FALSE);
#endif
    }

    StopRequests(const StopRequests &) = delete;
    StopRequests &operator=(const StopRequests &) = delete;

    bool watching() const
    {
        return _watching;
    }

private:
    bool _watching = false;
#ifdef Q_OS_WIN
    QTimer _poll;
#endif
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const CaptureArgs args = parse_capture_args(app.arguments().mid(1));
    if (args.outcome == CaptureArgs::Help) {
        std::fputs(capture_usage().toLocal8Bit().constData(), stdout);
        return CAPTURE_EXIT_DONE;
    }
    if (args.outcome == CaptureArgs::Bad) {
        std::fprintf(stderr, "encoder_capture: %s\n%s", args.error.toLocal8Bit().constData(),
                     capture_usage().toLocal8Bit().constData());
        return CAPTURE_EXIT_BAD_START;
    }

    CaptureSession session(args.options, stderr, stderr_is_terminal());
    const StopRequests stop_requests(session);
    if (!stop_requests.watching())
        std::fputs(
            "encoder_capture: cannot watch for Ctrl-C; stop it with --seconds or --samples\n",
            stderr);
    QObject::connect(&session, &CaptureSession::finished, &app, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    const int started = session.start();
    if (started != CAPTURE_EXIT_DONE)
        return started;
    return app.exec();
}
