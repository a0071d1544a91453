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
#include <io.h>
#include <windows.h>
#endif

namespace
{

#ifdef Q_OS_UNIX
// The handler only writes the signal's number into a pipe; the event loop reads it.
int g_signal_pipe[2] = {-1, -1};

void on_stop_signal(int sig)
{
    const char c = char(sig);
    const ssize_t ignored = ::write(g_signal_pipe[1], &c, 1);
    (void)ignored;
}

bool install_stop_signals(CaptureSession &session)
{
    // A closed reader of standard output shows as a write error, not a silent death.
    ::signal(SIGPIPE, SIG_IGN);
    if (::pipe(g_signal_pipe) != 0)
        return false;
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
    return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

bool stderr_is_terminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}
#elif defined(Q_OS_WIN)
std::atomic<CaptureSession *> g_session{nullptr};

// Runs on a thread of its own: hand the request to the session's thread.
BOOL WINAPI on_console_ctrl(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE;
    if (CaptureSession *s = g_session.load())
        QMetaObject::invokeMethod(
            s, [s] { s->request_stop(QStringLiteral("Ctrl-C")); }, Qt::QueuedConnection);
    return TRUE;
}

bool install_stop_signals(CaptureSession &session)
{
    g_session = &session;
    return SetConsoleCtrlHandler(on_console_ctrl, TRUE) != 0;
}

bool stderr_is_terminal()
{
    return _isatty(_fileno(stderr)) != 0;
}
#else
bool install_stop_signals(CaptureSession &)
{
    return true;
}

bool stderr_is_terminal()
{
    return false;
}
#endif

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
    if (!install_stop_signals(session))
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
