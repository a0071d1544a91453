#include "tools/session_end_window.h"

#include <windows.h>

namespace
{

// One window per process, made and used on the session's thread only.
std::function<void(const QString &)> g_on_end;

LRESULT CALLBACK session_end_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        // The run ends only once the end is certain: a logoff called off by another program
        // leaves it recording. From the return on, Windows may end the process at any moment.
        if (wparam && g_on_end)
            g_on_end((lparam & ENDSESSION_LOGOFF) ? QStringLiteral("logoff")
                                                  : QStringLiteral("shutdown"));
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

} // namespace

SessionEndWindow::SessionEndWindow(std::function<void(const QString &why)> on_end)
{
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = session_end_proc;
    cls.hInstance = instance;
    cls.lpszClassName = SESSION_END_WINDOW_CLASS;
    if (!RegisterClassExW(&cls) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return;
    // Top-level, never shown: a message-only window would not be told, since the end of the
    // session goes to the top-level windows alone.
    const HWND window =
        CreateWindowExW(0, SESSION_END_WINDOW_CLASS, L"encoder_capture", WS_OVERLAPPED, 0, 0, 0, 0,
                        nullptr, nullptr, instance, nullptr);
    if (!window)
        return;
    g_on_end = std::move(on_end);
    _window = window;
}

SessionEndWindow::~SessionEndWindow()
{
    if (!_window)
        return;
    DestroyWindow(static_cast<HWND>(_window));
    g_on_end = nullptr;
}
