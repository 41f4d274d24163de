// The process operations on Linux: handles bound to the one process the
// snapshot listed by its identity and its /proc files, the resident set as
// the working set, and MADV_PAGEOUT through process_madvise as the trim,
// given the ranges that the page-out policy picks.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/linux/owner_rights.h"
#include "platform/linux/page_out.h"
#include "platform/linux/page_out_policy.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/proc_snapshot.h"
#include "platform/linux/proc_text.h"
#include "platform/linux/range_reading.h"
#include "platform/linux/win32_base_linux.h"
#include "platform/process_api.h"

namespace {

// A process handle keeps what its steps read, opened once at the open and
// read again from the start: statm for both measurements, maps for the trim.
// smaps_rollup, needed for few processes, is opened when it is needed, and
// the identity is checked again after it.
struct ProcessFiles {
    unsigned pid = 0;
    int pidfd = -1;
    int statm = -1;
    // stat, for the fault counts: opened at their first read and read again
    // from the start like statm.
    int stat = -1;
    // majflt of the stat that GetProcessPageFaults read last, for the
    // GetProcessMajorFaults that follows it: both counts of one reading.
    std::optional<std::uint64_t> majorFaultsOfLastRead;
    // The pidfd is the snapshot's, kept for the entry: it is not closed here.
    bool pidfdBorrowed = false;
    ProcessMaps maps;
    // The reading's pageOut holds the process's unused ranges, as
    // FindUnusedRanges left them, and its figures those of every range
    // smaps gave.
    bool unusedFound = false;
    std::uint64_t inUseKb = 0;
    // Of those unused ranges, what only swap could take (--swap-estimate).
    std::uint64_t swapWouldTakeKb = 0;
    // The snapshot's entry, whose program it must still run.
    const SnapshotEntry* listed = nullptr;
};

// The program's own user namespace, once read, and whether the kernel
// answers a pidfd's (until it says it cannot).
struct UserNamespaces {
    struct stat own {};
    bool ownRead = false;
    bool pidfdAnswers = true;
};

// The provider's state. The program holds one snapshot and one process at
// a time: one of each, and one reading of ranges.
struct ProviderState {
    Snapshot snapshot;
    RangeReading reading;
    ProcessFiles process;
    // The run asks what swap would take (EstimateWhatSwapWouldTake).
    bool swapEstimate = false;
    UserNamespaces userNamespaces;
};
ProviderState Provider;

void ReleaseTheSnapshot() {
    ReleaseSnapshot(&Provider.snapshot);
    Provider.reading.policy = SystemPolicy{};
}

void ReleaseProcess() {
    ProcessFiles& process = Provider.process;
    for (int fd : {process.pidfdBorrowed ? -1 : process.pidfd, process.maps.maps, process.statm, process.stat,
                   process.maps.smapsRollup}) {
        if (fd >= 0)
            close(fd);
    }
    process = ProcessFiles{};
}

// Memory running out while a step reads or sorts throws std::bad_alloc,
// which the operations below turn into a refused step: a process that
// cannot be measured or trimmed is a failure line like any other, and the
// walk goes on. Memory for a report line is another matter: without it the
// report itself would be incomplete, so that ends the run (and so does a
// snapshot that cannot be held whole).
template <typename Result, typename Step>
Result RefusedWhereMemoryRunsOut(Result refused, Step step) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return refused;
    }
}

// The snapshot, then what the policy needs of the system at its moment.
int TakeSnapshotAndPolicy() {
    if (int failure = TakeSnapshot(&Provider.snapshot); failure != 0)
        return failure;
    return RefusedWhereMemoryRunsOut(ENOMEM, [] {
        ReadSystemPolicy(&Provider.reading.policy);
        return 0;
    });
}

BOOL DeliverEntry(HANDLE snapshot, PROCESSENTRY32* entry, bool first) {
    if (!IsOpenObjectHandle(snapshot, ObjectKind::Snapshot) || entry == nullptr ||
        entry->dwSize < sizeof(PROCESSENTRY32))
        return FALSE;
    Snapshot& taken = Provider.snapshot;
    taken.delivered = NoEntry;
    if (first)
        taken.next = 0;
    if (taken.next >= taken.entries.size())
        return FALSE;
    taken.delivered = taken.next++;
    const SnapshotEntry& listed = taken.entries[taken.delivered];
    entry->th32ProcessID = listed.identity.pid;
    CopySafeName({taken.names.data() + listed.nameOffset, listed.nameLength}, entry->szExeFile,
                 sizeof entry->szExeFile, taken.charset);
    return TRUE;
}

