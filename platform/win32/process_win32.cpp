// The six process operations on Windows, Sleep, the idle test's calls, and
// CloseHandle for their handles. OpenProcess, the two memory calls and
// CloseHandle are bound through the import table; the three Toolhelp calls
// are looked up in kernel32.dll at their first use, so the program still
// starts where they are missing, and so are the process list with creation
// times that ntdll.dll gives and the cycle time (Vista and later).
#include <cstddef>
#include <cstring>

#include "platform/double_byte.h"
#include "platform/process_api.h"
#include "platform/win32/creation_times.h"
#include "platform/win32/windows_rules.h"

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

// Each process's creation time, taken with the process list just before
// the snapshot: the listed process is the one whose creation time is the
// same. Unlike a comparison with the time of asking, that holds even when
// the system time is stepped back while a paused walk waits.
struct CreationTimes {
    CreationTime* entries;
    std::size_t count;
    SIZE_T bytes;  // of the allocation, 0 for none
};
// The process that OpenProcess opened last, which the idle test's
// questions are about.
struct OpenedProcess {
    HANDLE handle;
    ULONG_PTR id;
    ULONGLONG created;
};

// The provider's state, one for the program.
struct ProviderState {
    ToolhelpBinding toolhelp;
    // When the last snapshot was asked for. A process id is passed on once
    // its process is gone; a process created at or after this is not the
    // one the snapshot listed under that id. The system time moves on only
    // at each clock tick, so a process created within the tick of this
    // reading carries an equal time: a tie is refused too.
    FILETIME snapshotAskedAt;
    CreationTimes created;
    // The list read again after an idle run's wait, for the activity of
    // each process: one call of the system for the whole walk instead of
    // two a process. Taken at the first question after the wait.
    CreationTimes afterWait;
    bool waitEnded;
    OpenedProcess lastOpened;
    // Set where the last list failed its self-check, and so was not used.
    bool creationTimesDisagreed;
};
ProviderState Provider;

// The head of ntdll's SystemProcessInformation record, as published; the
// third of the reserved figures is the cycle time from Windows 7 on, and 0
// before.
struct SystemProcessRecord {
    ULONG NextEntryOffset;
    ULONG NumberOfThreads;
    LARGE_INTEGER Reserved[3];
    LARGE_INTEGER CreateTime;
    LARGE_INTEGER UserTime;
    LARGE_INTEGER KernelTime;
    USHORT NameLength;
    USHORT NameMaximumLength;
    PWSTR NameBuffer;
    LONG BasePriority;
    HANDLE UniqueProcessId;
};
constexpr ULONG SystemProcessInformation = 5;
constexpr LONG StatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
using SystemQuery = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// Looks in the kernel32.dll already loaded, taking no reference; once it was
// found the lookup is never made again, whatever it found.
void BindToolhelp() {
    if (Provider.toolhelp.kernelFound)
        return;
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (kernel == nullptr)
        return;
    Provider.toolhelp.kernelFound = true;
    Provider.toolhelp.createSnapshot =
        reinterpret_cast<SnapshotEntryPoint>(reinterpret_cast<void*>(GetProcAddress(kernel, "CreateToolhelp32Snapshot")));
    Provider.toolhelp.processFirst =
        reinterpret_cast<WalkEntryPoint>(reinterpret_cast<void*>(GetProcAddress(kernel, "Process32First")));
    Provider.toolhelp.processNext =
        reinterpret_cast<WalkEntryPoint>(reinterpret_cast<void*>(GetProcAddress(kernel, "Process32Next")));
}

bool SnapshotAvailable() { return Provider.toolhelp.kernelFound && Provider.toolhelp.createSnapshot != nullptr; }

void Forget(CreationTimes* list) {
    if (list->bytes != 0)
        VirtualFree(list->entries, 0, MEM_RELEASE);
    *list = {};
}

