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
#include "tools/session_end_window.h"

#include <QTimer>

#include <fcntl.h>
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
// The console's control handler runs on a thread of its own. It hands the event to the session's
// thread, which polls for it, and waits there until the session has finished: returning from a
// close event ends the process at once. Logoff and shutdown never reach it in a program that
// loads user32; a window hears them (SessionEndWindow). Both live as long as the process, so
// an event at any moment finds them.
std::atomic<int> g_stop_event{-1}; // the control event that asked for the stop, -1 for none
static_assert(std::atomic<int>::is_always_lock_free, "set from the system's handler thread");
HANDLE g_session_done = nullptr; // a manual-reset event, set once the session has finished
constexpr int STOP_POLL_MS = 100;
// Windows ends a process about 5 s after a close event whatever its handler does; the session
// needs at most the stop command's wait and a poll.
constexpr DWORD CLOSE_WAIT_MS = 4000;

BOOL WINAPI on_console_ctrl(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        break;
    default:
        return FALSE;
    }
    int none = -1;
    g_stop_event.compare_exchange_strong(none, int(type));
    if (g_session_done)
        WaitForSingleObject(g_session_done, CLOSE_WAIT_MS);
    return TRUE;
}

QString stop_event_name(int type)
{
    switch (type) {
    case CTRL_C_EVENT:
        return QStringLiteral("Ctrl-C");
    case CTRL_BREAK_EVENT:
        return QStringLiteral("Ctrl-Break");
    default:
        return QStringLiteral("closing the console window");
    }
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

// Turns every way of ending the process that leaves it a moment into a stop request of the
// session, so that the rows are written and the device is told to stop: on Unix SIGINT, SIGTERM
// and SIGHUP (a closed terminal or a dropped ssh session, unless run under nohup), on Windows
// Ctrl-C, Ctrl-Break, closing the console window, logoff and shutdown. Made after the session and
// gone before it: nothing it leaves behind can reach a session that no longer exists.
class StopRequests
{
public:
    explicit StopRequests(CaptureSession &session)
#ifdef Q_OS_WIN
        : _session_end([&session](const QString &why) { session.request_stop(why); })
#endif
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
                why = c == SIGINT   ? QStringLiteral("SIGINT")
                      : c == SIGHUP ? QStringLiteral("SIGHUP")
                                    : QStringLiteral("SIGTERM");
            if (!why.isEmpty())
                session.request_stop(why);
        });
        struct sigaction sa = {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        // Started under nohup, the run is meant to outlive its terminal: a hangup stays ignored.
        struct sigaction hup = {};
        const bool hup_ignored =
            ::sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler == SIG_IGN;
        _watching = ::sigaction(SIGINT, &sa, nullptr) == 0 &&
                    ::sigaction(SIGTERM, &sa, nullptr) == 0 &&
                    (hup_ignored || ::sigaction(SIGHUP, &sa, nullptr) == 0);
#elif defined(Q_OS_WIN)
        if (!g_session_done)
            g_session_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        QObject::connect(&_poll, &QTimer::timeout, &session, [&session] {
            const int type = g_stop_event.load();
            if (type >= 0)
                session.request_stop(stop_event_name(type));
        });
        // Directly, at the end of the session's last step: the handler may return from then on.
        QObject::connect(&session, &CaptureSession::finished, &session, [] {
            if (g_session_done)
                SetEvent(g_session_done);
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
        // A handler still waiting is let go; the session it waits for is gone.
        if (g_session_done)
            SetEvent(g_session_done);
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

    bool hears_session_end() const
    {
#ifdef Q_OS_WIN
        return _session_end.listening();
#else
        return true;
#endif
    }

private:
    bool _watching = false;
#ifdef Q_OS_WIN
    QTimer _poll;
    SessionEndWindow _session_end;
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

#ifdef Q_OS_WIN
    // Rows piped from standard output are the same bytes as in a file: no CR before each LF.
    if (args.options.output == QLatin1String("-"))
        _setmode(_fileno(stdout), _O_BINARY);
#endif
    CaptureSession session(args.options, stderr, stderr_is_terminal());
    const StopRequests stop_requests(session);
    if (!stop_requests.watching())
        std::fputs(
            "encoder_capture: cannot watch for Ctrl-C; stop it with --seconds or --samples\n",
            stderr);
    if (!stop_requests.hears_session_end())
        std::fputs("encoder_capture: cannot watch for logoff and shutdown; they end the run as a "
                   "kill does\n",
                   stderr);
    QObject::connect(&session, &CaptureSession::finished, &app, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    const int started = session.start();
    if (started != CAPTURE_EXIT_DONE)
        return started;
    return app.exec();
}