// The snapshot entry an open of `pid` must be the process of: the entry the
// snapshot delivered last. An id it has not just delivered names no process
// the report has shown.
const SnapshotEntry* ListedEntryOf(DWORD pid) {
    const Snapshot& taken = Provider.snapshot;
    if (taken.delivered == NoEntry || taken.entries[taken.delivered].identity.pid != pid)
        return nullptr;
    return &taken.entries[taken.delivered];
}

// Opens a /proc file of a handle's process after its open; -1 where it
// cannot be opened or the process is no longer the listed one.
int OpenLaterProcFile(const ProcessFiles& process, const char* name, int flags) {
    char path[48];
    std::snprintf(path, sizeof path, "%u/%s", process.pid, name);
    int fd = openat(Provider.snapshot.proc, path, flags | O_CLOEXEC);
    if (fd >= 0 && !StillHoldsPid(process.pidfd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// statm of the open process: its size and resident pages, and for the
// page-out's policy its anonymous bytes, which decide whether its
// smaps_rollup is worth a read.
bool ReadOpenedStatm(std::uint64_t* size, std::uint64_t* pages) {
    RecordBuffer record;
    std::string_view statm;
    std::uint64_t anonymousPages = 0;
    ProcessFiles& opened = Provider.process;
    bool read = ReadRecord(opened.statm, record, &statm) == 0 && ParseStatmPages(statm, size, pages);
    opened.maps.anonymousBytes = std::nullopt;
    if (read && ParseStatmAnonymousPages(statm, &anonymousPages))
        opened.maps.anonymousBytes = anonymousPages * PageSize();
    return read;
}

// The opener the range reading is given: of the one open process.
int OpenLaterFileOfTheProcess(const char* name) { return OpenLaterProcFile(Provider.process, name, O_RDONLY); }

// Every descriptor the steps need is opened first and the identity read
// last: a listed process's pidfd that has not exited at that moment has
// held the pid since the snapshot, so each descriptor opened before names
// it too, and the pidfd and the /proc files cannot part ways later.
// Opening maps makes the kernel apply the same ptrace read-access check
// that process_madvise applies.
bool OpenListedProcessFiles(const SnapshotEntry& listed, ProcessFiles* process) {
    const ProcessIdentity& identity = listed.identity;
    char path[32];
    process->pid = identity.pid;
    process->pidfd = OpenIdentityPidfd(identity, &process->pidfdBorrowed);
    int proc = Provider.snapshot.proc;
    std::snprintf(path, sizeof path, "%u/maps", identity.pid);
    if (process->pidfd >= 0)
        process->maps.maps = OpenProcFile(proc, path);
    std::snprintf(path, sizeof path, "%u/statm", identity.pid);
    if (process->maps.maps >= 0)
        process->statm = OpenProcFile(proc, path);
    process->maps.openLater = OpenLaterFileOfTheProcess;
    process->listed = &listed;
    return process->statm >= 0 && RunsListedProgram(Provider.snapshot, listed) && StillHoldsPid(process->pidfd);
}

// The kernel's own bound on a process's groups (NGROUPS_MAX).
constexpr std::size_t MostGroups = 65536;

// The kernel's ioctl on a pidfd that opens the process's user namespace
// (PIDFD_GET_USER_NAMESPACE, Linux 6.11): no header of this toolchain has
// it yet.
constexpr unsigned long PidfdGetUserNamespace = _IO(0xFF, 9);

bool SameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The process's user namespace, asked of its pidfd, which needs no path
// and no second look at the identity; 0, ENOTTY where the kernel has no
// such ioctl, or the errno of another failure.
int StatUserNamespaceOfPidfd(int pidfd, struct stat* its) {
    int theirs = ioctl(pidfd, PidfdGetUserNamespace, 0);
    if (theirs < 0)
        return errno == EINVAL ? ENOTTY : errno;
    int failure = fstat(theirs, its) == 0 ? 0 : errno;
    close(theirs);
    return failure;
}

// The same through its ns/user file, checked against the pidfd.
bool StatUserNamespaceFile(const ProcessFiles& process, struct stat* its) {
    int theirs = OpenLaterProcFile(process, "ns/user", O_RDONLY);
    if (theirs < 0)
        return false;
    bool read = fstat(theirs, its) == 0;
    close(theirs);
    return read;
}

// Whether the process lives in this program's own user namespace. Its
// status gives its capabilities in its own one: root of a namespace that a
// user made holds them all there, and none over the files of this one.
// The program's own namespace is read once: it never enters another.
bool InOwnUserNamespace(const ProcessFiles& process) {
    UserNamespaces& namespaces = Provider.userNamespaces;
    if (!namespaces.ownRead && stat("/proc/self/ns/user", &namespaces.own) != 0)
        return false;
    namespaces.ownRead = true;
    struct stat its;
    if (namespaces.pidfdAnswers) {
        int failure = StatUserNamespaceOfPidfd(process.pidfd, &its);
        if (failure != ENOTTY)
            return failure == 0 && SameFile(namespaces.own, its);
        namespaces.pidfdAnswers = false;
    }
    return StatUserNamespaceFile(process, &its) && SameFile(namespaces.own, its);
}

// Pages out `ranges` under the rights of the process's owner, read from its
// status after the open and checked against its identity like every later
// file: the kernel then leaves the pages of files that the owner neither
// owns nor may write, as it would for the process itself. Its capabilities
// count only where they are held in this program's user namespace.
// Where the namespace was asked already, `inOwnNamespace` holds the answer.
bool ReadOwnerRights(const ProcessFiles& process, OwnerRights* owner, std::optional<bool> inOwnNamespace = {}) {
    int status = OpenLaterProcFile(process, "status", O_RDONLY);
    if (status < 0)
        return false;
    std::string_view text;
    bool read = ReadLargeRecord(status, &text) == 0 && ParseOwnerRights(text, MostGroups, owner);
    close(status);
    if (read && owner->capEffective != 0 && !(inOwnNamespace ? *inOwnNamespace : InOwnUserNamespace(process)))
        owner->capEffective = 0;
    return read;
}

// Whether the process's rights over files are, for the page-out, the
// caller's own: both override a file's owner in this program's user
// namespace. Its capabilities come by capget, with no status to read;
// where its namespace had to be asked, `inOwnNamespace` keeps the answer.
bool RightsOverFilesAreOurs(const ProcessFiles& process, std::optional<bool>* inOwnNamespace) {
    std::uint64_t effective = 0;
    if (!ReadEffectiveCapabilities(process.pid, &effective) || !StillHoldsPid(process.pidfd) ||
        !BothOverrideFileOwners(effective))
        return false;
    *inOwnNamespace = InOwnUserNamespace(process);
    return **inOwnNamespace;
}

// The run's stall budget, where it has one: the some line of the memory
// pressure at the walk's start, and where the page-outs stand against it.
struct StallBudget {
    bool on = false;
    std::uint64_t budgetUs = 0;
    std::uint64_t totalAtStartUs = 0, startedUs = 0;
    std::uint32_t backgroundHundredths = 0;
    // Where this process's last piece began.
    std::uint64_t pieceTotalUs = 0, pieceStartedUs = 0;
    os::StallState state;
    PageOutPacing pacing{};
};
StallBudget Stall;

std::uint64_t MonotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

bool ReadMemoryStall(std::uint64_t* totalUs, std::uint32_t* avg10) {
    RecordBuffer record;
    std::string_view text;
    return ReadProcRecord(AT_FDCWD, "/proc/pressure/memory", record, &text) == 0 && ParseSomeTotal(text, totalUs) &&
           ParseSomeAvg10(text, avg10);
}

// The open process's resident pages, 0 where statm cannot be read.
std::uint64_t ResidentPages() {
    RecordBuffer record;
    std::string_view text;
    std::uint64_t size = 0, resident = 0;
    int statm = Provider.process.statm;
    return statm >= 0 && ReadRecord(statm, record, &text) == 0 && ParseStatmPages(text, &size, &resident) ? resident : 0;
}

// Between the pieces of a page-out: a settle where more of the process is
// to go, so that its own use shows, then the pressure and what the process
// took back decide. A pressure that cannot be read stops the page-outs: the
// budget is no longer kept.
bool GoOnUnderBudget(void*, bool piecesLeft) {
    std::uint64_t regainedKb = 0;
    if (piecesLeft) {
        std::uint64_t residentAfterPiece = ResidentPages();
        timespec settle{0, static_cast<long>(SettleMs) * 1000000L};
        nanosleep(&settle, nullptr);
        std::uint64_t residentNow = ResidentPages();
        regainedKb = residentNow > residentAfterPiece ? (residentNow - residentAfterPiece) * (PageSize() >> 10) : 0;
    }
    std::uint64_t total = 0, now = MonotonicUs();
    std::uint32_t avg10 = 0;
    if (!ReadMemoryStall(&total, &avg10)) {
        Stall.state.spent = true;
        Stall.state.lastStop = os::StallStop::BudgetSpent;
        return false;
    }
    Stall.state.addedUs = StallAddedUs(total, Stall.totalAtStartUs, now - Stall.startedUs, Stall.backgroundHundredths);
    StallFinding finding{Stall.budgetUs, Stall.state.addedUs,
                         StallAddedUs(total, Stall.pieceTotalUs, now - Stall.pieceStartedUs, Stall.backgroundHundredths),
                         regainedKb, piecesLeft};
    Stall.pieceTotalUs = total;
    Stall.pieceStartedUs = now;
    switch (StallStepOf(finding)) {
    case StallStep::GoOn: return true;
    case StallStep::KeepTheRest: Stall.state.lastStop = os::StallStop::PressureRose; return false;
    case StallStep::StopPagingOut:
        Stall.state.spent = true;
        Stall.state.lastStop = piecesLeft ? os::StallStop::BudgetSpent : os::StallStop::None;
        return false;
    }
    return false;
}

// A page-out under the budget begins where its pressure stands now.
bool BeginPageOutUnderBudget() {
    Stall.state.lastStop = os::StallStop::None;
    if (!Stall.on)
        return true;
    std::uint32_t avg10 = 0;
    if (Stall.state.spent || !ReadMemoryStall(&Stall.pieceTotalUs, &avg10))
        return false;
    Stall.pieceStartedUs = MonotonicUs();
    return true;
}

bool PageOutAsOwner(const ProcessFiles& process, const std::vector<iovec>& ranges) {
    // Asked again at the last moment: an exec since the open would leave
    // the advice to a program the choice may have left out.
    if (!RunsListedProgram(Provider.snapshot, *process.listed) || !BeginPageOutUnderBudget())
        return false;
    std::optional<bool> inOwnNamespace;
    if (RightsOverFilesAreOurs(process, &inOwnNamespace))
        return PageOutRanges(process.pidfd, ranges);
    OwnerRights owner;
    if (!ReadOwnerRights(process, &owner, inOwnNamespace) || !TakeOnOwnerRights(owner))
        return false;
    bool advised = PageOutRanges(process.pidfd, ranges);
    return GiveBackOwnerRights() && advised;
}

// stat is read for the fault counts, through its path, checked against the
// pidfd once it is open like every later file, and kept for the next read.
bool ReadProcessStat(ProcessFiles& process, ProcStat* fields) {
    if (process.stat < 0)
        process.stat = OpenLaterProcFile(process, "stat", O_RDONLY);
    RecordBuffer record;
    std::string_view text;
    return process.stat >= 0 && ReadRecord(process.stat, record, &text) == 0 && ParseStat(text, fields);
}

// An open is refused outright for an id that is not the entry just
// delivered, and for an entry whose process cannot be told from a later
// one (in a /proc of another namespace, or whose stat could not be read).
// An open refused for any other reason than an end, as Windows says it.
constexpr DWORD AccessDeniedNumber = 5;  // ERROR_ACCESS_DENIED

bool MayBeOpened(const SnapshotEntry* listed) { return listed != nullptr && CanBeTold(listed->identity); }

// The cgroup file is read between a pidfd that is the listed process's and
// the check that it has not exited since: the text is that process's.
bool ReadListedUnitPath(const SnapshotEntry& listed, std::string_view* text) {
    bool borrowed = false;
    int pidfd = OpenIdentityPidfd(listed.identity, &borrowed);
    if (pidfd < 0)
        return false;
    char path[32];
    std::snprintf(path, sizeof path, "%u/cgroup", listed.identity.pid);
    bool read = ReadProcFile(Provider.snapshot.proc, path, text) == 0 && StillHoldsPid(pidfd);
    if (!borrowed)
        close(pidfd);
    return read;
}

}  // namespace

namespace os {

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
    if ((flags & TH32CS_SNAPPROCESS) == 0) {
        SetLastErrorOfErrno(EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE snapshot = OpenObjectHandle(ObjectKind::Snapshot, ReleaseTheSnapshot);
    if (snapshot == INVALID_HANDLE_VALUE) {
        SetLastErrorOfErrno(EMFILE);
        return INVALID_HANDLE_VALUE;
    }
    if (int failure = TakeSnapshotAndPolicy(); failure != 0) {
        CloseHandle(snapshot);
        SetLastErrorOfErrno(failure);
        return INVALID_HANDLE_VALUE;
    }
    return snapshot;
}

BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry) { return DeliverEntry(snapshot, entry, true); }

BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry) { return DeliverEntry(snapshot, entry, false); }

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
    const SnapshotEntry* listed = ListedEntryOf(processId);
    if (!MayBeOpened(listed))
        return nullptr;
    HANDLE process = OpenObjectHandle(ObjectKind::Process, ReleaseProcess);
    if (process == INVALID_HANDLE_VALUE)
        return nullptr;
    if (!OpenListedProcessFiles(*listed, &Provider.process)) {
        // Ended: no pidfd of it is to be had, or the one there says so.
        const ProcessFiles& opened = Provider.process;
        bool ended = opened.pidfd < 0 ? errno == ESRCH : !StillHoldsPid(opened.pidfd);
        CloseHandle(process);
        SetLastErrorNumber(ended ? os::ProcessEndedError : AccessDeniedNumber);
        return nullptr;
    }
    return process;
}

BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || counters == nullptr ||
        cb < sizeof(PROCESS_MEMORY_COUNTERS))
        return FALSE;
    std::uint64_t size = 0, pages = 0;
    // A process that ended meanwhile has no memory left: that is no
    // measurement.
    if (!ReadOpenedStatm(&size, &pages) || size == 0)
        return FALSE;
    counters->WorkingSetSize = static_cast<SIZE_T>(pages * PageSize());
    return TRUE;
}

