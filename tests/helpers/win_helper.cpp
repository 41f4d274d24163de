// A small Windows helper for the Wine tests.
//   win_helper sleep        says "ready" and waits until standard input closes
//   win_helper touch MIB    the same with MIB MiB allocated and every page
//                           touched, so its working set holds them
//   win_helper retouch MIB MS  the same, touching every page again each MS
//                           milliseconds: what a trim takes comes back
//   win_helper launch EXE   runs EXE on the same standard streams, writes
//                           "child PID" to standard error, gives its exit code
//   win_helper version EXE  prints EXE's version strings as the system reads
//                           them (what Explorer's properties show)
//   win_helper manifest EXE prints EXE's application manifest, as the loader
//                           finds it (resource type 24, id 1)
//   win_helper idle         says "pid ID" and waits until standard input closes
//   win_helper task FILE    starts the command line of a task's Exec action
//                           as Task Scheduler composes it: FILE holds the
//                           Command on its first line and the Arguments on
//                           its second, both with environment variables
//                           expanded; gives the command's exit code
//   win_helper load DLL     loads DLL by its bare name, as an import by name
//                           is found (the exe's folder first); 0 where loaded
//   win_helper reuse ID     starts suspended copies of itself, ending each,
//                           until one gets process id ID: says "reused TRIES"
//                           and keeps it until standard input closes, or
//                           "gone TRIES" when the id does not come back
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

struct Touched {
    volatile char* memory;
    SIZE_T bytes;
    DWORD everyMs;
};

static void TouchAll(const Touched& touched) {
    for (SIZE_T at = 0; at < touched.bytes; at += 4096)
        touched.memory[at] = static_cast<char>(touched.memory[at] + 1);
}

static DWORD WINAPI TouchAgain(void* context) {
    const auto& touched = *static_cast<const Touched*>(context);
    for (;;) {
        ::Sleep(touched.everyMs);
        TouchAll(touched);
    }
}

static int Sleep(unsigned long long mib = 0, DWORD retouchMs = 0) {
    static Touched touched{};
    if (mib > 0) {
        touched.bytes = static_cast<SIZE_T>(mib << 20);
        touched.memory = static_cast<volatile char*>(VirtualAlloc(nullptr, touched.bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (touched.memory == nullptr)
            return 94;
        TouchAll(touched);
        touched.everyMs = retouchMs;
        if (retouchMs > 0 && CreateThread(nullptr, 0, TouchAgain, &touched, 0, nullptr) == nullptr)
            return 95;
    }
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "ready\n", 6, &written, nullptr);
    char c;
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got > 0) {
    }
    return 0;
}

static int Launch(char* exe) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    if (!CreateProcessA(exe, nullptr, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child))
        return 90;
    char line[32];
    int length = std::snprintf(line, sizeof line, "child %lu\n", child.dwProcessId);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, length, &written, nullptr);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 91;
    GetExitCodeProcess(child.hProcess, &status);
    return static_cast<int>(status);
}

static int PrintVersion(const char* exe) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(exe, &ignored);
    if (size == 0)
        return 92;
    static char info[16384];
    if (size > sizeof info || !GetFileVersionInfoA(exe, 0, size, info))
        return 93;
    for (const char* name : {"ProductName", "ProductVersion", "FileVersion", "FileDescription", "OriginalFilename"}) {
        char query[64];
        std::snprintf(query, sizeof query, "\\StringFileInfo\\040904E4\\%s", name);
        char* value = nullptr;
        UINT length = 0;
        if (VerQueryValueA(info, query, reinterpret_cast<void**>(&value), &length))
            std::printf("%s=%s\n", name, value);
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (VerQueryValueA(info, "\\", reinterpret_cast<void**>(&fixed), &length) && length >= sizeof *fixed)
        std::printf("FileVersionNumber=%lu.%lu.%lu.%lu\n", static_cast<unsigned long>(fixed->dwFileVersionMS >> 16),
                    static_cast<unsigned long>(fixed->dwFileVersionMS & 0xFFFF),
                    static_cast<unsigned long>(fixed->dwFileVersionLS >> 16),
                    static_cast<unsigned long>(fixed->dwFileVersionLS & 0xFFFF));
    return 0;
}

