// Parsers for the text the Linux provider reads from /proc. They take the
// text, not a path, so tests can feed them rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/uio.h>

// statm: "size resident shared ...", in pages. A process whose memory is
// gone (it has exited) has a size of 0.
bool ParseStatmPages(std::string_view statm, std::uint64_t* sizePages, std::uint64_t* residentPages);

// statm's resident pages less its shared ones (file and shared memory):
// the process's own anonymous pages, lazily freed ones included.
bool ParseStatmAnonymousPages(std::string_view statm, std::uint64_t* anonymousPages);

// One maps line: "start-end perms offset dev inode [path]".
bool ParseMapsRange(std::string_view line, std::uintptr_t* start, std::uintptr_t* end);

// The fields of a maps line that decide what a page-out is given.
struct MapsLine {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    bool shared = false;
    std::uint32_t major = 0;  // of the device that holds the mapped file
    std::uint32_t minor = 0;
    std::uint64_t inode = 0;
    std::string_view path;  // "" for none; "[heap]", "[vdso]" and the like are names
};
bool ParseMapsLine(std::string_view line, MapsLine* fields);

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

// The device and file system type of a mountinfo line, and whether that
// file system keeps its files in shared memory.
bool ParseMountDevice(std::string_view line, std::uint32_t* major, std::uint32_t* minor, std::string_view* type);
bool IsSharedMemoryFileSystem(std::string_view type);

// Sorts one mapping's range into the list its use asks for: the page-out's,
// or `lazilyFreed` for ranges given only where lazily freed pages are found.
// A device not among `known` counts as holding shared memory, and sets
// `unknownDevice`.
void SortMapping(const MapsLine& mapping, bool swapAvailable, const std::vector<KnownDevice>& known,
                 std::vector<iovec>* pageOut, std::vector<iovec>* lazilyFreed, bool* unknownDevice);
// The same for one maps line; false where it names no range.
bool SortMappedRange(std::string_view line, bool swapAvailable, const std::vector<KnownDevice>& known,
                     std::vector<iovec>* pageOut, std::vector<iovec>* lazilyFreed, bool* unknownDevice);

// The same for whole maps text.
void SplitMappedRanges(std::string_view maps, bool swapAvailable, const std::vector<KnownDevice>& known,
                       std::vector<iovec>* pageOut, std::vector<iovec>* lazilyFreed);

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

// The cgroup path of a process's cgroup file, the one systemd keeps its
// units in: the "name=systemd" hierarchy's where there is one (a hybrid or
// legacy host), else the unified one's ("0::"), so that a unit reads alike
// on both kinds of host.
bool ParseUnitPath(std::string_view cgroup, std::string_view* path);

// The figure of a "Name:   123 kB" line, as meminfo and smaps_rollup give
// them; false when no line has that name.
bool ParseKilobyteField(std::string_view text, std::string_view name, std::uint64_t* kb);

// The avg10 of the "some" line of a pressure file (/proc/pressure/memory:
// "some avg10=1.25 avg60=..."), the share of the last ten seconds in which
// some task waited, in hundredths of a percent.
bool ParseSomeAvg10(std::string_view pressure, std::uint32_t* hundredths);

// The figure of a "name 123" line, as vmstat gives them.
bool ParseVmstatCounter(std::string_view text, std::string_view name, std::uint64_t* value);

// The pages freed lazily (MADV_FREE) that exist now, as far as vmstat tells
// without swap: such pages lie on the file lists while counting as no file
// page, so the file lists less the file pages that are no shared memory
// leave them (nr_inactive_file + nr_active_file - (nr_file_pages -
// nr_shmem), 0 where that is below 0). Unlike pages freed lazily since boot
// less those discarded, it goes down again when they are written, unmapped
// or freed at exit. Its limits: mlocked file pages count as file pages but
// lie on no file list, which makes the figure lower by their number; pages
// in the per-CPU batches that have not reached a list yet are missing from
// it for a moment; with the multi-generational LRU the lists still keep
// these two sums. False where vmstat lacks a counter.
bool ParseLazilyFreedPages(std::string_view vmstat, std::uint64_t* pages);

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
// Where the verdict is PageOut, the anonymous ranges join the page-out's,
// each list in address order before and the joined one after.
void FollowAnonymousVerdict(AnonymousVerdict verdict, std::vector<iovec>* pageOut, std::vector<iovec>* anonymous);