void ForgetCreationTimes() {
    Forget(&Provider.created);
    Forget(&Provider.afterWait);
    Provider.waitEnded = false;
    Provider.lastOpened = {};
}

ULONGLONG Ticks(const FILETIME& time) { return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

// Reads the process list into one allocation, then packs its entries into
// its start, sorted by id: each entry is smaller than the record it comes
// from. Nothing is kept where the list cannot be had or gives no real
// creation times.
void ReadProcessList(CreationTimes* list) {
    Forget(list);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto query = ntdll == nullptr ? nullptr
        : reinterpret_cast<SystemQuery>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
    if (query == nullptr)
        return;
    for (ULONG size = 1 << 18; size <= (1u << 26); size *= 2) {
        void* memory = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (memory == nullptr)
            return;
        ULONG needed = 0;
        LONG status = query(SystemProcessInformation, memory, size, &needed);
        if (status == StatusInfoLengthMismatch) {
            VirtualFree(memory, 0, MEM_RELEASE);
            continue;
        }
        if (status < 0) {
            VirtualFree(memory, 0, MEM_RELEASE);
            return;
        }
        *list = {static_cast<CreationTime*>(memory), 0, size};
        break;
    }
    if (list->bytes == 0)
        return;
    bool realTimes = false;
    auto* at = reinterpret_cast<const char*>(list->entries);
    for (;;) {
        const auto* record = reinterpret_cast<const SystemProcessRecord*>(at);
        ULONG next = record->NextEntryOffset;
        CreationTime entry = {reinterpret_cast<ULONG_PTR>(record->UniqueProcessId),
                              static_cast<ULONGLONG>(record->CreateTime.QuadPart),
                              static_cast<ULONGLONG>(record->Reserved[2].QuadPart + record->UserTime.QuadPart +
                                                     record->KernelTime.QuadPart)};
        realTimes = realTimes || entry.created != 0;
        list->entries[list->count++] = entry;  // behind `at`: records are larger
        if (next == 0)
            break;
        at += next;
    }
    if (!realTimes) {
        Forget(list);
        return;
    }
    SortByProcessId(list->entries, list->count);
}

// The list with creation times, taken with each snapshot. Where it cannot
// be had, or gives no real creation times, the time of asking decides. So
// it does where the list does not give the program its own creation time,
// which would refuse every process while the run passed for complete; then
// SnapshotNotice says so.
void TakeCreationTimes() {
    ForgetCreationTimes();
    ReadProcessList(&Provider.created);
    if (Provider.created.count == 0)
        return;
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user) ||
        !ListShowsOwnCreation(Provider.created.entries, Provider.created.count, GetCurrentProcessId(), Ticks(created))) {
        ForgetCreationTimes();
        Provider.creationTimesDisagreed = true;
    }
}

// The process behind `process` is the one the snapshot listed under its id.
bool IsListedProcess(HANDLE process, DWORD processId) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return false;
    Provider.lastOpened = {process, processId, Ticks(created)};
    if (Provider.created.count != 0) {
        // A process missing from the list was created after it was read.
        const CreationTime* listed = FindCreationTime(Provider.created.entries, Provider.created.count, processId);
        if (listed == nullptr)
            return false;
        if (listed->created != 0)
            return listed->created == Ticks(created);
    }
    return CompareFileTime(&created, &Provider.snapshotAskedAt) < 0;
}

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

using CycleTimeQuery = BOOL(WINAPI*)(HANDLE, PULONG64);

// An entry point of the kernel32.dll already loaded, or null where this
// Windows has none.
template <typename EntryPoint>
EntryPoint KernelEntryPoint(const char* name) {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    return kernel == nullptr ? nullptr
                             : reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(GetProcAddress(kernel, name)));
}

CycleTimeQuery ProcessCycleTime() {
    static const CycleTimeQuery query = KernelEntryPoint<CycleTimeQuery>("QueryProcessCycleTime");
    return query;
}

using InformationSetter = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);