static int PrintManifest(const char* exe) {
    HMODULE image = LoadLibraryExA(exe, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC found = image != nullptr ? FindResourceA(image, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24)) : nullptr;
    HGLOBAL loaded = found != nullptr ? LoadResource(image, found) : nullptr;
    if (loaded == nullptr)
        return 95;
    std::fwrite(LockResource(loaded), 1, SizeofResource(image, found), stdout);
    return 0;
}

static void WaitForStandardInputToClose() {
    char c;
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got > 0) {
    }
}

static int Idle() {
    std::printf("pid %lu\n", GetCurrentProcessId());
    std::fflush(stdout);
    WaitForStandardInputToClose();
    return 0;
}

static int Reuse(DWORD wanted) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    char command[MAX_PATH + 16];
    std::snprintf(command, sizeof command, "\"%s\" idle", self);
    int refused = 0;
    for (int tries = 1; tries <= 4000; ++tries) {
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child{};
        if (!CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                            &child)) {
            // A start can fail for a moment on a busy machine; only a run of
            // failures ends the hunt.
            if (++refused < 20) {
                SleepEx(50, FALSE);
                continue;
            }
            std::printf("failed %d %lu\n", tries, GetLastError());
            return 96;
        }
        refused = 0;
        bool found = child.dwProcessId == wanted;
        if (found) {
            std::printf("reused %d\n", tries);
            std::fflush(stdout);
            WaitForStandardInputToClose();
        }
        TerminateProcess(child.hProcess, 0);
        WaitForSingleObject(child.hProcess, INFINITE);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
        if (found)
            return 0;
    }
    std::printf("gone 4000\n");
    return 0;
}

static int StartTask(const char* file) {
    HANDLE input = CreateFileA(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE)
        return 92;
    char text[4096] = {};
    DWORD got = 0;
    ReadFile(input, text, sizeof text - 1, &got, nullptr);
    CloseHandle(input);
    char* arguments = std::strchr(text, '\n');
    if (arguments == nullptr)
        return 93;
    *arguments++ = '\0';
    if (char* end = std::strchr(arguments, '\n'))
        *end = '\0';
    char command[MAX_PATH], expanded[4096], line[8192];
    ExpandEnvironmentStringsA(text, command, sizeof command);
    ExpandEnvironmentStringsA(arguments, expanded, sizeof expanded);
    std::snprintf(line, sizeof line, "\"%s\" %s", command, expanded);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessA(command, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child))
        return 90;
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 91;
    GetExitCodeProcess(child.hProcess, &status);
    return static_cast<int>(status);
}

// Copied into the system folder as eventcreate.exe, which Wine lacks, it
// stands in for it: its command line goes to C:\eventcreate.txt.
bool StandsInForEventcreate() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    const char* name = path;
    for (DWORD i = 0; i < length; ++i)
        name = path[i] == '\\' ? path + i + 1 : name;
    if (length == 0 || lstrcmpiA(name, "eventcreate.exe") != 0)
        return false;
    HANDLE file = CreateFileA("C:\\eventcreate.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    const char* line = GetCommandLineA();
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
    CloseHandle(file);
    return true;
}

int main(int argc, char** argv) {
    if (StandsInForEventcreate())
        return 0;
    if (argc >= 3 && std::strcmp(argv[1], "version") == 0)
        return PrintVersion(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "manifest") == 0)
        return PrintManifest(argv[2]);
    if (argc >= 2 && std::strcmp(argv[1], "idle") == 0)
        return Idle();
    if (argc >= 3 && std::strcmp(argv[1], "reuse") == 0)
        return Reuse(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
    if (argc >= 2 && std::strcmp(argv[1], "sleep") == 0)
        return Sleep();
    if (argc >= 3 && std::strcmp(argv[1], "touch") == 0)
        return Sleep(std::strtoull(argv[2], nullptr, 10));
    if (argc >= 4 && std::strcmp(argv[1], "retouch") == 0)
        return Sleep(std::strtoull(argv[2], nullptr, 10), static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
    if (argc >= 3 && std::strcmp(argv[1], "launch") == 0)
        return Launch(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "task") == 0)
        return StartTask(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "load") == 0)
        return LoadLibraryA(argv[2]) != nullptr ? 0 : 1;
    return 2;
}
