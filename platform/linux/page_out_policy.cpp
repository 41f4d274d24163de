#include "platform/linux/page_out_policy.h"

#include <algorithm>

// The order of the tests matters: shared memory is settled before the anonymous test, so a private
// mapping of a tmpfs file still counts as SharedMemory. What no test claims is File, including a
// shared mapping with inode 0 on no known shared-memory device.
MappingKind MappingKindOf(const MapsLine& line, bool onSharedMemory) {
    std::string_view path = line.path;
    if (line.inode == 0 && (path == "[vvar]" || path == "[vvar_vclock]" || path == "[vsyscall]" || path == "[vdso]"))
        return MappingKind::Special;
    if (onSharedMemory)
        return MappingKind::SharedMemory;
    if (!line.shared && line.inode == 0 &&
        (path.empty() || path == "[heap]" || path.starts_with("[stack") || path.starts_with("[anon:")))
        return MappingKind::PrivateAnonymous;
    return MappingKind::File;
}

// Without swap, anonymous and shared memory have nowhere to be written; lazily freed pages are the
// exception, since the kernel may simply drop them. File pages have their file to go back to, so
// swap makes no difference there.
RangeUse RangeUseOf(MappingKind kind, bool swapAvailable) {
    struct Row {
        MappingKind kind;
        RangeUse withSwap;
        RangeUse withoutSwap;
    };
    static constexpr Row rows[] = {
        {MappingKind::Special, RangeUse::LeaveOut, RangeUse::LeaveOut},
        {MappingKind::PrivateAnonymous, RangeUse::PageOut, RangeUse::WhereLazilyFreed},
        {MappingKind::SharedMemory, RangeUse::PageOut, RangeUse::LeaveOut},
        {MappingKind::File, RangeUse::PageOut, RangeUse::PageOut},
    };
    for (const Row& row : rows) {
        if (row.kind == kind)
            return swapAvailable ? row.withSwap : row.withoutSwap;
    }
    return RangeUse::LeaveOut;
}

// A nonzero major is a real block device, never tmpfs. Major 0 is shared by tmpfs and by disk file
// systems such as btrfs, so there the list must tell, and a device it lacks is Unknown.
DeviceMemory DeviceMemoryOf(const std::vector<KnownDevice>& known, std::uint32_t major, std::uint32_t minor) {
    if (major != 0)
        return DeviceMemory::Other;
    for (const KnownDevice& device : known) {
        if (device.major == major && device.minor == minor)
            return device.sharedMemory ? DeviceMemory::SharedMemory : DeviceMemory::Other;
    }
    return DeviceMemory::Unknown;
}

bool IsSharedMemoryFileSystem(std::string_view type) {
    return type == "tmpfs" || type == "devtmpfs" || type == "ramfs";
}

// `unknownDevice` is raised here but never cleared, so one flag can gather the answer over many
// mappings; the caller sets it to false first.
void SortMapping(const MapsLine& mapping, bool swapAvailable, const std::vector<KnownDevice>& known,
                 std::vector<iovec>* pageOut, std::vector<iovec>* whereLazilyFreed, bool* unknownDevice) {
    DeviceMemory memory = DeviceMemoryOf(known, mapping.major, mapping.minor);
    // Only a file's device tells; memory with no file has none.
    bool unknown = memory == DeviceMemory::Unknown && (mapping.inode != 0 || mapping.shared);
    *unknownDevice = *unknownDevice || unknown;
    iovec range = {reinterpret_cast<void*>(mapping.start), mapping.end - mapping.start};
    // A file's device that no list names may be shared memory: counted as
    // such, it is left out without swap, so that no list that anyone can
    // fill makes a page-out claim memory that stays.
    bool sharedMemory = memory == DeviceMemory::SharedMemory || unknown;
    switch (RangeUseOf(MappingKindOf(mapping, sharedMemory), swapAvailable)) {
    case RangeUse::PageOut: pageOut->push_back(range); break;
    case RangeUse::WhereLazilyFreed: whereLazilyFreed->push_back(range); break;
    case RangeUse::LeaveOut: break;
    }
}

bool SortMappedRange(std::string_view line, bool swapAvailable, const std::vector<KnownDevice>& known,
                     std::vector<iovec>* pageOut, std::vector<iovec>* whereLazilyFreed, bool* unknownDevice) {
    MapsLine fields;
    if (!ParseMapsLine(line, &fields))
        return false;
    SortMapping(fields, swapAvailable, known, pageOut, whereLazilyFreed, unknownDevice);
    return true;
}

bool SplitMappedRanges(std::string_view maps, bool swapAvailable, const std::vector<KnownDevice>& known,
                       std::vector<iovec>* pageOut, std::vector<iovec>* whereLazilyFreed) {
    pageOut->clear();
    whereLazilyFreed->clear();
    bool unknownDevice = false;
    while (!maps.empty()) {
        std::size_t end = maps.find('\n');
        // A line that does not parse adds no range and does not stop the walk. A last line without
        // a newline is still taken, since substr with npos gives the rest.
        SortMappedRange(maps.substr(0, end), swapAvailable, known, pageOut, whereLazilyFreed, &unknownDevice);
        maps.remove_prefix(end == std::string_view::npos ? maps.size() : end + 1);
    }
    return unknownDevice;
}