// Windows 8 and later; looked up, so that the exe still starts on older ones.
InformationSetter ProcessInformationSetter() {
    static const InformationSetter setter = KernelEntryPoint<InformationSetter>("SetProcessInformation");
    return setter;
}

using MemoryInfoQuery = BOOL(WINAPI*)(HANDLE, PROCESS_MEMORY_COUNTERS*, DWORD);

// A psapi call from a DLL of the system folder only: kernel32's own K32
// form where it has one (Windows 7 on), else psapi.dll loaded by its full
// path in the system folder. psapi is no known DLL before Windows 7:
// imported by name it would be looked for first beside the exe, where a
// user might have put one of their own.
template <typename EntryPoint>
EntryPoint PsapiFromSystemFolder(const char* kernelName, const char* psapiName) {
    if (EntryPoint query = KernelEntryPoint<EntryPoint>(kernelName))
        return query;
    char path[MAX_PATH + 16];
    UINT length = GetSystemDirectoryA(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return nullptr;
    std::memcpy(path + length, "\\psapi.dll", sizeof "\\psapi.dll");
    HMODULE psapi = LoadLibraryA(path);
    return psapi == nullptr ? nullptr
                            : reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(GetProcAddress(psapi, psapiName)));
}

MemoryInfoQuery MemoryInfo() {
    static const MemoryInfoQuery query =
        PsapiFromSystemFolder<MemoryInfoQuery>("K32GetProcessMemoryInfo", "GetProcessMemoryInfo");
    return query;
}

using PerformanceQuery = BOOL(WINAPI*)(PERFORMANCE_INFORMATION*, DWORD);
// The system calls back with stdcall, as CALLBACK says; mingw-w64's own
// PENUM_PAGE_FILE_CALLBACKA leaves the convention out, which a 32-bit exe
// would get wrong.
using PageFileCallback = BOOL(CALLBACK*)(LPVOID, PENUM_PAGE_FILE_INFORMATION, LPCSTR);
using PageFileWalk = BOOL(WINAPI*)(PageFileCallback, LPVOID);

PerformanceQuery Performance() {
    static const PerformanceQuery query =
        PsapiFromSystemFolder<PerformanceQuery>("K32GetPerformanceInfo", "GetPerformanceInfo");
    return query;
}

PageFileWalk PageFiles() {
    static const PageFileWalk walk = PsapiFromSystemFolder<PageFileWalk>("K32EnumPageFilesA", "EnumPageFilesA");
    return walk;
}

// Sums the pages in use of each page file the walk names.
BOOL CALLBACK AddPageFileUse(LPVOID pages, PENUM_PAGE_FILE_INFORMATION file, LPCSTR) {
    *static_cast<std::uint64_t*>(pages) += file->TotalInUse;
    return TRUE;
}

using WorkingSetQuery = BOOL(WINAPI*)(HANDLE, PVOID, DWORD);

// The working set's pages that no other process shares, by the list of its
// pages; false where the system gives no list. Each entry is a page number
// with flags: bit 8, Shared, and bits 5 to 7, ShareCount.
bool PrivateWorkingSetPages(HANDLE process, std::uint64_t* pages) {
    static const WorkingSetQuery query = PsapiFromSystemFolder<WorkingSetQuery>("K32QueryWorkingSet", "QueryWorkingSet");
    if (query == nullptr)
        return false;
    ULONG_PTR header[2] = {0, 0};
    if (!query(process, header, sizeof header) && ::GetLastError() != ERROR_BAD_LENGTH)
        return false;
    // Room for what the list held a moment ago and a quarter more, for the
    // pages it takes on meanwhile.
    SIZE_T entries = header[0] + header[0] / 4 + 64;
    SIZE_T bytes = (entries + 1) * sizeof(ULONG_PTR);
    auto* list = static_cast<ULONG_PTR*>(::VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (list == nullptr)
        return false;
    bool listed = query(process, list, static_cast<DWORD>(bytes)) != FALSE && list[0] <= entries;
    std::uint64_t count = 0;
    for (SIZE_T i = 1; listed && i <= list[0]; ++i) {
        ULONG_PTR flags = list[i];
        bool shared = (flags & 0x100) != 0;
        count += !shared || ((flags >> 5) & 7) <= 1 ? 1 : 0;
    }
    ::VirtualFree(list, 0, MEM_RELEASE);
    *pages = count;
    return listed;
}

// The counters' fault count and working set, as the figures beside a trim.
bool ReadCounters(HANDLE process, PROCESS_MEMORY_COUNTERS* counters) {
    *counters = PROCESS_MEMORY_COUNTERS{};
    counters->cb = sizeof *counters;
    return os::GetProcessMemoryInfo(process, counters, sizeof *counters) != FALSE;
}

}  // namespace

