#pragma once

// Windows tells a program that loads user32 (QtCore does) of a logoff or shutdown only through
// its top-level windows: its console control handler is not called for them. The recorder keeps
// a hidden window of its own to hear it. Windows only.

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <QString>

#include <functional>

// The window's class name, by which a test finds it.
inline constexpr wchar_t SESSION_END_WINDOW_CLASS[] = L"tarnel_dovova encoder_capture session";

// A hidden top-level window on the thread that makes it, whose events the thread's event loop
// dispatches. When the session ends, `on_end` is called there with "logoff" or "shutdown" and
// must have finished with the run when it returns: the process may be ended right after.
// Ending the session is always allowed; one that is called off changes nothing.
class SessionEndWindow
{
public:
    explicit SessionEndWindow(std::function<void(const QString &why)> on_end);
    ~SessionEndWindow();

    SessionEndWindow(const SessionEndWindow &) = delete;
    SessionEndWindow &operator=(const SessionEndWindow &) = delete;

    bool listening() const { return _window != nullptr; }

private:
    void *_window = nullptr; // HWND, kept out of the header with <windows.h>
};
#endif