// A process that has ended reads as no ranges, or its page-out is refused.
BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T minimum, SIZE_T maximum) {
    // Emptying the working set is the one request this provider knows.
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || minimum != static_cast<SIZE_T>(-1) ||
        maximum != static_cast<SIZE_T>(-1))
        return FALSE;
    return RefusedWhereMemoryRunsOut(FALSE, [&] {
        RangeReading& reading = Provider.reading;
        if (!ReadMappedRanges(&reading, &Provider.process.maps))
            return FALSE;
        // Nothing refused and nothing to take: that is a trim too.
        if (reading.pageOut.empty() && !reading.whereLazilyFreed.empty())
            return TRUE;
        return PageOutAsOwner(Provider.process, reading.pageOut) ? TRUE : FALSE;
    });
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
    if (status == nullptr || status->dwLength < sizeof *status) {
        SetLastErrorOfErrno(EINVAL);
        return FALSE;
    }
    RecordBuffer record;
    std::string_view meminfo;
    std::uint64_t totalKb = 0, availableKb = 0;
    int failure = ReadProcRecord(AT_FDCWD, "/proc/meminfo", record, &meminfo);
    // A kernel without MemAvailable (before 3.14) cannot tell.
    if (failure == 0 &&
        !(ParseKilobyteField(meminfo, "MemTotal:", &totalKb) && ParseKilobyteField(meminfo, "MemAvailable:", &availableKb)))
        failure = EINVAL;
    if (failure != 0) {
        SetLastErrorOfErrno(failure);
        return FALSE;
    }
    status->ullTotalPhys = totalKb << 10;
    status->ullAvailPhys = availableKb << 10;
    return TRUE;
}

