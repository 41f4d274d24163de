// The interface between the trim run and the system's process calls: the
// six process operations under their Win32 names and the two records they
// fill. It declares nothing else. The Windows build forwards to the real
// API, platform/linux implements the same contract, and the unit tests link
// a scripted fake.
#pragma once

#include "platform/win32_base.h"

#if defined(_WIN32)

#include <psapi.h>
#include <tlhelp32.h>

#else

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

}  // namespace os
