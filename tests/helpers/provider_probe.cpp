// Drives the Linux provider directly for a test: opens process PID, tells
// the test, waits for a line on standard input, then runs the memory steps
// on the same handle and prints what they gave.
// Usage: provider_probe PID
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/process_api.h"

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    auto pid = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    HANDLE process = os::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_SET_QUOTA | PROCESS_VM_READ, FALSE, pid);
    std::printf("opened %d\n", process != nullptr);
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr)
        return 3;
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    BOOL read = os::GetProcessMemoryInfo(process, &counters, sizeof counters);
    BOOL trimmed = os::SetProcessWorkingSetSize(process, static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
    std::printf("read %d trim %d\n", read, trimmed);
    os::CloseHandle(process);
    return 0;
}