// The kilobytes of one range that a page-out could take, as smaps shows
// them: only pages that no other process maps (its Private lines), since
// the kernel pages out no page that another maps too; of a file's range
// (shared memory too) only where its owner may page that file out; and of
// anonymous pages (a file range's copied ones too) all where there is swap,
// else only those freed lazily, which are discarded. Dirty pages of a file
// are written back first and stay for this page-out.
std::uint64_t PageOutEstimateKb(const RangeFigures& range, AnonymousRanges anonymous, bool ownerMayPageOutFile);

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

// The fields of stat the provider uses. The name stands between the first
// '(' and the last ')', since it may hold anything, parentheses included.
struct ProcStat {
    std::string_view name;
    char state;
    std::uint64_t flags;
    std::uint64_t minorFaults;
    std::uint64_t majorFaults;
    // Clock ticks from boot to the process's start. With the pid it names a
    // process only to the tick: one that takes the pid over within the tick
    // has the same, which is why the provider's identity is a pidfd.
    std::uint64_t startTime;
};
bool ParseStat(std::string_view stat, ProcStat* fields);

// A kernel thread (PF_KTHREAD) has no user memory; a zombie has none left.
bool IsKernelThread(const ProcStat& stat);
bool HasNoUserMemory(const ProcStat& stat);

// Whether a status text names one pid for its process: its NSpid line
// holds one, not the pids of a namespace above too, or it has no NSpid line
// (a kernel without pid namespaces has only the one).
bool StatusShowsOnePid(std::string_view status);

// The rights by which the kernel decides whether a process may page out a
// file's pages: its file-system user and group, its supplementary groups,
// and its effective capabilities (a bit for each, by number). From the
// Uid:, Gid:, Groups: and CapEff: lines of its status; up to `mostGroups`
// groups are kept, and a process with more fails the parse.
struct OwnerRights {
    std::uint32_t fsuid = 0;
    std::uint32_t fsgid = 0;
    std::vector<std::uint32_t> groups;
    std::uint64_t capEffective = 0;
};
bool ParseOwnerRights(std::string_view status, std::size_t mostGroups, OwnerRights* rights);
// Whether the kernel pages out a file's pages for a caller of `owner`'s
// rights: it owns the file or may write it (CAP_FOWNER, CAP_DAC_OVERRIDE).
bool OwnerMayPageOutFile(const OwnerRights& owner, std::uint32_t uid, std::uint32_t gid, std::uint32_t mode);

// The file name of an exe link's target: the kernel marks a file that was
// deleted while it runs by appending this to the name.
constexpr std::string_view DeletedMark = " (deleted)";

// Which bytes of a name are controls in the user's locale: C0 and DEL in
// every charset; in a single-byte charset also each byte that the locale
// classes as a control (0x80 to 0x9F in ISO 8859, where 0x9B is CSI to an
// 8-bit terminal, but not in KOI8-R, which prints box drawing there); in
// UTF-8 the C1 controls, which come as C2 80 to C2 9F.
struct NameCharset {
    bool utf8;
    bool control[256];
};
// `isControl` is the locale's classification, asked only of a single-byte
// charset; a multibyte one other than UTF-8 keeps C0 and DEL alone, since
// its high bytes are parts of characters. In ASCII (the C and POSIX
// locales, as the unit and cron run) no high byte is a character and the
// locale classes none, so 0x80 to 0x9F, the C1 controls of any 8-bit
// terminal, are made controls here.
NameCharset NameCharsetOf(bool utf8, bool singleByte, bool ascii, int (*isControl)(int));

// Copies a process name into a NUL-ended field of `capacity` bytes, cut to
// fit, with control characters made '?' so no name can break a report line
// or reach the terminal as a control sequence.
void CopySafeName(std::string_view name, char* field, std::size_t capacity, const NameCharset& charset);
