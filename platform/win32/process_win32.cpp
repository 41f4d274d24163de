// The seven process operations on Windows. OpenProcess, the two memory calls
// and CloseHandle are bound through the import table; the three Toolhelp
// calls are looked up in kernel32.dll at their first use, so the program
// still starts where they are missing.
#include <cstddef>
#include <cstring>

#include "platform/double_byte.h"
#include "platform/process_api.h"

// The published layouts of the two records, for the 32-bit and the 64-bit
// exe: nothing else of the program depends on which one it is.
constexpr bool Is64Bit = sizeof(void*) == 8;
static_assert(sizeof(PROCESSENTRY32) == (Is64Bit ? 304 : 296), "the ANSI snapshot entry");
static_assert(offsetof(PROCESSENTRY32, dwSize) == 0);
static_assert(offsetof(PROCESSENTRY32, th32ProcessID) == 8);
static_assert(offsetof(PROCESSENTRY32, szExeFile) == (Is64Bit ? 44 : 36));
static_assert(sizeof(PROCESS_MEMORY_COUNTERS) == (Is64Bit ? 72 : 40), "the memory counters");
static_assert(offsetof(PROCESS_MEMORY_COUNTERS, cb) == 0);
static_assert(offsetof(PROCESS_MEMORY_COUNTERS, WorkingSetSize) == (Is64Bit ? 16 : 12));

namespace {

using SnapshotEntryPoint = HANDLE(WINAPI*)(DWORD, DWORD);
using WalkEntryPoint = BOOL(WINAPI*)(HANDLE, PROCESSENTRY32*);

struct ToolhelpBinding {
    bool kernelFound;
    SnapshotEntryPoint createSnapshot;
    WalkEntryPoint processFirst;
    WalkEntryPoint processNext;
};

ToolhelpBinding Toolhelp;

// When the last snapshot was asked for. A process id is passed on once its
// process is gone; a process created after this is not the one the snapshot
// listed under that id.
FILETIME SnapshotAskedAt;

// Looks in the kernel32.dll already loaded, taking no reference; once it was
// found the lookup is never made again, whatever it found.
void BindToolhelp() {
    if (Toolhelp.kernelFound)
        return;
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (kernel == nullptr)
        return;
    Toolhelp.kernelFound = true;
    Toolhelp.createSnapshot =
        reinterpret_cast<SnapshotEntryPoint>(reinterpret_cast<void*>(GetProcAddress(kernel, "CreateToolhelp32Snapshot")));
    Toolhelp.processFirst =
        reinterpret_cast<WalkEntryPoint>(reinterpret_cast<void*>(GetProcAddress(kernel, "Process32First")));
    Toolhelp.processNext =
        reinterpret_cast<WalkEntryPoint>(reinterpret_cast<void*>(GetProcAddress(kernel, "Process32Next")));
}

bool SnapshotAvailable() { return Toolhelp.kernelFound && Toolhelp.createSnapshot != nullptr; }

// Toolhelp gives the image's file name, and on some systems its whole path:
// the entry goes on with the exe name only.
BOOL WithExeName(BOOL delivered, PROCESSENTRY32* entry) {
    if (!delivered)
        return FALSE;
    std::size_t length = strnlen(entry->szExeFile, sizeof entry->szExeFile - 1);
    std::string_view name = ImageFileNameOf({entry->szExeFile, length});
    std::memmove(entry->szExeFile, name.data(), name.size());
    entry->szExeFile[name.size()] = '\0';
    return TRUE;
}

}  // namespace

namespace os {

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
    BindToolhelp();
    if (!SnapshotAvailable()) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    GetSystemTimeAsFileTime(&SnapshotAskedAt);
    return Toolhelp.createSnapshot(flags, processId);
}

BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry) {
    BindToolhelp();
    if (!SnapshotAvailable() || Toolhelp.processFirst == nullptr)
        return FALSE;
    return WithExeName(Toolhelp.processFirst(snapshot, entry), entry);
}

BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry) {
    BindToolhelp();
    if (!SnapshotAvailable() || Toolhelp.processNext == nullptr)
        return FALSE;
    return WithExeName(Toolhelp.processNext(snapshot, entry), entry);
}

// Opens by id, and only the process the snapshot listed under that id.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) {
    HANDLE process = ::OpenProcess(desiredAccess, inheritHandle, processId);
    if (process == nullptr || process == INVALID_HANDLE_VALUE)
        return process;
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user) ||
        CompareFileTime(&created, &SnapshotAskedAt) > 0) {
        ::CloseHandle(process);
        return nullptr;
    }
    return process;
}

BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb) {
    return ::GetProcessMemoryInfo(process, counters, cb);
}

BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T minimum, SIZE_T maximum) {
    return ::SetProcessWorkingSetSize(process, minimum, maximum);
}

BOOL CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }

DWORD GetLastError() { return ::GetLastError(); }

}  // namespace os
