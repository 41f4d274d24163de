// The process operations on Linux: handles bound to the one process the
// snapshot listed by its identity and its /proc files, the resident set as
// the working set, and MADV_PAGEOUT through process_madvise as the trim,
// given the ranges that the page-out policy picks.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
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

#include "platform/linux/maps_query.h"
#include "platform/linux/owner_rights.h"
#include "platform/linux/page_out.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/proc_snapshot.h"
#include "platform/linux/proc_text.h"
#include "platform/linux/win32_base_linux.h"
#include "platform/process_api.h"

namespace {

// What the page-out policy needs of the whole system, read once with each
// snapshot: what is done with private anonymous ranges and, where that is
// not PageOut, the devices known to hold shared memory or not, from this
// program's mounts, the kernel's own shared memory and the mounts of each
// process that maps a device not known yet.
struct SystemPolicy {
    AnonymousRanges anonymousRanges = AnonymousRanges::PageOut;
    std::vector<KnownDevice> devices;
};

// A process handle keeps what its steps read, opened once at the open and
// read again from the start: statm for both measurements, maps for the trim.
// smaps_rollup, needed for few processes, is opened when it is needed, and
// the identity is checked again after it.
struct ProcessFiles {
    unsigned pid = 0;
    int pidfd = -1;
    int maps = -1;
    int statm = -1;
    int smapsRollup = -1;
    // The pidfd is the snapshot's, kept for the entry: it is not closed here.
    bool pidfdBorrowed = false;
    // The anonymous bytes of the last statm read, for the trim after it.
    std::optional<std::uint64_t> anonymousBytes;
    // Ranges holds the process's unused ranges, as FindUnusedRanges left
    // them, and RangeFigureList the figures of every range smaps gave.
    bool unusedFound = false;
    std::uint64_t inUseKb = 0;
    // Its mountinfo has been read for a device that maps named.
    bool mountsRead = false;
    // The snapshot's entry, whose program it must still run.
    const SnapshotEntry* listed = nullptr;
};

// The program holds one snapshot and one process at a time: one of each.
Snapshot TheSnapshot;
SystemPolicy Policy;
ProcessFiles TheProcess;

void ReleaseTheSnapshot() {
    ReleaseSnapshot(&TheSnapshot);
    Policy = SystemPolicy{};
}

void ReleaseProcess() {
    for (int fd : {TheProcess.pidfdBorrowed ? -1 : TheProcess.pidfd, TheProcess.maps, TheProcess.statm,
                   TheProcess.smapsRollup}) {
        if (fd >= 0)
            close(fd);
    }
    TheProcess = ProcessFiles{};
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

// The ranges of the process being trimmed, kept from one process to the
// next so that a trim allocates nothing once they are as many as it needs.
std::vector<iovec> Ranges;
std::vector<iovec> LeftOutRanges;

// meminfo is a record of a few dozen lines; vmstat has many more.
AnonymousRanges AnonymousRangesOfThisSystem() {
    RecordBuffer record;
    std::string_view meminfo, vmstat;
    if (ReadProcRecord(AT_FDCWD, "/proc/meminfo", record, &meminfo) != 0)
        meminfo = {};
    if (ReadProcFile(AT_FDCWD, "/proc/vmstat", &vmstat) != 0)
        vmstat = {};
    return AnonymousRangesOfSystem(meminfo, vmstat, PageSize());
}

// The most one process's maps may hold: as many ranges as a process has
// mappings under the kernel's default limit (vm.max_map_count, 65530), and
// 16 MiB of text, some 250 bytes a mapping. A process past either gets the
// trim failure line, so that no process can make a run spend without bound.
constexpr std::size_t MostRangesPerProcess = 65536;
constexpr std::size_t MostMapsBytes = 16u << 20;
// smaps holds about a kilobyte more a mapping.
constexpr std::size_t MostSmapsBytes = MostMapsBytes + MostRangesPerProcess * 1536;

// Adds the devices of a mountinfo text to the known ones; a device that the
// text lists twice keeps its first type.
constexpr std::size_t MostKnownDevices = 4096;

void AddMountDevices(int mountinfo, std::vector<KnownDevice>* known) {
    ReadLinesFromStart(mountinfo, MostMapsBytes, [&](std::string_view line) {
        std::uint32_t major = 0, minor = 0;
        std::string_view type;
        if (ParseMountDevice(line, &major, &minor, &type) &&
            DeviceMemoryOf(*known, major, minor) == DeviceMemory::Unknown)
            known->push_back({major, minor, IsSharedMemoryFileSystem(type)});
        return known->size() < MostKnownDevices;
    });
}

// The kernel's own shared memory (shared anonymous memory, System V
// segments, memfd) lies on a mount of its own that no mountinfo lists: a
// memfd's device is that one.
void AddSharedMemoryDevices(std::vector<KnownDevice>* known) {
    int memfd = static_cast<int>(syscall(SYS_memfd_create, "pelmotrine", 1u));  // MFD_CLOEXEC
    struct stat status;
    if (memfd >= 0 && fstat(memfd, &status) == 0)
        known->push_back({major(status.st_dev), minor(status.st_dev), true});
    if (memfd >= 0)
        close(memfd);
    int mountinfo = OpenProcFile(AT_FDCWD, "/proc/self/mountinfo");
    if (mountinfo < 0)
        return;
    AddMountDevices(mountinfo, known);
    close(mountinfo);
}

// The snapshot, then what the policy needs of the system at its moment.
int TakeSnapshotAndPolicy() {
    if (int failure = TakeSnapshot(&TheSnapshot); failure != 0)
        return failure;
    return RefusedWhereMemoryRunsOut(ENOMEM, [] {
        Policy.anonymousRanges = AnonymousRangesOfThisSystem();
        if (Policy.anonymousRanges != AnonymousRanges::PageOut)
            AddSharedMemoryDevices(&Policy.devices);
        return 0;
    });
}

BOOL DeliverEntry(HANDLE snapshot, PROCESSENTRY32* entry, bool first) {
    if (!IsOpenObjectHandle(snapshot, ObjectKind::Snapshot) || entry == nullptr ||
        entry->dwSize < sizeof(PROCESSENTRY32))
        return FALSE;
    Snapshot& taken = TheSnapshot;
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
    if (TheSnapshot.delivered == NoEntry || TheSnapshot.entries[TheSnapshot.delivered].identity.pid != pid)
        return nullptr;
    return &TheSnapshot.entries[TheSnapshot.delivered];
}

// Opens a /proc file of a handle's process after its open; -1 where it
// cannot be opened or the process is no longer the listed one.
int OpenLaterProcFile(const ProcessFiles& process, const char* name, int flags) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/%s", process.pid, name);
    int fd = openat(AT_FDCWD, path, flags | O_CLOEXEC);
    if (fd >= 0 && !StillHoldsPid(process.pidfd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the kernel answers PROCMAP_QUERY; the first process that asks
// finds out, and where it does not, maps is read as text from then on.
bool MapsQueryWorks = true;
// As many mappings as the text bound lets a process show.
constexpr std::size_t MostMappingsQueried = 4 * MostRangesPerProcess;

// Sorts a process's mappings by query, with no path text: a name is asked
// only of a mapping with no file, and only where `withNames` (where private
// anonymous ranges may go to the page-out, which the kernel's own special
// mappings must not). Where they may not, the kernel is asked for mappings
// with a file alone, and skips the others itself. Gives 0, or the errno of
// a failure, ENOTTY where the kernel has no such query.
int QueryMaps(int maps, bool swapAvailable, bool withNames, std::vector<iovec>* ranges,
              std::vector<iovec>* lazilyFreed, bool* unknownDevice) {
    char name[256];
    std::uintptr_t from = 0;
    for (std::size_t queried = 0; queried < MostMappingsQueried; ++queried) {
        MapsLine mapping;
        int failure = QueryMapping(maps, from, !withNames, &mapping, nullptr, 0);
        if (failure == 0 && withNames && HasNoFile(mapping))
            failure = QueryMapping(maps, mapping.start, false, &mapping, name, sizeof name);
        if (failure != 0)
            return failure == ENOENT ? 0 : failure;
        if (mapping.end <= from)
            return EIO;  // no mapping ends above the last: no progress
        SortMapping(mapping, swapAvailable, Policy.devices, ranges, lazilyFreed, unknownDevice);
        if (ranges->size() + lazilyFreed->size() > MostRangesPerProcess)
            return E2BIG;
        from = mapping.end;
    }
    return E2BIG;
}

// Reads maps into the two lists, by query where the kernel has it, else as
// text; false where it cannot be read, or holds more than one process may.
bool SortMaps(int maps, bool swapAvailable, bool withNames, std::vector<iovec>* ranges,
              std::vector<iovec>* lazilyFreed, bool* unknownDevice) {
    ranges->clear();
    lazilyFreed->clear();
    *unknownDevice = false;
    if (MapsQueryWorks) {
        int failure = QueryMaps(maps, swapAvailable, withNames, ranges, lazilyFreed, unknownDevice);
        if (failure != ENOTTY)
            return failure == 0;
        MapsQueryWorks = false;
        ranges->clear();
        lazilyFreed->clear();
    }
    return ReadLinesFromStart(maps, MostMapsBytes, [&](std::string_view line) {
        SortMappedRange(line, swapAvailable, Policy.devices, ranges, lazilyFreed, unknownDevice);
        return ranges->size() + lazilyFreed->size() <= MostRangesPerProcess;
    }) == 0;
}

// Without swap, what a range holds decides whether it is given to the
// page-out: shared memory never is. A device that neither this program's
// mounts nor the kernel's shared memory name is one of the process's own
// mount namespace (a container's /dev/shm): its mountinfo is read once and
// maps again. A device that not even that names (or that a full list of
// known devices cannot take) counts as shared memory, and stays.
bool ReadSortedMaps(ProcessFiles* process, std::vector<iovec>* ranges, std::vector<iovec>* lazilyFreed) {
    bool swapAvailable = Policy.anonymousRanges == AnonymousRanges::PageOut;
    bool withNames = Policy.anonymousRanges != AnonymousRanges::LeaveOut;
    bool unknownDevice = false;
    if (!SortMaps(process->maps, swapAvailable, withNames, ranges, lazilyFreed, &unknownDevice))
        return false;
    if (!unknownDevice || swapAvailable || process->mountsRead)
        return true;
    process->mountsRead = true;
    int mountinfo = OpenLaterProcFile(*process, "mountinfo", O_RDONLY);
    if (mountinfo < 0)
        return true;
    AddMountDevices(mountinfo, &Policy.devices);
    close(mountinfo);
    return SortMaps(process->maps, swapAvailable, withNames, ranges, lazilyFreed, &unknownDevice);
}

// The private anonymous ranges that maps sorted out go to the page-out where
// the policy says so, which may ask for smaps_rollup (the measurement just
// before the trim read statm already).
bool ReadMappedRanges(ProcessFiles* process, std::vector<iovec>* ranges, std::vector<iovec>* anonymous) {
    if (!ReadSortedMaps(process, ranges, anonymous))
        return false;
    bool anyAnonymous = !anonymous->empty();
    AnonymousVerdict verdict =
        AnonymousVerdictOf(Policy.anonymousRanges, anyAnonymous, process->anonymousBytes, std::nullopt);
    if (verdict == AnonymousVerdict::AskRollup) {
        if (process->smapsRollup < 0)
            process->smapsRollup = OpenLaterProcFile(*process, "smaps_rollup", O_RDONLY);
        RecordBuffer record;
        std::string_view rollup;
        if (process->smapsRollup < 0 || ReadRecord(process->smapsRollup, record, &rollup) != 0)
            rollup = {};
        verdict = AnonymousVerdictOf(Policy.anonymousRanges, anyAnonymous, process->anonymousBytes, rollup);
    }
    FollowAnonymousVerdict(verdict, ranges, anonymous);
    return true;
}

// The ranges of smaps of which no page was touched since the referenced
// bits were cleared, into `unused`, and what smaps says of each range, into
// `figures`.
std::vector<iovec> UnusedRanges;
std::vector<RangeFigures> RangeFigureList;

bool ReadUnusedRanges(const ProcessFiles& process, std::vector<iovec>* unused, std::vector<RangeFigures>* figures) {
    unused->clear();
    figures->clear();
    int smaps = OpenLaterProcFile(process, "smaps", O_RDONLY);
    if (smaps < 0)
        return false;
    UnusedRangeScan scan;
    int failure = ReadLinesFromStart(smaps, MostSmapsBytes, [&](std::string_view line) {
        ScanSmapsLine(line, &scan, unused, figures);
        return figures->size() <= MostRangesPerProcess;
    });
    FinishSmapsScan(&scan, unused, figures);
    close(smaps);
    return failure == 0;
}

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
    std::snprintf(path, sizeof path, "/proc/%u/maps", identity.pid);
    if (process->pidfd >= 0)
        process->maps = OpenProcFile(AT_FDCWD, path);
    std::snprintf(path, sizeof path, "/proc/%u/statm", identity.pid);
    if (process->maps >= 0)
        process->statm = OpenProcFile(AT_FDCWD, path);
    process->listed = &listed;
    return process->statm >= 0 && RunsListedProgram(TheSnapshot, listed) && StillHoldsPid(process->pidfd);
}

// The kernel's own bound on a process's groups (NGROUPS_MAX).
constexpr std::size_t MostGroups = 65536;
OwnerRights Owner;

// Whether the process lives in this program's own user namespace. Its
// status gives its capabilities in its own one: root of a namespace that a
// user made holds them all there, and none over the files of this one.
bool InOwnUserNamespace(const ProcessFiles& process) {
    struct stat own, its;
    int theirs = OpenLaterProcFile(process, "ns/user", O_RDONLY);
    if (theirs < 0)
        return false;
    bool same = stat("/proc/self/ns/user", &own) == 0 && fstat(theirs, &its) == 0 && own.st_dev == its.st_dev &&
                own.st_ino == its.st_ino;
    close(theirs);
    return same;
}

// Pages out `ranges` under the rights of the process's owner, read from its
// status after the open and checked against its identity like every later
// file: the kernel then leaves the pages of files that the owner neither
// owns nor may write, as it would for the process itself. Its capabilities
// count only where they are held in this program's user namespace.
bool ReadOwnerRights(const ProcessFiles& process, OwnerRights* owner) {
    int status = OpenLaterProcFile(process, "status", O_RDONLY);
    if (status < 0)
        return false;
    std::string_view text;
    bool read = ReadWholeFile(status, &text) == 0 && ParseOwnerRights(text, MostGroups, owner);
    close(status);
    if (read && owner->capEffective != 0 && !InOwnUserNamespace(process))
        owner->capEffective = 0;
    return read;
}

bool PageOutAsOwner(const ProcessFiles& process, const std::vector<iovec>& ranges) {
    // Asked again at the last moment: an exec since the open would leave
    // the advice to a program the choice may have left out.
    if (!RunsListedProgram(TheSnapshot, *process.listed))
        return false;
    if (!ReadOwnerRights(process, &Owner) || !TakeOnOwnerRights(Owner))
        return false;
    bool advised = PageOutRanges(process.pidfd, ranges);
    return GiveBackOwnerRights() && advised;
}

// stat is read for the fault counts, through its path, checked against the
// pidfd once it is open like every later file.
bool ReadProcessStat(const ProcessFiles& process, ProcStat* fields) {
    int stat = OpenLaterProcFile(process, "stat", O_RDONLY);
    if (stat < 0)
        return false;
    RecordBuffer record;
    std::string_view text;
    bool read = ReadRecord(stat, record, &text) == 0 && ParseStat(text, fields);
    close(stat);
    return read;
}

// An open is refused outright for an id that is not the entry just
// delivered, and for an entry whose process cannot be told from a later
// one (in a /proc of another namespace, or whose stat could not be read).
bool MayBeOpened(const SnapshotEntry* listed) { return listed != nullptr && CanBeTold(listed->identity); }

// The cgroup file is read between a pidfd that is the listed process's and
// the check that it has not exited since: the text is that process's.
bool ReadListedUnitPath(const SnapshotEntry& listed, std::string_view* text) {
    bool borrowed = false;
    int pidfd = OpenIdentityPidfd(listed.identity, &borrowed);
    if (pidfd < 0)
        return false;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/cgroup", listed.identity.pid);
    bool read = ReadProcFile(AT_FDCWD, path, text) == 0 && StillHoldsPid(pidfd);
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
    if (!OpenListedProcessFiles(*listed, &TheProcess)) {
        CloseHandle(process);
        return nullptr;
    }
    return process;
}

BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || counters == nullptr ||
        cb < sizeof(PROCESS_MEMORY_COUNTERS))
        return FALSE;
    RecordBuffer record;
    std::string_view statm;
    std::uint64_t size = 0, pages = 0, anonymousPages = 0;
    bool read = ReadRecord(TheProcess.statm, record, &statm) == 0 && ParseStatmPages(statm, &size, &pages);
    TheProcess.anonymousBytes = std::nullopt;
    if (read && ParseStatmAnonymousPages(statm, &anonymousPages))
        TheProcess.anonymousBytes = anonymousPages * PageSize();
    // A process that ended meanwhile has no memory left: that is no
    // measurement.
    if (!read || size == 0)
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
        if (!ReadMappedRanges(&TheProcess, &Ranges, &LeftOutRanges))
            return FALSE;
        // Nothing refused and nothing to take: that is a trim too.
        if (Ranges.empty() && !LeftOutRanges.empty())
            return TRUE;
        return PageOutAsOwner(TheProcess, Ranges) ? TRUE : FALSE;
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
    clockid_t clock = static_cast<clockid_t>((~TheProcess.pid << 3) | 2u);
    timespec time;
    if (clock_gettime(clock, &time) != 0 || !StillHoldsPid(TheProcess.pidfd))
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
BOOL ResetPageUse(HANDLE process) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process))
        return FALSE;
    int clearRefs = OpenLaterProcFile(TheProcess, "clear_refs", O_WRONLY);
    if (clearRefs < 0)
        return FALSE;
    const char* which = Policy.anonymousRanges == AnonymousRanges::LeaveOut ? "3" : "1";
    bool written = write(clearRefs, which, 1) == 1;
    close(clearRefs);
    return written ? TRUE : FALSE;
}