// The identity rests on pidfds, which need no self-check.
std::string_view SnapshotNotice() { return {}; }

bool SystemHasUnits() { return true; }

const unsigned char* NameCaseTable() { return nullptr; }

bool CommandLineIsExact() { return true; }

BOOL GetProcessUnitPath(DWORD processId, CHAR* path, DWORD capacity, DWORD* length) {
    const SnapshotEntry* listed = ListedEntryOf(processId);
    if (listed == nullptr || path == nullptr || length == nullptr || !CanBeTold(listed->identity))
        return FALSE;
    std::string_view cgroup, unit;
    if (!ReadListedUnitPath(*listed, &cgroup) || !ParseUnitPath(cgroup, &unit) || unit.size() > capacity)
        return FALSE;
    std::memcpy(path, unit.data(), unit.size());
    *length = static_cast<DWORD>(unit.size());
    return TRUE;
}

BOOL GetProcessOwnName(DWORD processId, CHAR* name, DWORD capacity, DWORD* length) {
    const SnapshotEntry* listed = ListedEntryOf(processId);
    if (listed == nullptr || name == nullptr || length == nullptr || listed->ownNameLength == 0 || capacity < 2)
        return FALSE;
    const Snapshot& taken = Provider.snapshot;
    CopySafeName({taken.names.data() + listed->nameOffset + listed->nameLength, listed->ownNameLength}, name,
                 capacity, taken.charset);
    *length = static_cast<DWORD>(std::strlen(name));
    return TRUE;
}

