#include "serial_wait_completion.h"

#include <windows.h>

#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

// CTL_CODE(FILE_DEVICE_SERIAL_PORT, 18, METHOD_BUFFERED, FILE_ANY_ACCESS)
constexpr ULONG kWaitOnMask = 0x001B0048;
constexpr NTSTATUS kPending = 0x00000103;
// How long a close waits for a wait on the port to end before it lets the port go regardless.
constexpr int kCloseWaitMs = 2000;

using IoctlFn = NTSTATUS(NTAPI *)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, ULONG,
                                  PVOID, ULONG, PVOID, ULONG);
using QueueApcFn = NTSTATUS(NTAPI *)(HANDLE, PIO_APC_ROUTINE, ULONG_PTR, ULONG_PTR, ULONG_PTR);
using GetProcFn = FARPROC(WINAPI *)(HMODULE, LPCSTR);
using CloseFn = BOOL(WINAPI *)(HANDLE);

// Between function pointer types, through the type the compiler takes as any function.
template <typename To, typename From> To function_cast(From f)
{
    return reinterpret_cast<To>(reinterpret_cast<void (*)()>(f));
}

IoctlFn g_ioctl = nullptr;
QueueApcFn g_queue_apc = nullptr;
GetProcFn g_get_proc = nullptr;
CloseFn g_close = nullptr;

// One wait in flight: wine fills `iosb` and `events` and sets `event` when it ends.
struct Wait {
    HANDLE file = nullptr;
    HANDLE event = nullptr;
    HANDLE caller = nullptr;
    PIO_APC_ROUTINE routine = nullptr;
    PVOID context = nullptr;
    PIO_STATUS_BLOCK caller_iosb = nullptr;
    DWORD *caller_events = nullptr; // a member of the port's object
    IO_STATUS_BLOCK iosb{};
    DWORD events = 0;
    bool closed = false; // the port was closed: its object may be gone
};

// The waits whose threads still wait, guarded by g_lock.
CRITICAL_SECTION g_lock;
std::vector<Wait *> g_waits;

void release(Wait *w)
{
    CloseHandle(w->caller);
    CloseHandle(w->event);
    delete w;
}

// Hands the outcome to the caller as wine would have: the events into the caller's mask, the
// status into its status block, and the completion routine queued to its thread. The status
// block lies in the request's own object, which Qt frees only in that routine; the mask lies in
// the port's object, which a close may free: after one it is left alone.
void complete(Wait *w)
{
    EnterCriticalSection(&g_lock);
    g_waits.erase(std::remove(g_waits.begin(), g_waits.end(), w), g_waits.end());
    if (!w->closed)
        *w->caller_events = w->events;
    w->caller_iosb->Information = w->iosb.Information;
    w->caller_iosb->Status = w->iosb.Status;
    LeaveCriticalSection(&g_lock);
    g_queue_apc(w->caller, w->routine, ULONG_PTR(w->context), ULONG_PTR(w->caller_iosb), 0);
    release(w);
}

DWORD WINAPI wait_thread(LPVOID arg)
{
    auto *w = static_cast<Wait *>(arg);
    WaitForSingleObject(w->event, INFINITE);
    complete(w);
    return 0;
}

bool waits_on(HANDLE file)
{
    EnterCriticalSection(&g_lock);
    const bool any = std::any_of(g_waits.cbegin(), g_waits.cend(),
                                 [file](const Wait *w) { return w->file == file; });
    LeaveCriticalSection(&g_lock);
    return any;
}

NTSTATUS NTAPI device_io_control(HANDLE file, HANDLE event, PIO_APC_ROUTINE routine, PVOID context,
                                 PIO_STATUS_BLOCK iosb, ULONG code, PVOID in, ULONG in_size,
                                 PVOID out, ULONG out_size)
{
    if (code != kWaitOnMask || event || !routine || !out || out_size != sizeof(DWORD))
        return g_ioctl(file, event, routine, context, iosb, code, in, in_size, out, out_size);
    auto *w = new Wait;
    w->file = file;
    w->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    w->routine = routine;
    w->context = context;
    w->caller_iosb = iosb;
    w->caller_events = static_cast<DWORD *>(out);
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &w->caller, 0,
                    FALSE, DUPLICATE_SAME_ACCESS);
    w->iosb.Status = kPending;
    const NTSTATUS status = g_ioctl(file, w->event, nullptr, nullptr, &w->iosb, code, nullptr, 0,
                                    &w->events, sizeof(DWORD));
    if (status < 0) {
        release(w);
        return status;
    }
    iosb->Status = kPending;
    // Ended at once (bytes were waiting): the routine still runs later, from the event loop.
    if (status != kPending) {
        complete(w);
        return kPending;
    }
    EnterCriticalSection(&g_lock);
    g_waits.push_back(w);
    LeaveCriticalSection(&g_lock);
    if (HANDLE t = CreateThread(nullptr, 0, wait_thread, w, 0, nullptr))
        CloseHandle(t);
    return kPending;
}