BOOL FindUnusedRanges(HANDLE process, DWORD* count) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || count == nullptr)
        return FALSE;
    TheProcess.unusedFound = false;
    TheProcess.inUseKb = 0;
    RangeFigureList.clear();
    return RefusedWhereMemoryRunsOut(FALSE, [&] {
        if (!ReadMappedRanges(&TheProcess, &Ranges, &LeftOutRanges))
            return FALSE;
        if (!Ranges.empty() && !ReadUnusedRanges(TheProcess, &UnusedRanges, &RangeFigureList))
            return FALSE;
        TheProcess.inUseKb = Ranges.empty() ? 0 : SumRangeFigures(Ranges, RangeFigureList, Policy.anonymousRanges, [](const RangeFigures&) { return false; }).inUseKb;
        KeepUnusedRanges(&Ranges, UnusedRanges);
        TheProcess.unusedFound = true;
        *count = static_cast<DWORD>(Ranges.size());
        return TRUE;
    });
}

BOOL EmptyUnusedWorkingSet(HANDLE process) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || !TheProcess.unusedFound)
        return FALSE;
    return RefusedWhereMemoryRunsOut(FALSE, [&] { return PageOutAsOwner(TheProcess, Ranges) ? TRUE : FALSE; });
}

// The start time is the listing's: the open checked that the process is
// still the one listed.
BOOL GetProcessStartTime(HANDLE process, std::uint64_t* start) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || start == nullptr || TheProcess.listed == nullptr ||
        TheProcess.listed->startTime == 0)
        return FALSE;
    *start = TheProcess.listed->startTime;
    return TRUE;
}

