// The process operations the trim run needs, under their Win32 names.
// This header is the whole boundary to the operating system's process calls:
// the Windows build forwards to the real API, the Linux build implements the
// same contract in platform/linux, and the unit tests link a scripted fake.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#else

// A small Win32-shaped vocabulary of our own, only what the program uses.
using BYTE = std::uint8_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using BOOL = int;
using CHAR = char;
using HANDLE = void*;
// As wide as the machine's sizes, so a 64-bit build never wraps a large
// working set.
using SIZE_T = std::size_t;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;
constexpr DWORD MAX_PATH = 260;
constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD PROCESS_SET_QUOTA = 0x0100;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;

// One snapshot entry; the fields the program touches.
struct PROCESSENTRY32 {
    DWORD dwSize;
    DWORD th32ProcessID;
    CHAR szExeFile[MAX_PATH];
};

// One process's memory counters; the fields the program touches.
struct PROCESS_MEMORY_COUNTERS {
    DWORD cb;
    SIZE_T WorkingSetSize;
};

#endif

namespace os {

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry);
BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry);
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb);
BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T minimum, SIZE_T maximum);
BOOL CloseHandle(HANDLE handle);
// The number of the failure that the last failed call of either seam met.
DWORD GetLastError();

}  // namespace os

// Decides, once at start-up, whether exe names are read with the double-byte
// rule and which bytes lead a double-byte character. Each platform decides
// from its own locale facilities.
void DoubleByteSetup();