bool NamePatternsHaveSets() { return true; }

// Names are bytes: text is kept as written.
BOOL Utf8ToNameCodePage(CHAR* text, DWORD* length) {
    (void)text;
    (void)length;
    return TRUE;
}

DWORD NameAsUtf8(const CHAR* name, DWORD length, CHAR* buffer, DWORD capacity) {
    DWORD copied = length < capacity ? length : capacity;
    std::memcpy(buffer, name, copied);
    return copied;
}

void Sleep(DWORD milliseconds) {
    timespec left = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The CPU clock of the whole thread group, read by pid (the kernel takes
// no pidfd for it), counts as the listed process's only if that process has
// not exited since, and so still held the pid when it was read.
BOOL GetProcessActivity(HANDLE process, std::uint64_t* activity) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || activity == nullptr)
        return FALSE;
    // The kernel's clock id of a process's CPU time (CPUCLOCK_SCHED).
    clockid_t clock = static_cast<clockid_t>((~Provider.process.pid << 3) | 2u);
    timespec time;
    if (clock_gettime(clock, &time) != 0 || !StillHoldsPid(Provider.process.pidfd))
        return FALSE;
    *activity = static_cast<std::uint64_t>(time.tv_sec) * 1000000000u + static_cast<std::uint64_t>(time.tv_nsec);
    return TRUE;
}

