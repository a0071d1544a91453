#include "device/serial_input_queue.h"

#ifdef Q_OS_WIN
#include <windows.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

InputBuffer input_buffer_kind(QSerialPort &port)
{
#ifdef Q_OS_LINUX
    struct stat st {
    };
    if (port.isOpen() && ::fstat(int(port.handle()), &st) == 0 && S_ISCHR(st.st_mode))
        return input_buffer_of_device_major(major(st.st_rdev));
#else
    Q_UNUSED(port);
#endif
    return InputBuffer::Terminal;
}

bool enlarge_input_queue(QSerialPort &port)
{
#ifdef Q_OS_WIN
    if (!port.isOpen())
        return false;
    const auto handle = reinterpret_cast<HANDLE>(port.handle());
    // The output queue stays small: the console sends a few bytes per command.
    return ::SetupComm(handle, DWORD(input_queue_bytes(port.baudRate())), 4096) != 0;
#else
    Q_UNUSED(port);
    return false;
#endif
}
