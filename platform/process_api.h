// The interface between the trim run and the system's process calls: the
// six process operations under their Win32 names and the two records they
// fill; their handles are closed with CloseHandle of the shared base. It
// declares nothing else. The Windows build forwards to the real API,
// platform/linux implements the same contract, and the unit tests link a
// scripted fake that keeps it too.
//
// The contract, beyond the Win32 one:
// - A snapshot lists the processes of one moment, or is not taken at all
//   (no handle, the reason in GetLastError): a list that could not be read
//   whole is no snapshot.
// - Each entry it delivers names one process: its id, and its exe name cut
//   to the field and safe to print.
// - OpenProcess succeeds only for the process that the snapshot has just
//   delivered, and only while that process is still the one it listed,
//   never one that took its id over since. This is what keeps the program
//   from acting on a process that its report does not name. (The Windows
//   provider checks an id against every process the snapshot listed; the
//   trim run only ever asks for the entry just delivered.)
// - The two memory calls act on the opened process alone: a failed step is
//   that step's failure, and the walk goes on.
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
