// Drives the Linux provider directly for a test: walks a snapshot to process
// PID and opens it, tells the test, waits for a line on standard input, then
// runs the memory steps on the same handle and prints what they gave.
// With "walk": takes a snapshot, opens, measures, trims and closes every
// process in it, then lists the descriptors still open.
// With "listed": for each line "PID" on standard input, walks a new snapshot
// to PID, says "listed 1" (or 0), waits for a line, then opens PID and says
// "opened 1" (or 0); the id can change hands in between.
// Usage: provider_probe PID | provider_probe walk | provider_probe listed
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <cstdio>
#include <cstdlib>

#include "platform/process_api.h"

namespace {

int WalkAndListDescriptors() {
    HANDLE snapshot = os::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int processes = 0, opened = 0;
    for (BOOL more = os::Process32First(snapshot, &entry); more; more = os::Process32Next(snapshot, &entry)) {
        ++processes;
        HANDLE process = os::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_SET_QUOTA | PROCESS_VM_READ, FALSE,
                                         entry.th32ProcessID);
        if (process == nullptr)
            continue;
        ++opened;
        PROCESS_MEMORY_COUNTERS counters{};
        counters.cb = sizeof counters;
        os::GetProcessMemoryInfo(process, &counters, sizeof counters);
        os::SetProcessWorkingSetSize(process, static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
        os::GetProcessMemoryInfo(process, &counters, sizeof counters);
        os::CloseHandle(process);
    }
    os::CloseHandle(snapshot);
    std::printf("walked %d processes, opened %d\n", processes, opened);
    // Listed by raw syscalls: opendir's own descriptor is left out.
    std::printf("descriptors open after the walk:");
    for (int fd = 0; fd < 1024; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            std::printf(" %d", fd);
    }
    std::printf("\n");
    return 0;
}

bool WalkTo(HANDLE snapshot, DWORD pid) {
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    BOOL more = os::Process32First(snapshot, &entry);
    while (more && entry.th32ProcessID != pid)
        more = os::Process32Next(snapshot, &entry);
    return more != FALSE;
}

int ListThenOpen() {
    char line[32];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        auto pid = static_cast<DWORD>(std::strtoul(line, nullptr, 10));
        HANDLE snapshot = os::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        std::printf("listed %d\n", WalkTo(snapshot, pid));
        std::fflush(stdout);
        if (std::fgets(line, sizeof line, stdin) == nullptr)
            return 3;
        HANDLE process =
            os::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_SET_QUOTA | PROCESS_VM_READ, FALSE, pid);
        std::printf("opened %d\n", process != nullptr);
        std::fflush(stdout);
        if (process != nullptr)
            os::CloseHandle(process);
        os::CloseHandle(snapshot);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    if (std::strcmp(argv[1], "walk") == 0)
        return WalkAndListDescriptors();
    if (std::strcmp(argv[1], "listed") == 0)
        return ListThenOpen();
    // The provider opens only the process a snapshot has just delivered.
    auto pid = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    HANDLE snapshot = os::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    WalkTo(snapshot, pid);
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
    os::CloseHandle(snapshot);
    return 0;
}