namespace os {

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
    BindToolhelp();
    if (!SnapshotAvailable()) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    GetSystemTimeAsFileTime(&Provider.snapshotAskedAt);
    Provider.creationTimesDisagreed = false;
    TakeCreationTimes();
    return Provider.toolhelp.createSnapshot(flags, processId);
}

BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry) {
    BindToolhelp();
    if (!SnapshotAvailable() || Provider.toolhelp.processFirst == nullptr)
        return FALSE;
    return WithExeName(Provider.toolhelp.processFirst(snapshot, entry), entry);
}

BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry) {
    BindToolhelp();
    if (!SnapshotAvailable() || Provider.toolhelp.processNext == nullptr)
        return FALSE;
    return WithExeName(Provider.toolhelp.processNext(snapshot, entry), entry);
}

// Opens by id, and only the process the snapshot listed under that id.
// ERROR_INVALID_PARAMETER says that the id names no process: the listed one
// has ended. The idle process's id 0 gives it too, and that one has not.
// The limited right came with Vista (6.0), which GetVersion tells apart
// from XP (5.x) whatever the manifest says.
DWORD MeasurementAccess() {
    bool vistaOrLater = LOBYTE(LOWORD(::GetVersion())) >= 6;
    return vistaOrLater ? PROCESS_QUERY_LIMITED_INFORMATION : PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
}

HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId) {
    HANDLE process = ::OpenProcess(desiredAccess, inheritHandle, processId);
    if (process == nullptr || process == INVALID_HANDLE_VALUE) {
        if (processId == 0 && ::GetLastError() == ERROR_INVALID_PARAMETER)
            ::SetLastError(ERROR_ACCESS_DENIED);
        return process;
    }
    if (!IsListedProcess(process, processId)) {
        ::CloseHandle(process);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return process;
}

BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb) {
    MemoryInfoQuery query = MemoryInfo();
    if (query == nullptr) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return query(process, counters, cb) &&
           !IsSaturatedWorkingSet(counters->WorkingSetSize, sizeof counters->WorkingSetSize);
}

BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T minimum, SIZE_T maximum) {
    return ::SetProcessWorkingSetSize(process, minimum, maximum);
}

std::string_view SnapshotNotice() {
    if (!Provider.creationTimesDisagreed)
        return {};
    return "The system's process list does not give this program its own creation time: processes are told "
           "apart by the time the snapshot was asked for instead.\r\n";
}

void Sleep(DWORD milliseconds) {
    ::Sleep(milliseconds);
    Forget(&Provider.afterWait);
    Provider.waitEnded = true;
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) { return ::GlobalMemoryStatusEx(status); }

bool SystemHasUnits() { return false; }

// Names are case-insensitive here, as the file system holds them, by the
// system's own table; built once, after the double-byte rule is set.
const unsigned char* NameCaseTable() {
    static unsigned char table[256];
    static bool built = false;
    for (unsigned b = 0; !built && b < 256; ++b) {
        char c = static_cast<char>(b);
        if (!(DoubleBytes.on && DoubleBytes.leadBytes[b]) && b != 0)
            ::CharUpperBuffA(&c, 1);
        table[b] = static_cast<unsigned char>(c);
    }
    built = true;
    return table;
}

