// Preloaded into wine for the smoke test only (LD_PRELOAD), never shipped: makes the
// simulator's pseudo-terminal answer the modem-line query a serial port answers.
//
// Wine's serial wait (WaitCommEvent) polls the port every millisecond and reads the modem lines
// (TIOCMGET) on each round; a pseudo-terminal has no modem lines and fails that call with
// ENOTTY, and wine then ends the wait at its first round, before any byte has arrived. Here a
// TIOCMGET that fails on a pseudo-terminal slave reports the lines of a port whose device is
// present (DTR, RTS, CTS, DSR, CD). Every other call, and TIOCMGET on anything else or where it
// succeeds, goes to the C library unchanged.

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdarg>

namespace
{

using IoctlFn = int (*)(int, unsigned long, ...);

// Linux numbers the slaves of Unix 98 pseudo-terminals under majors 136 to 143.
bool is_pty_slave(int fd)
{
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

IoctlFn real_ioctl()
{
    static const IoctlFn fn = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return fn;
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);

    const IoctlFn next = real_ioctl();
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    const int saved_errno = errno;
    const int result = next(fd, request, arg);
    const int call_errno = errno;
    if (result == -1 && request == TIOCMGET && call_errno == ENOTTY && arg && is_pty_slave(fd)) {
        *static_cast<int *>(arg) = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CD;
        errno = saved_errno;
        return 0;
    }
    errno = call_errno;
    return result;
}