bool SystemKeepsPageUse() { return true; }

// "1" clears the referenced bits of every page the process maps, anonymous
// and file pages alike; "3" those of file mappings only. The kernel holds
// the process's memory map while it walks the page tables, about 55 ns a
// page: where private anonymous ranges are left out of every page-out (no
// swap, and too little lazily freed memory to ask after), their bits need
// no clearing, and a large heap is not stalled for them.
BOOL FindPagesThatCouldLeave(HANDLE process, BOOL* any) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || any == nullptr)
        return FALSE;
    return RefusedWhereMemoryRunsOut(FALSE, [&] {
        // As the trim does: a process of little anonymous memory is not
        // asked for its smaps_rollup.
        std::uint64_t size = 0, pages = 0;
        ReadOpenedStatm(&size, &pages);
        const std::optional<std::uint64_t>& anonymous = Provider.process.maps.anonymousBytes;
        bool withoutSwap = Provider.reading.policy.anonymousRanges != AnonymousRanges::PageOut;
        if (Provider.swapEstimate && withoutSwap && anonymous && *anonymous >= ProcessAnonymousWorthAsking) {
            *any = TRUE;
            return TRUE;
        }
        bool could = true;
        bool read = ::FindPagesThatCouldLeave(&Provider.reading, &Provider.process.maps, &could);
        *any = could ? TRUE : FALSE;
        return read ? TRUE : FALSE;
    });
}

BOOL ResetPageUse(HANDLE process) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process))
        return FALSE;
    int clearRefs = OpenLaterProcFile(Provider.process, "clear_refs", O_WRONLY);
    if (clearRefs < 0)
        return FALSE;
    bool fileOnly = Provider.reading.policy.anonymousRanges == AnonymousRanges::LeaveOut && !Provider.swapEstimate;
    const char* which = fileOnly ? "3" : "1";
    bool written = write(clearRefs, which, 1) == 1;
    close(clearRefs);
    return written ? TRUE : FALSE;
}