bool CommandLineIsExact() {
    // UTF-8 as the code page for programs holds every character.
    if (::GetACP() == CP_UTF8)
        return true;
    BOOL lost = FALSE;
    int length = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, ::GetCommandLineW(), -1, nullptr, 0, nullptr, &lost);
    return length > 0 && !lost;
}

BOOL GetProcessUnitPath(DWORD, CHAR*, DWORD, DWORD*) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

BOOL GetProcessOwnName(DWORD, CHAR*, DWORD, DWORD*) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

bool NamePatternsHaveSets() { return false; }

// Through UTF-16, as the system converts: a character the ANSI code page
// lacks is refused, never replaced by a look-alike (WC_NO_BEST_FIT_CHARS).
// The buffer is on the stack, as the settings text is: a static one would
// be in the exe's file.
BOOL Utf8ToNameCodePage(CHAR* text, DWORD* length) {
    WCHAR wide[65536];
    if (*length == 0)
        return TRUE;
    int count = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(*length), wide,
                                      static_cast<int>(sizeof wide / sizeof wide[0]));
    BOOL lacking = FALSE;
    int converted = count == 0 ? 0
                               : ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, count, text,
                                                       static_cast<int>(*length), nullptr, &lacking);
    if (converted == 0 || lacking)
        return FALSE;
    *length = static_cast<DWORD>(converted);
    return TRUE;
}

DWORD NameAsUtf8(const CHAR* name, DWORD length, CHAR* buffer, DWORD capacity) {
    WCHAR wide[MAX_PATH];
    if (length == 0)
        return 0;
    int count = ::MultiByteToWideChar(CP_ACP, 0, name, static_cast<int>(length), wide, MAX_PATH);
    int converted = count == 0 ? 0
                               : ::WideCharToMultiByte(CP_UTF8, 0, wide, count, buffer, static_cast<int>(capacity),
                                                       nullptr, nullptr);
    return converted < 0 ? 0 : static_cast<DWORD>(converted);
}

// Kernel and user times advance only at the clock ticks in which the
// process was found running, so a process that ran for less than a tick
// may show none; the cycle time counts every cycle. Their sum moves when
// either does. Where the system gives no cycle times (XP lacks the call,
// Wine answers it with a failure) the times alone decide; a reading with
// them and one without differ, which counts as activity.
BOOL GetProcessActivity(HANDLE process, std::uint64_t* activity) {
    // From the process list where it gives the process (the snapshot's
    // before the wait, one read after it), so that both readings come from
    // the same source; a reading from the list and one from the process
    // differ, which counts as activity.
    if (Provider.waitEnded && Provider.afterWait.bytes == 0)
        ReadProcessList(&Provider.afterWait);
    const CreationTimes& list = Provider.waitEnded ? Provider.afterWait : Provider.created;
    if (process == Provider.lastOpened.handle && process != nullptr &&
        ListedActivity(list.entries, list.count, Provider.lastOpened.id, Provider.lastOpened.created, activity))
        return TRUE;
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user))
        return FALSE;
    ULONG64 cycles = 0;
    CycleTimeQuery query = ProcessCycleTime();
    if (query == nullptr || !query(process, &cycles))
        cycles = 0;
    *activity = cycles + Ticks(kernel) + Ticks(user);
    return TRUE;
}

bool SystemKeepsPageUse() { return false; }

// Windows keeps no record of which pages were used: nothing to reset, and
// every range counts as used, so a process that ran keeps all its memory.
BOOL FindPagesThatCouldLeave(HANDLE, BOOL* any) {
    *any = TRUE;
    return TRUE;
}

BOOL ResetPageUse(HANDLE) { return TRUE; }

BOOL FindUnusedRanges(HANDLE, DWORD* count) {
    *count = 0;
    return TRUE;
}

