#include "platform/linux/range_reading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/linux/maps_query.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/proc_text.h"

namespace {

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

// Reads maps into the two lists, by query where the kernel has it, else as
// text; false where it cannot be read, or holds more than one process may.
bool SortMaps(RangeReading* reading, int maps, bool swapAvailable, bool withNames, bool* unknownDevice) {
    std::vector<iovec>& pageOut = reading->pageOut;
    std::vector<iovec>& whereLazilyFreed = reading->whereLazilyFreed;
    const std::vector<KnownDevice>& known = reading->policy.devices;
    pageOut.clear();
    whereLazilyFreed.clear();
    *unknownDevice = false;
    if (reading->mapsQueryWorks) {
        int failure = QueryMaps(maps, swapAvailable, withNames, known, &pageOut, &whereLazilyFreed, unknownDevice);
        if (failure != ENOTTY)
            return failure == 0;
        reading->mapsQueryWorks = false;
        pageOut.clear();
        whereLazilyFreed.clear();
    }
    return ReadLinesFromStart(maps, MostMapsBytes, [&](std::string_view line) {
        SortMappedRange(line, swapAvailable, known, &pageOut, &whereLazilyFreed, unknownDevice);
        return pageOut.size() + whereLazilyFreed.size() <= MostRangesPerProcess;
    }) == 0;
}

// Without swap, what a range holds decides whether it is given to the
// page-out: shared memory never is. A device that neither this program's
// mounts nor the kernel's shared memory name is one of the process's own
// mount namespace (a container's /dev/shm): its mountinfo is read once and
// maps again. A device that not even that names (or that a full list of
// known devices cannot take) counts as shared memory, and stays.
bool ReadSortedMaps(RangeReading* reading, ProcessMaps* process) {
    AnonymousRanges anonymous = reading->policy.anonymousRanges;
    bool swapAvailable = anonymous == AnonymousRanges::PageOut;
    bool withNames = anonymous != AnonymousRanges::LeaveOut;
    bool unknownDevice = false;
    if (!SortMaps(reading, process->maps, swapAvailable, withNames, &unknownDevice))
        return false;
    if (!unknownDevice || swapAvailable || process->mountsRead)
        return true;
    process->mountsRead = true;
    int mountinfo = process->openLater("mountinfo");
    if (mountinfo < 0)
        return true;
    AddMountDevices(mountinfo, &reading->policy.devices);
    close(mountinfo);
    return SortMaps(reading, process->maps, swapAvailable, withNames, &unknownDevice);
}

}  // namespace

void ReadSystemPolicy(SystemPolicy* policy) {
    *policy = SystemPolicy{};
    policy->anonymousRanges = AnonymousRangesOfThisSystem();
    if (policy->anonymousRanges != AnonymousRanges::PageOut)
        AddSharedMemoryDevices(&policy->devices);
}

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

// A name is asked only of a mapping with no file, and only where
// `withNames` (where private anonymous ranges may go to the page-out, which
// the kernel's own special mappings must not). Where they may not, the
// kernel is asked for mappings with a file alone, and skips the others
// itself. The query gives mappings in address order, as maps does.
int QueryMaps(int maps, bool swapAvailable, bool withNames, const std::vector<KnownDevice>& known,
              std::vector<iovec>* pageOut, std::vector<iovec>* whereLazilyFreed, bool* unknownDevice) {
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
        SortMapping(mapping, swapAvailable, known, pageOut, whereLazilyFreed, unknownDevice);
        if (pageOut->size() + whereLazilyFreed->size() > MostRangesPerProcess)
            return E2BIG;
        from = mapping.end;
    }
    return E2BIG;
}