BOOL FindUnusedRanges(HANDLE process, DWORD* count) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || count == nullptr)
        return FALSE;
    ProcessFiles& opened = Provider.process;
    RangeReading& reading = Provider.reading;
    opened.unusedFound = false;
    opened.inUseKb = 0;
    opened.swapWouldTakeKb = 0;
    reading.figures.clear();
    return RefusedWhereMemoryRunsOut(FALSE, [&] {
        if (!ReadMappedRanges(&reading, &opened.maps))
            return FALSE;
        bool estimate = Provider.swapEstimate && reading.policy.anonymousRanges != AnonymousRanges::PageOut;
        if ((!reading.pageOut.empty() || estimate) && !ReadUnusedRanges(&reading, opened.maps))
            return FALSE;
        if (estimate)
            opened.swapWouldTakeKb = SwapWouldTakeKb(reading.figures, reading.policy.anonymousRanges);
        auto noFileRight = [](const RangeFigures&) { return false; };
        opened.inUseKb = reading.pageOut.empty() ? 0
                             : SumRangeFigures(reading.pageOut, reading.figures, reading.policy.anonymousRanges,
                                               noFileRight).inUseKb;
        KeepUnusedRanges(&reading.pageOut, reading.unused);
        opened.unusedFound = true;
        *count = static_cast<DWORD>(reading.pageOut.size());
        return TRUE;
    });
}

bool SystemCanGoWithoutSwap() { return true; }

BOOL EstimateWhatSwapWouldTake() {
    Provider.swapEstimate = true;
    return TRUE;
}

BOOL GetSwapWouldTakeBytes(HANDLE process, std::uint64_t* bytes) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || bytes == nullptr || !Provider.process.unusedFound)
        return FALSE;
    *bytes = Provider.process.swapWouldTakeKb << 10;
    return TRUE;
}

BOOL EmptyUnusedWorkingSet(HANDLE process) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || !Provider.process.unusedFound)
        return FALSE;
    return RefusedWhereMemoryRunsOut(
        FALSE, [&] { return PageOutAsOwner(Provider.process, Provider.reading.pageOut) ? TRUE : FALSE; });
}

// The start time is the listing's: the open checked that the process is
// still the one listed.
BOOL GetProcessStartTime(HANDLE process, std::uint64_t* start) {
    const SnapshotEntry* listed = Provider.process.listed;
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || start == nullptr || listed == nullptr ||
        listed->startTime == 0)
        return FALSE;
    *start = listed->startTime;
    return TRUE;
}

BOOL GetProcessPageFaults(HANDLE process, std::uint64_t* faults) {
    ProcStat stat{};
    ProcessFiles& opened = Provider.process;
    opened.majorFaultsOfLastRead = std::nullopt;
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || faults == nullptr || !ReadProcessStat(opened, &stat))
        return FALSE;
    *faults = stat.minorFaults + stat.majorFaults;
    opened.majorFaultsOfLastRead = stat.majorFaults;
    return TRUE;
}

// A second read of stat makes the whole record again (about 6 us of CPU a
// process here), so the major faults come from the reading of all of them
// just before, where there was one.
BOOL GetProcessMajorFaults(HANDLE process, std::uint64_t* faults) {
    ProcStat stat{};
    ProcessFiles& opened = Provider.process;
    std::optional<std::uint64_t> held = opened.majorFaultsOfLastRead;
    opened.majorFaultsOfLastRead = std::nullopt;
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || faults == nullptr)
        return FALSE;
    if (held) {
        *faults = *held;
        return TRUE;
    }
    if (!ReadProcessStat(opened, &stat))
        return FALSE;
    *faults = stat.majorFaults;
    return TRUE;
}

std::uint64_t PageBytes() { return PageSize(); }

// The page-out leaves every page that another process maps too.
bool TrimLeavesSharedPages() { return true; }

DWORD MeasurementAccess() { return 0; }

bool SystemHasMemoryStall() {
    std::uint64_t total = 0;
    std::uint32_t avg10 = 0;
    return ReadMemoryStall(&total, &avg10);
}

BOOL SetStallBudget(std::uint32_t budgetMs) {
    Stall = StallBudget{};
    if (!ReadMemoryStall(&Stall.totalAtStartUs, &Stall.backgroundHundredths)) {
        SetLastErrorNumber(50);  // ERROR_NOT_SUPPORTED
        return FALSE;
    }
    Stall.on = true;
    Stall.budgetUs = std::uint64_t{budgetMs} * 1000u;
    Stall.startedUs = MonotonicUs();
    Stall.pacing = {StallPieceBytes, GoOnUnderBudget, nullptr};
    SetPageOutPacing(&Stall.pacing);
    return TRUE;
}

BOOL GetStallState(StallState* state) {
    if (state == nullptr || !Stall.on)
        return FALSE;
    *state = Stall.state;
    return TRUE;
}

// Linux has no memory priority per process: the closest, a cgroup's
// memory.low, belongs to a unit and not to one process.
bool SystemHasMemoryPriority() { return false; }

