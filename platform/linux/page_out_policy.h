// The page-out policy: which of a process's ranges go to the page-out, and
// what a page-out could take, as pure functions of the texts read (maps,
// smaps, meminfo, vmstat, status) and of the devices known to hold shared
// memory. The provider, the benchmark's floor and the tests call the same
// functions.
//
// Address order. Every list of ranges here is in ascending address order,
// as maps, smaps and the maps query give them: KeepUnusedRanges and
// SumRangeFigures walk two lists in step and find nothing of a list out of
// order, and FollowAnonymousVerdict merges the ranges given only where
// lazily freed pages are found into the page-out's list so that it stays in
// order. A list out of order would leave unused ranges out of an idle trim
// and lose their figures, without any failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/uio.h>

#include "platform/linux/proc_text.h"

// What a mapping's pages are, as far as a page-out goes.
// - Special: a mapping of the kernel's own ([vvar], [vdso], [vsyscall]):
//   naming one stops a batch where it stands, or (the vDSO) advises the
//   kernel's pages rather than the process's, so that a process whose
//   every own range was refused would pass for trimmed.
// - PrivateAnonymous: memory of the process's own, with no file behind it
//   (the heap, a stack and a named anonymous range included).
// - SharedMemory: pages of a shared-memory file system (tmpfs, devtmpfs,
//   ramfs, and the kernel's own one behind shared anonymous memory, System
//   V segments and memfd), also where mapped privately, and a private
//   mapping of /dev/zero, which is anonymous memory under a device's name.
// - File: every other file, whose clean pages can leave even where some
//   were written.
enum class MappingKind { Special, PrivateAnonymous, SharedMemory, File };
// `onSharedMemory`: the mapping's device holds a shared-memory file system.
MappingKind MappingKindOf(const MapsLine& line, bool onSharedMemory);

// Which ranges a page-out is given. Without swap, the pages of anonymous and
// shared memory cannot leave: the kernel would take each off its list, find
// no swap for it and put it back, at a cost and for nothing, and a shared
// page unmapped from the process would still be in memory while the process
// read as smaller. Private anonymous ranges may still hold pages freed
// lazily (MADV_FREE), which the page-out discards: those are given only
// where the provider finds such pages.
enum class RangeUse { PageOut, WhereLazilyFreed, LeaveOut };
RangeUse RangeUseOf(MappingKind kind, bool swapAvailable);

// What the devices of maps lines hold: a device of a block device (a major
// number other than 0) holds no shared memory; the others are looked up in
// the known devices of the mounts (mountinfo) and of the kernel's own
// shared memory.
struct KnownDevice {
    std::uint32_t major;
    std::uint32_t minor;
    bool sharedMemory;
};
enum class DeviceMemory { Other, SharedMemory, Unknown };
DeviceMemory DeviceMemoryOf(const std::vector<KnownDevice>& known, std::uint32_t major, std::uint32_t minor);

// Sorts one mapping's range into the list its use asks for: the page-out's,
// or `whereLazilyFreed`, the private anonymous ranges that are given only
// where lazily freed pages are found. A device not among `known` counts as
// holding shared memory, and sets `unknownDevice`.
void SortMapping(const MapsLine& mapping, bool swapAvailable, const std::vector<KnownDevice>& known,
                 std::vector<iovec>* pageOut, std::vector<iovec>* whereLazilyFreed, bool* unknownDevice);
// The same for one maps line; false where it names no range.
bool SortMappedRange(std::string_view line, bool swapAvailable, const std::vector<KnownDevice>& known,
                     std::vector<iovec>* pageOut, std::vector<iovec>* whereLazilyFreed, bool* unknownDevice);

// The same for whole maps text; whether a device was not known.
bool SplitMappedRanges(std::string_view maps, bool swapAvailable, const std::vector<KnownDevice>& known,
                       std::vector<iovec>* pageOut, std::vector<iovec>* whereLazilyFreed);