BOOL GetProcessPageFaults(HANDLE process, std::uint64_t* faults) {
    ProcStat stat{};
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || faults == nullptr || !ReadProcessStat(TheProcess, &stat))
        return FALSE;
    *faults = stat.minorFaults + stat.majorFaults;
    return TRUE;
}

// The page-out leaves every page that another process maps too.
bool TrimLeavesSharedPages() { return true; }

BOOL GetInUseBytes(HANDLE process, std::uint64_t* bytes) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || bytes == nullptr || !TheProcess.unusedFound)
        return FALSE;
    *bytes = TheProcess.inUseKb << 10;
    return TRUE;
}

// smaps is read again for a whole trim's estimate; after FindUnusedRanges
// its figures are those of the ranges it kept. Each file range's file is
// looked at through map_files, as the kernel would judge the owner's right
// to page it out.
BOOL EstimateTrimBytes(HANDLE process, BOOL unusedOnly, std::uint64_t* bytes) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || bytes == nullptr ||
        (unusedOnly && !TheProcess.unusedFound))
        return FALSE;
    return RefusedWhereMemoryRunsOut(FALSE, [&] {
        if (!unusedOnly && (!ReadMappedRanges(&TheProcess, &Ranges, &LeftOutRanges) ||
                            (!Ranges.empty() && !ReadUnusedRanges(TheProcess, &UnusedRanges, &RangeFigureList))))
            return FALSE;
        OwnerRights owner;
        bool ownerRead = false, ownerKnown = false;
        auto fileRight = [&](const RangeFigures& range) {
            if (!ownerRead) {
                ownerRead = true;
                ownerKnown = ReadOwnerRights(TheProcess, &owner);
            }
            char path[80];
            std::snprintf(path, sizeof path, "/proc/%u/map_files/%lx-%lx", TheProcess.pid,
                          static_cast<unsigned long>(range.start), static_cast<unsigned long>(range.end));
            struct stat file;
            return ownerKnown && stat(path, &file) == 0 && OwnerMayPageOutFile(owner, file.st_uid, file.st_gid, file.st_mode);
        };
        std::uint64_t kb = Ranges.empty() ? 0 : SumRangeFigures(Ranges, RangeFigureList, Policy.anonymousRanges, fileRight).estimateKb;
        if (!StillHoldsPid(TheProcess.pidfd))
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
    figures->freeKnown = ParseKilobyteField(meminfo, "MemFree:", &freeKb);
    figures->freeBytes = freeKb << 10;
    figures->swapKnown = ParseKilobyteField(meminfo, "SwapTotal:", &swapTotalKb) &&
                         ParseKilobyteField(meminfo, "SwapFree:", &swapFreeKb);
    figures->swapUsedBytes = swapTotalKb > swapFreeKb ? (swapTotalKb - swapFreeKb) << 10 : 0;
    RecordBuffer pressure;
    std::string_view text;
    figures->memoryPressureKnown = ReadProcRecord(AT_FDCWD, "/proc/pressure/memory", pressure, &text) == 0 &&
                                   ParseSomeAvg10(text, &figures->memoryPressure);
    figures->ioPressureKnown = ReadProcRecord(AT_FDCWD, "/proc/pressure/io", pressure, &text) == 0 &&
                               ParseSomeAvg10(text, &figures->ioPressure);
    return TRUE;
}

}  // namespace os