AnonymousRanges AnonymousRangesOfSystem(std::string_view meminfo, std::string_view vmstat, std::uint64_t pageBytes) {
    std::uint64_t swapKb = 1, whereLazilyFreed = 0;
    // An unreadable SwapTotal counts as swap being there, so anonymous ranges are then paged out.
    if (!ParseKilobyteField(meminfo, "SwapTotal:", &swapKb) || swapKb > 0)
        return AnonymousRanges::PageOut;
    if (!ParseLazilyFreedPages(vmstat, &whereLazilyFreed))
        return AnonymousRanges::AskEach;
    return whereLazilyFreed * pageBytes < SystemLazilyFreedWorthAsking ? AnonymousRanges::LeaveOut
                                                                  : AnonymousRanges::AskEach;
}

// Meant to be asked in two steps: without `smapsRollup` it may answer AskRollup, and with the text
// it gives a final verdict. The cheaper figures come first, and an unknown `anonymousBytes` rules
// nothing out.
AnonymousVerdict AnonymousVerdictOf(AnonymousRanges system, bool anyAnonymousRange,
                                    std::optional<std::uint64_t> anonymousBytes,
                                    std::optional<std::string_view> smapsRollup) {
    if (system == AnonymousRanges::PageOut)
        return AnonymousVerdict::PageOut;
    if (!anyAnonymousRange || system == AnonymousRanges::LeaveOut)
        return AnonymousVerdict::LeaveOut;
    if (anonymousBytes && *anonymousBytes < ProcessAnonymousWorthAsking)
        return AnonymousVerdict::LeaveOut;
    if (!smapsRollup)
        return AnonymousVerdict::AskRollup;
    // Just a LazyFree that was read and is 0 leaves the ranges out; a missing field leads to
    // PageOut.
    std::uint64_t lazyFreeKb = 1;
    bool none = ParseKilobyteField(*smapsRollup, "LazyFree:", &lazyFreeKb) && lazyFreeKb == 0;
    return none ? AnonymousVerdict::LeaveOut : AnonymousVerdict::PageOut;
}

void FollowAnonymousVerdict(AnonymousVerdict verdict, std::vector<iovec>* pageOut, std::vector<iovec>* whereLazilyFreed) {
    if (verdict != AnonymousVerdict::PageOut)
        return;
    // Kept as a count, since the insert may move the vector's storage. Both lists are ascending,
    // so merging 0x1000, 0x5000 with 0x3000 gives 0x1000, 0x3000, 0x5000.
    std::size_t files = pageOut->size();
    pageOut->insert(pageOut->end(), whereLazilyFreed->begin(), whereLazilyFreed->end());
    whereLazilyFreed->clear();
    std::inplace_merge(pageOut->begin(), pageOut->begin() + static_cast<std::ptrdiff_t>(files), pageOut->end(),
                       [](const iovec& a, const iovec& b) { return a.iov_base < b.iov_base; });
}

bool PageCouldLeave(std::uint64_t pagemapEntry, bool swapAvailable, bool anonymousRange) {
    if ((pagemapEntry & PagePresent) == 0 || (pagemapEntry & PageMappedAlone) == 0)
        return false;
    return swapAvailable || anonymousRange || (pagemapEntry & PageOfFileOrSharedMemory) != 0;
}

// The division rounds down: with fewer resident kilobytes than RangeInUseShare, any referenced
// kilobyte makes the range used. A range with nothing resident counts as unused.
bool RangeLayUnused(std::uint64_t residentKb, std::uint64_t referencedKb) {
    return referencedKb <= residentKb / RangeInUseShare;
}

// A range ends at the next header line, so this must also be called once after the last line, or
// the last range is lost. The reset keeps one range's figures out of the next and makes a second
// call harmless.
void FinishSmapsScan(UnusedRangeScan* scan, std::vector<iovec>* unused, std::vector<RangeFigures>* figures) {
    RangeFigures& range = scan->range;
    // A missing Referenced figure is no proof of disuse, and hugetlb memory cannot be advised.
    range.unused = scan->inRange && scan->referencedRead && !scan->hugetlb &&
                   RangeLayUnused(range.residentKb, scan->referencedKb);
    if (range.unused)
        unused->push_back({reinterpret_cast<void*>(range.start), range.end - range.start});
    if (scan->inRange && figures != nullptr)
        figures->push_back(range);
    *scan = UnusedRangeScan{};
}