BOOL EmptyUnusedWorkingSet(HANDLE) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

BOOL GetProcessStartTime(HANDLE process, std::uint64_t* start) {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user))
        return FALSE;
    *start = Ticks(created);
    return TRUE;
}

BOOL GetProcessPageFaults(HANDLE process, std::uint64_t* faults) {
    PROCESS_MEMORY_COUNTERS counters;
    if (!ReadCounters(process, &counters))
        return FALSE;
    *faults = counters.PageFaultCount;
    return TRUE;
}

// PageFaultCount counts soft faults with the hard ones; the hard count per
// process lies only in the system-wide process list, which a run does not
// walk for it.
BOOL GetProcessMajorFaults(HANDLE, std::uint64_t*) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

std::uint64_t PageBytes() {
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    return system.dwPageSize;
}

// Emptying a working set takes shared pages out of it too; they stay in
// memory while another process's working set holds them.
bool TrimLeavesSharedPages() { return false; }

bool SystemHasMemoryPriority() { return ProcessInformationSetter() != nullptr; }

BOOL SetProcessInformation(HANDLE process, PROCESS_INFORMATION_CLASS informationClass, void* information,
                           DWORD size) {
    InformationSetter setter = ProcessInformationSetter();
    if (setter == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return setter(process, informationClass, information, size);
}

BOOL GetInUseBytes(HANDLE process, std::uint64_t* bytes) {
    PROCESS_MEMORY_COUNTERS counters;
    if (!ReadCounters(process, &counters))
        return FALSE;
    *bytes = counters.WorkingSetSize;
    return TRUE;
}

// Where the system gives no list of the working set's pages (Wine), the
// whole working set stands for the estimate: all of it leaves the working
// set at a trim.
BOOL EstimateTrimBytes(HANDLE process, BOOL unusedOnly, std::uint64_t* bytes) {
    if (unusedOnly) {
        *bytes = 0;
        return TRUE;
    }
    std::uint64_t pages = 0;
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    if (PrivateWorkingSetPages(process, &pages)) {
        *bytes = pages * system.dwPageSize;
        return TRUE;
    }
    return GetInUseBytes(process, bytes);
}

// Windows always has its page files: there is no swap to be without.
bool SystemCanGoWithoutSwap() { return false; }

BOOL EstimateWhatSwapWouldTake() {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

BOOL GetSwapWouldTakeBytes(HANDLE, std::uint64_t*) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

// Windows keeps no figure of the time tasks waited for memory.
bool SystemHasMemoryStall() { return false; }

BOOL SetStallBudget(std::uint32_t) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

BOOL GetStallState(StallState*) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

// Windows has its own working-set manager and page files, but no swap
// areas, zswap or DAMON to name.
BOOL GetReclaimers(Reclaimers*) {
    ::SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

BOOL GetMemoryFigures(MemoryFigures* figures) {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status))
        return FALSE;
    *figures = MemoryFigures{};
    figures->availableBytes = status.ullAvailPhys;
    // Both in pages; without the page size the page files' use is no figure.
    PERFORMANCE_INFORMATION performance{};
    performance.cb = sizeof performance;
    PerformanceQuery query = Performance();
    if (query == nullptr || !query(&performance, sizeof performance) || performance.PageSize == 0)
        return TRUE;
    std::uint64_t page = performance.PageSize;
    figures->committedBytes = static_cast<std::uint64_t>(performance.CommitTotal) * page;
    figures->commitLimitBytes = static_cast<std::uint64_t>(performance.CommitLimit) * page;
    figures->commitKnown = true;
    std::uint64_t pagesInUse = 0;
    PageFileWalk walk = PageFiles();
    figures->swapKnown = walk != nullptr && walk(AddPageFileUse, &pagesInUse);
    figures->swapUsedBytes = pagesInUse * page;
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }

DWORD GetLastError() { return ::GetLastError(); }

}  // namespace os