BOOL SetProcessInformation(HANDLE, PROCESS_INFORMATION_CLASS, void*, DWORD) {
    SetLastErrorNumber(50);  // ERROR_NOT_SUPPORTED
    return FALSE;
}

BOOL GetInUseBytes(HANDLE process, std::uint64_t* bytes) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || bytes == nullptr || !Provider.process.unusedFound)
        return FALSE;
    *bytes = Provider.process.inUseKb << 10;
    return TRUE;
}

// smaps is read again for a whole trim's estimate; after FindUnusedRanges
// its figures are those of the ranges it kept. Each file range's file is
// looked at through map_files, as the kernel would judge the owner's right
// to page it out.
BOOL EstimateTrimBytes(HANDLE process, BOOL unusedOnly, std::uint64_t* bytes) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || bytes == nullptr ||
        (unusedOnly && !Provider.process.unusedFound))
        return FALSE;
    ProcessFiles& opened = Provider.process;
    RangeReading& reading = Provider.reading;
    return RefusedWhereMemoryRunsOut(FALSE, [&] {
        if (!unusedOnly && (!ReadMappedRanges(&reading, &opened.maps) ||
                            (!reading.pageOut.empty() && !ReadUnusedRanges(&reading, opened.maps))))
            return FALSE;
        OwnerRights owner;
        bool ownerRead = false, ownerKnown = false;
        auto fileRight = [&](const RangeFigures& range) {
            if (!ownerRead) {
                ownerRead = true;
                ownerKnown = ReadOwnerRights(opened, &owner);
            }
            char path[80];
            std::snprintf(path, sizeof path, "%u/map_files/%lx-%lx", opened.pid,
                          static_cast<unsigned long>(range.start), static_cast<unsigned long>(range.end));
            struct stat file;
            return ownerKnown && fstatat(Provider.snapshot.proc, path, &file, 0) == 0 && OwnerMayPageOutFile(owner, file.st_uid, file.st_gid, file.st_mode);
        };
        std::uint64_t kb =
            reading.pageOut.empty()
                ? 0
                : SumRangeFigures(reading.pageOut, reading.figures, reading.policy.anonymousRanges, fileRight).estimateKb;
        if (!StillHoldsPid(opened.pidfd))
            return FALSE;
        *bytes = kb << 10;
        return TRUE;
    });
}

BOOL GetMemoryFigures(MemoryFigures* figures) {
    if (figures == nullptr)
        return FALSE;
    RecordBuffer record;
    std::string_view meminfo;
    *figures = MemoryFigures{};
    std::uint64_t availableKb = 0, freeKb = 0, swapTotalKb = 0, swapFreeKb = 0;
    int failure = ReadProcRecord(AT_FDCWD, "/proc/meminfo", record, &meminfo);
    if (failure != 0 || !ParseKilobyteField(meminfo, "MemAvailable:", &availableKb)) {
        SetLastErrorOfErrno(failure != 0 ? failure : EINVAL);
        return FALSE;
    }
    figures->availableBytes = availableKb << 10;
    figures->freeKept = figures->pressureKept = true;
    figures->freeKnown = ParseKilobyteField(meminfo, "MemFree:", &freeKb);
    figures->freeBytes = freeKb << 10;
    figures->swapKnown = ParseKilobyteField(meminfo, "SwapTotal:", &swapTotalKb) &&
                         ParseKilobyteField(meminfo, "SwapFree:", &swapFreeKb);
    figures->swapUsedBytes = swapTotalKb > swapFreeKb ? (swapTotalKb - swapFreeKb) << 10 : 0;
    std::uint64_t committedKb = 0, limitKb = 0;
    figures->commitKnown = ParseKilobyteField(meminfo, "Committed_AS:", &committedKb) &&
                           ParseKilobyteField(meminfo, "CommitLimit:", &limitKb);
    figures->committedBytes = committedKb << 10;
    figures->commitLimitBytes = limitKb << 10;
    RecordBuffer pressure;
    std::string_view text;
    figures->memoryPressureKnown = ReadProcRecord(AT_FDCWD, "/proc/pressure/memory", pressure, &text) == 0 &&
                                   ParseSomeAvg10(text, &figures->memoryPressure);
    figures->ioPressureKnown = ReadProcRecord(AT_FDCWD, "/proc/pressure/io", pressure, &text) == 0 &&
                               ParseSomeAvg10(text, &figures->ioPressure);
    return TRUE;
}

}  // namespace os
