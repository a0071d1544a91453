#include "device/serial_input_queue.h"

#ifdef Q_OS_WIN
#include <windows.h>
#endif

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