void ScanSmapsLine(std::string_view line, UnusedRangeScan* scan, std::vector<iovec>* unused,
                   std::vector<RangeFigures>* figures) {
    std::uintptr_t start = 0, end = 0;
    if (ParseMapsRange(line, &start, &end)) {
        FinishSmapsScan(scan, unused, figures);
        MapsLine mapping;
        scan->range.start = start;
        scan->range.end = end;
        scan->range.fileBacked = ParseMapsLine(line, &mapping) && mapping.inode != 0;
        scan->inRange = true;
        return;
    }
    if (!scan->inRange)
        return;
    RangeFigures& range = scan->range;
    if (line.starts_with("Rss:"))
        ParseKilobyteField(line, "Rss:", &range.residentKb);
    else if (line.starts_with("Referenced:"))
        scan->referencedRead = ParseKilobyteField(line, "Referenced:", &scan->referencedKb);
    else if (line.starts_with("Private_Clean:"))
        ParseKilobyteField(line, "Private_Clean:", &range.privateCleanKb);
    else if (line.starts_with("Private_Dirty:"))
        ParseKilobyteField(line, "Private_Dirty:", &range.privateDirtyKb);
    else if (line.starts_with("Anonymous:"))
        ParseKilobyteField(line, "Anonymous:", &range.anonymousKb);
    else if (line.starts_with("LazyFree:"))
        ParseKilobyteField(line, "LazyFree:", &range.lazyFreeKb);
    else if (line.starts_with("VmFlags:") && (line.find(" ht ") != std::string_view::npos || line.ends_with(" ht")))
        scan->hugetlb = true;
}

// For a file-backed range, anonymous pages are capped at the private dirty ones, so that clean
// pages are not counted twice: 100 clean, 20 dirty and 30 anonymous give 100 + 20 = 120. Where
// anonymous memory is not paged out as a whole, just its lazily freed part counts, so with
// LazyFree 0 the same range gives 100.
std::uint64_t PageOutEstimateKb(const RangeFigures& range, AnonymousRanges anonymous, bool ownerMayPageOutFile) {
    if (!ownerMayPageOutFile)
        return 0;
    std::uint64_t privateKb = range.privateCleanKb + range.privateDirtyKb;
    std::uint64_t anonymousKb = range.fileBacked ? std::min(range.anonymousKb, range.privateDirtyKb) : privateKb;
    std::uint64_t filePagesKb = range.fileBacked ? range.privateCleanKb : 0;
    if (anonymous != AnonymousRanges::PageOut)
        anonymousKb = std::min(anonymousKb, range.lazyFreeKb);
    return filePagesKb + anonymousKb;
}

std::uint64_t SwapWouldTakeKb(const std::vector<RangeFigures>& figures, AnonymousRanges system) {
    std::uint64_t kb = 0;
    for (const RangeFigures& range : figures) {
        if (range.unused)
            kb += PageOutEstimateKb(range, AnonymousRanges::PageOut, true) - PageOutEstimateKb(range, system, true);
    }
    return kb;
}

// Walks both lists once, so both must ascend by start. Start and length must match exactly: a
// range that grew between the two readings is dropped, as its figures no longer describe it.
void KeepUnusedRanges(std::vector<iovec>* ranges, const std::vector<iovec>& unused) {
    auto startOf = [](const iovec& range) { return reinterpret_cast<std::uintptr_t>(range.iov_base); };
    std::size_t kept = 0, next = 0;
    for (const iovec& range : *ranges) {
        while (next < unused.size() && startOf(unused[next]) < startOf(range))
            ++next;
        if (next < unused.size() && startOf(unused[next]) == startOf(range) && unused[next].iov_len == range.iov_len)
            (*ranges)[kept++] = range;
    }
    ranges->resize(kept);
}

// Follows the kernel's condition for paging out file pages: owning the file or being able to write
// it. With mode 0664 a member of the file's group passes, with 0644 not.
bool OwnerMayPageOutFile(const OwnerRights& owner, std::uint32_t uid, std::uint32_t gid, std::uint32_t mode) {
    constexpr std::uint64_t DacOverride = 1u << 1, Fowner = 1u << 3;
    if (owner.fsuid == uid || (owner.capEffective & (DacOverride | Fowner)) != 0)
        return true;
    bool inGroup = owner.fsgid == gid || std::find(owner.groups.begin(), owner.groups.end(), gid) != owner.groups.end();
    return (mode & 0002u) != 0 || (inGroup && (mode & 0020u) != 0);
}

std::uint64_t StallAddedUs(std::uint64_t totalNowUs, std::uint64_t totalAtStartUs, std::uint64_t elapsedUs,
                           std::uint32_t backgroundHundredths) {
    std::uint64_t stalled = totalNowUs > totalAtStartUs ? totalNowUs - totalAtStartUs : 0;
    std::uint64_t background = elapsedUs * backgroundHundredths / 10000;
    return stalled > background ? stalled - background : 0;
}

StallStep StallStepOf(const StallFinding& finding) {
    if (finding.addedUs >= finding.budgetUs)
        return StallStep::StopPagingOut;
    if (finding.piecesLeft &&
        (finding.addedByPieceUs >= RaisedByPieceUs || finding.regainedByPieceKb >= RegainedByPieceKb))
        return StallStep::KeepTheRest;
    return StallStep::GoOn;
}
