#pragma once

#include <QString>

// Under wine 8, a serial wait (IOCTL_SERIAL_WAIT_ON_MASK) started through NtDeviceIoControlFile
// with a completion routine and no event never runs the routine, and the caller is held until
// the wait ends. Qt Serial Port starts every wait that way, so without this it never reads.
// Installing hands Qt Serial Port, when it looks up NtDeviceIoControlFile, a wrapper that starts
// such a wait with an event of its own and, once wine ends it, queues the completion routine to
// the thread that started it, as Windows does. Every other call goes to ntdll unchanged.
// Returns what was done, or why nothing was, for the driver's log.
QString install_serial_wait_completion();

