#pragma once

// Under wine 8, a serial wait (IOCTL_SERIAL_WAIT_ON_MASK) started through NtDeviceIoControlFile
// with a completion routine and no event never runs the routine, and the caller is held until
// the wait ends. Qt Serial Port starts every wait that way, so without this it never reads.
// Installing hands Qt Serial Port, when it looks up NtDeviceIoControlFile, a wrapper that starts
// such a wait with an event of its own and, once wine ends it, queues the completion routine to
// the thread that started it, as Windows does. Every other call goes to ntdll unchanged.
//
// Qt's close cancels the wait by its own request, which wine never saw, and wine cannot cancel
// the wrapper's wait: only closing the port ends it. The port's close (Qt Serial Port's
// CloseHandle) is watched too: there the wrapper's waits on that port stop writing into the
// port's object and are waited for (a few milliseconds), so that nothing is written into it once
// it is closed and may be freed.
//
// Returns "installed", or why nothing was, for the test's log. Plain Win32: it is also built
// into a DLL loaded into programs that load no Qt plugin (serial_wait_completion_dll.cpp).
const char *install_serial_wait_completion();