// The scan of smaps a line at a time (it holds about a kilobyte a range,
// too much to read whole): it collects the ranges that lay unused since the
// referenced bits were last cleared. Referenced counts a page that anyone
// used: through this process's page tables, through those of another that
// maps it or shares the address space, or by a read() of its file. A
// range counts as unused where at most one page in RangeInUseShare of its
// resident ones was referenced: the few used pages of an idle heap come
// back by a fault each, at most that share of what the page-out frees,
// while a range in real use stays. The kernel gives no per-page signal
// that the provider could use instead unless idle page tracking is built
// in, which takes pagemap's frame numbers, so root, and a read per page.
// A hugetlb range (VmFlags "ht"), whose pages smaps never counts as
// referenced, is never unused; nor is one whose Referenced line is missing.
constexpr std::uint64_t RangeInUseShare = 32;
//
// The same scan gives, where asked, what smaps says of each range for the
// figures a run reports: what a process kept in use, and what a page-out
// could take from it.
struct RangeFigures {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    bool fileBacked = false;  // an inode behind it: a file or shared memory
    bool unused = false;      // as the scan judged it
    std::uint64_t residentKb = 0;
    std::uint64_t privateCleanKb = 0;
    std::uint64_t privateDirtyKb = 0;
    std::uint64_t anonymousKb = 0;
    std::uint64_t lazyFreeKb = 0;
};
struct UnusedRangeScan {
    RangeFigures range;
    bool inRange = false;
    bool referencedRead = false;
    bool hugetlb = false;
    std::uint64_t referencedKb = 0;
};
// Whether a range of `residentKb` of which `referencedKb` were referenced
// lay unused.
bool RangeLayUnused(std::uint64_t residentKb, std::uint64_t referencedKb);
// `figures` may be null: only the unused ranges are collected then.
void ScanSmapsLine(std::string_view line, UnusedRangeScan* scan, std::vector<iovec>* unused,
                   std::vector<RangeFigures>* figures = nullptr);
// Ends the scan, with the last range it read.
void FinishSmapsScan(UnusedRangeScan* scan, std::vector<iovec>* unused, std::vector<RangeFigures>* figures = nullptr);

// Keeps of `ranges` those that `unused` names exactly: a range whose
// mapping changed between the reads counts as used. Both must be in address
// order, as maps and smaps give them; FollowAnonymousVerdict keeps the
// page-out's list so.
void KeepUnusedRanges(std::vector<iovec>* ranges, const std::vector<iovec>& unused);

// Without swap, private anonymous memory cannot leave, except pages freed
// lazily (MADV_FREE), which the page-out discards. Whether a process holds
// such pages only its smaps_rollup tells, and that read walks the process's
// page tables: about 70 ns a resident page, and some 90 us even for a small
// process, where the page-out of 1 MiB of file pages takes about 170. So it
// is asked only where it could find something worth the read: where the
// whole system holds SystemLazilyFreedWorthAsking of lazily freed memory now
// (below that, what could stay is less than the kernel reclaims first under
// any pressure anyway), and only of a process with
// ProcessAnonymousWorthAsking of anonymous memory resident.
constexpr std::uint64_t SystemLazilyFreedWorthAsking = 16u << 20;
constexpr std::uint64_t ProcessAnonymousWorthAsking = 1u << 20;

// What is done with private anonymous ranges, decided once a snapshot.
enum class AnonymousRanges {
    PageOut,   // there is swap, or no telling
    LeaveOut,  // no swap, and too little lazily freed memory to ask after
    AskEach,   // no swap: each process's smaps_rollup decides
};
// From meminfo and vmstat as read, each empty where it could not be read:
// only a meminfo that says "SwapTotal: 0 kB" counts as no swap.
AnonymousRanges AnonymousRangesOfSystem(std::string_view meminfo, std::string_view vmstat, std::uint64_t pageBytes);

// What one process's private anonymous ranges get, once maps has been
// sorted: `anyAnonymousRange` where it found one; `anonymousBytes` from
// statm, where it could be read; `smapsRollup` where it has been asked for,
// empty where it could not be read. AskRollup asks for it; a rollup that
// cannot be read or parsed pages them out, as with swap.
enum class AnonymousVerdict { LeaveOut, PageOut, AskRollup };
AnonymousVerdict AnonymousVerdictOf(AnonymousRanges system, bool anyAnonymousRange,
                                    std::optional<std::uint64_t> anonymousBytes,
                                    std::optional<std::string_view> smapsRollup);
// Where the verdict is PageOut, the ranges held for lazily freed pages join
// the page-out's, each list in address order before and the joined one
// after.
void FollowAnonymousVerdict(AnonymousVerdict verdict, std::vector<iovec>* pageOut, std::vector<iovec>* whereLazilyFreed);

// Whether anything could leave at all, asked before an idle run marks a
// process, so that one whose ranges hold nothing a page-out could take is
// neither marked nor has its smaps read (a walk of every resident page).
// pagemap tells for each page of a range whether it is present, whether it
// is a file's (or shared memory's) page, and whether this process alone maps
// it (see the kernel's admin-guide/mm/pagemap). A page could leave where it
// is present, mapped by this process alone (the page-out takes no page that
// another maps), and, without swap, a file's page, or one of an anonymous
// range given for its lazily freed pages (a private copy of a file's page is
// anonymous, and stays). A page swapped out already is not present.
constexpr std::uint64_t PagePresent = std::uint64_t{1} << 63;
constexpr std::uint64_t PageOfFileOrSharedMemory = std::uint64_t{1} << 61;
constexpr std::uint64_t PageMappedAlone = std::uint64_t{1} << 56;
bool PageCouldLeave(std::uint64_t pagemapEntry, bool swapAvailable, bool anonymousRange);
// pagemap is 8 bytes a page of address space, present or not: ranges of
// more pages than this in all are not asked (a run reads their smaps as
// without the test), so that a sparse mapping of many gigabytes costs no
// long read.
constexpr std::uint64_t MostPagesAsked = std::uint64_t{1} << 18;