// Qt's close cancels its wait by the status block it handed over, which names no request of
// wine's, and wine cannot cancel the wrapper's own wait either: only closing the port ends it,
// at once. So the port's close is where the wrapper's waits on it are marked closed (nothing more
// is written into the port's object) and then waited for, until their threads have handed over.
BOOL WINAPI close_handle(HANDLE handle)
{
    bool ours = false;
    EnterCriticalSection(&g_lock);
    for (Wait *w : g_waits) {
        if (w->file == handle) {
            w->closed = true;
            ours = true;
        }
    }
    LeaveCriticalSection(&g_lock);
    const BOOL closed = g_close(handle);
    if (ours) {
        int waited = 0;
        for (; waits_on(handle) && waited < kCloseWaitMs; waited += 5)
            Sleep(5);
        std::fprintf(stderr, "serial wait completion: the port's close %s its wait in %d ms\n",
                     waits_on(handle) ? "did not end" : "ended", waited);
    }
    return closed;
}

FARPROC WINAPI get_proc_address(HMODULE module, LPCSTR name)
{
    FARPROC found = g_get_proc(module, name);
    // Names below 0x10000 are ordinals.
    if (found && ULONG_PTR(name) > 0xFFFF && std::strcmp(name, "NtDeviceIoControlFile") == 0 &&
        module == GetModuleHandleW(L"ntdll.dll"))
        return function_cast<FARPROC>(&device_io_control);
    return found;
}

// Points the import of `function` from `dll` in `module`'s import table at `replacement`.
bool patch_import(HMODULE module, const char *dll, const char *function, FARPROC replacement)
{
    auto *base = reinterpret_cast<BYTE *>(module);
    const auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!dir.VirtualAddress)
        return false;
    for (auto *imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress);
         imp->Name; ++imp) {
        if (_stricmp(reinterpret_cast<const char *>(base + imp->Name), dll) != 0)
            continue;
        auto *names = reinterpret_cast<IMAGE_THUNK_DATA *>(
            base + (imp->OriginalFirstThunk ? imp->OriginalFirstThunk : imp->FirstThunk));
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + imp->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const auto *by_name =
                reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char *>(by_name->Name), function) != 0)
                continue;
            DWORD old = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE,
                                &old))
                return false;
            slots->u1.Function = ULONG_PTR(replacement);
            VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), old, &old);
            return true;
        }
    }
    return false;
}

const char *install()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    HMODULE core = GetModuleHandleW(L"Qt5Core.dll");
    HMODULE serial = GetModuleHandleW(L"Qt5SerialPort.dll");
    if (!ntdll || !core || !serial)
        return "not installed: ntdll.dll, Qt5Core.dll or Qt5SerialPort.dll not loaded";
    g_get_proc = &GetProcAddress;
    g_close = &CloseHandle;
    g_ioctl = function_cast<IoctlFn>(GetProcAddress(ntdll, "NtDeviceIoControlFile"));
    g_queue_apc = function_cast<QueueApcFn>(GetProcAddress(ntdll, "NtQueueApcThread"));
    if (!g_ioctl || !g_queue_apc)
        return "not installed: ntdll lacks NtDeviceIoControlFile or NtQueueApcThread";
    InitializeCriticalSection(&g_lock);
    // The close first: a wait must never start that a close cannot reach.
    if (!patch_import(serial, "kernel32.dll", "CloseHandle", function_cast<FARPROC>(&close_handle)))
        return "not installed: no CloseHandle import in Qt5SerialPort.dll";
    // Qt Serial Port resolves NtDeviceIoControlFile through QLibrary, that is through
    // Qt5Core's import of GetProcAddress, when it opens its first port.
    if (!patch_import(core, "kernel32.dll", "GetProcAddress",
                      function_cast<FARPROC>(&get_proc_address)))
        return "not installed: no GetProcAddress import in Qt5Core.dll";
    return "installed";
}

} // namespace

const char *install_serial_wait_completion()
{
    static const char *const outcome = install();
    return outcome;
}
