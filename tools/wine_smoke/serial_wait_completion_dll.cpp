// The serial wait completion in a DLL of its own, for a program that loads no Qt plugin
// (encoder_capture.exe): start_with_dll.exe loads it before the program's own code runs, and it
// installs at once, saying how on standard error. For the test under wine only, never shipped.

#include "serial_wait_completion.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    const char *outcome = install_serial_wait_completion();
    std::fprintf(stderr, "serial wait completion: %s\n", outcome);
    std::fflush(stderr);
    // Refused, the DLL does not load, and the starter fails before the program runs.
    return std::strcmp(outcome, "installed") == 0;
}