// The kilobytes of one range that a page-out could take, as smaps shows
// them: only pages that no other process maps (its Private lines), since
// the kernel pages out no page that another maps too; of a file's range
// (shared memory too) only where its owner may page that file out; and of
// anonymous pages (a file range's copied ones too) all where there is swap,
// else only those freed lazily, which are discarded. Dirty pages of a file
// are written back first and stay for this page-out.
std::uint64_t PageOutEstimateKb(const RangeFigures& range, AnonymousRanges anonymous, bool ownerMayPageOutFile);
// Of the ranges that lay unused, what only swap would let a page-out take
// as well: the estimate with swap less the one under `system`, so their
// private anonymous pages, less those freed lazily; 0 where there is swap.
std::uint64_t SwapWouldTakeKb(const std::vector<RangeFigures>& figures, AnonymousRanges system);

// What a page-out of `ranges` could take, and what of `ranges` lay in use,
// by the figures of the same ranges (both lists in address order; a range
// that has no figures of its own counts as neither). `fileRight` tells for a
// file range whether its owner may page it out.
struct RangeSums {
    std::uint64_t estimateKb = 0;
    std::uint64_t inUseKb = 0;
};
template <typename FileRight>
RangeSums SumRangeFigures(const std::vector<iovec>& ranges, const std::vector<RangeFigures>& figures,
                          AnonymousRanges anonymous, FileRight fileRight) {
    RangeSums sums;
    std::size_t next = 0;
    for (const iovec& range : ranges) {
        auto start = reinterpret_cast<std::uintptr_t>(range.iov_base);
        while (next < figures.size() && figures[next].start < start)
            ++next;
        if (next == figures.size() || figures[next].start != start || figures[next].end - start != range.iov_len)
            continue;
        const RangeFigures& f = figures[next];
        if (!f.unused)
            sums.inUseKb += f.residentKb;
        sums.estimateKb += PageOutEstimateKb(f, anonymous, !f.fileBacked || fileRight(f));
    }
    return sums;
}

// Whether a mountinfo line's file system type keeps its files in shared memory.
bool IsSharedMemoryFileSystem(std::string_view type);

// Whether the kernel pages out a file's pages for a caller of `owner`'s
// rights: it owns the file or may write it (CAP_FOWNER, CAP_DAC_OVERRIDE).
bool OwnerMayPageOutFile(const OwnerRights& owner, std::uint32_t uid, std::uint32_t gid, std::uint32_t mode);


// Under a stall budget, the page-out goes in pieces, and after each the
// system's memory pressure decides. The stall added is the time some task
// waited for memory since the walk began, less what the host's own rate
// before it (its avg10) would have given over that time: a host where
// another reclaimer keeps tasks waiting does not spend the budget alone.
std::uint64_t StallAddedUs(std::uint64_t totalNowUs, std::uint64_t totalAtStartUs, std::uint64_t elapsedUs,
                           std::uint32_t backgroundHundredths);
// What the pressure after a piece says, of the run and of this process;
// and what the process took back of it over the settle, which shows a busy
// process where the kernel counts its refaults as no stall (pages that it
// does not take for its working set's).
struct StallFinding {
    std::uint64_t budgetUs;
    std::uint64_t addedUs;            // by the run so far
    std::uint64_t addedByPieceUs;     // since this process's last piece began, after a settle
    std::uint64_t regainedByPieceKb;  // the growth of its resident set over the settle
    bool piecesLeft;                  // of this process
};
enum class StallStep : std::uint8_t {
    GoOn,
    KeepTheRest,     // the process's own piece raised the pressure: on to the next
    StopPagingOut,   // the budget is spent: no page-out more in this run
};
StallStep StallStepOf(const StallFinding& finding);
// A piece raised the pressure where the stall added over it and its settle
// reached a millisecond, or the process took a MiB of it back; the settle
// is long enough for a busy process to reach the memory it lost again.
constexpr std::uint64_t RaisedByPieceUs = 1000;
constexpr std::uint64_t RegainedByPieceKb = 1024;
constexpr unsigned SettleMs = 20;
// A piece is small enough that what a busy process met first loses before
// its pressure shows costs it a fraction of a budget to read back.
constexpr std::size_t StallPieceBytes = 16u << 20;