namespace {

// What the process's anonymous ranges get, which may ask for smaps_rollup
// (the measurement just before the trim read statm already).
AnonymousVerdict AnonymousVerdictOfProcess(const RangeReading& reading, ProcessMaps* process) {
    AnonymousRanges anonymous = reading.policy.anonymousRanges;
    bool anyAnonymous = !reading.whereLazilyFreed.empty();
    AnonymousVerdict verdict = AnonymousVerdictOf(anonymous, anyAnonymous, process->anonymousBytes, std::nullopt);
    if (verdict != AnonymousVerdict::AskRollup)
        return verdict;
    if (process->smapsRollup < 0)
        process->smapsRollup = process->openLater("smaps_rollup");
    RecordBuffer record;
    std::string_view rollup;
    if (process->smapsRollup < 0 || ReadRecord(process->smapsRollup, record, &rollup) != 0)
        rollup = {};
    return AnonymousVerdictOf(anonymous, anyAnonymous, process->anonymousBytes, rollup);
}

std::uint64_t PagesOf(const std::vector<iovec>& ranges) {
    std::uint64_t pages = 0;
    for (const iovec& range : ranges)
        pages += range.iov_len / PageSize();
    return pages;
}

// Reads pagemap over `ranges` in pieces of a few kilobytes, and stops at
// the first page that could leave; 0, or the errno of a failure.
int FindPageThatCouldLeave(int pagemap, const std::vector<iovec>& ranges, bool swapAvailable, bool anonymousRanges,
                           bool* found) {
    std::uint64_t entries[512];
    const std::uint64_t pageBytes = PageSize();
    for (const iovec& range : ranges) {
        std::uint64_t page = reinterpret_cast<std::uintptr_t>(range.iov_base) / pageBytes;
        const std::uint64_t end = page + range.iov_len / pageBytes;
        int tries = 0;
        while (page < end) {
            std::uint64_t asked = end - page < std::size(entries) ? end - page : std::size(entries);
            ssize_t got = pread(pagemap, entries, asked * sizeof entries[0], static_cast<off_t>(page * sizeof entries[0]));
            if (got < 0 && (errno == EINTR || errno == EAGAIN) && ++tries < TriesPerCall)
                continue;
            if (got <= 0 || got % static_cast<ssize_t>(sizeof entries[0]) != 0)
                return got < 0 ? errno : EIO;
            std::size_t read = static_cast<std::size_t>(got) / sizeof entries[0];
            for (std::size_t i = 0; i < read; ++i) {
                if (PageCouldLeave(entries[i], swapAvailable, anonymousRanges)) {
                    *found = true;
                    return 0;
                }
            }
            page += read;
            tries = 0;
        }
    }
    return 0;
}

}  // namespace

bool ReadMappedRanges(RangeReading* reading, ProcessMaps* process) {
    if (!ReadSortedMaps(reading, process))
        return false;
    FollowAnonymousVerdict(AnonymousVerdictOfProcess(*reading, process), &reading->pageOut,
                           &reading->whereLazilyFreed);
    return true;
}

// The anonymous ranges held for lazily freed pages count only where the
// policy gives them to the page-out.
bool FindPagesThatCouldLeave(RangeReading* reading, ProcessMaps* process, bool* any) {
    *any = true;
    if (!ReadSortedMaps(reading, process))
        return false;
    if (PagesOf(reading->pageOut) + PagesOf(reading->whereLazilyFreed) > MostPagesAsked)
        return true;
    int pagemap = process->openLater("pagemap");
    if (pagemap < 0)
        return false;
    bool swapAvailable = reading->policy.anonymousRanges == AnonymousRanges::PageOut;
    bool found = false;
    int failure = FindPageThatCouldLeave(pagemap, reading->pageOut, swapAvailable, false, &found);
    if (failure == 0 && !found && !reading->whereLazilyFreed.empty() &&
        AnonymousVerdictOfProcess(*reading, process) == AnonymousVerdict::PageOut)
        failure = FindPageThatCouldLeave(pagemap, reading->whereLazilyFreed, swapAvailable, true, &found);
    close(pagemap);
    *any = failure != 0 || found;
    return failure == 0;
}

bool ReadUnusedRanges(RangeReading* reading, const ProcessMaps& process) {
    std::vector<iovec>& unused = reading->unused;
    std::vector<RangeFigures>& figures = reading->figures;
    unused.clear();
    figures.clear();
    int smaps = process.openLater("smaps");
    if (smaps < 0)
        return false;
    UnusedRangeScan scan;
    int failure = ReadLinesFromStart(smaps, MostSmapsBytes, [&](std::string_view line) {
        ScanSmapsLine(line, &scan, &unused, &figures);
        return figures.size() <= MostRangesPerProcess;
    });
    FinishSmapsScan(&scan, &unused, &figures);
    close(smaps);
    return failure == 0;
}
