// Parsers for the text the Linux provider reads from /proc. They take the
// text, not a path, so tests can feed them rows.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Whether a maps line is private anonymous memory, which only swap can take
// from a process: no file behind it (the heap, a stack and a named
// anonymous range included). A private file mapping is not: its clean pages
// can leave even where some were written.
bool IsPrivateAnonymousMapping(std::string_view line);

// Special mappings of the kernel's own: naming one stops a batch where it
// stands, or (the vDSO) advises the kernel's pages rather than the
// process's, so that a process whose every own range was refused would pass
// for trimmed. No page-out is given them.
bool IsSpecialMapping(std::string_view line);

// The ranges of maps text that a page-out is given. Where the system has no
// swap, private anonymous ranges go to `anonymous` instead: the kernel
// would take each of their pages off its list, find no swap for it and put
// it back, at a cost and for nothing. With swap every range is paged out.
void SplitMappedRanges(std::string_view maps, bool swapAvailable, std::vector<iovec>* pageOut,
                       std::vector<iovec>* anonymous);

// The scan of smaps a line at a time (it holds about a kilobyte a range,
// too much to read whole): it collects the ranges of which no page was
// touched since the referenced bits were last cleared. A range counts as
// untouched only where its Referenced line says 0 kB, and a hugetlb range
// (VmFlags "ht"), whose pages smaps never counts there, never does.
struct UnusedRangeScan {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    bool inRange = false;
    bool untouched = false;
};
void ScanSmapsLine(std::string_view line, UnusedRangeScan* scan, std::vector<iovec>* unused);
// Ends the scan, with the last range it read.
void FinishSmapsScan(UnusedRangeScan* scan, std::vector<iovec>* unused);

// Keeps of `ranges` those that `unused` names exactly, both in address
// order: a range whose mapping changed between the reads counts as used.
void KeepUnusedRanges(std::vector<iovec>* ranges, const std::vector<iovec>& unused);

// The cgroup path of a process's cgroup file, the one systemd keeps its
// units in: the "name=systemd" hierarchy's where there is one (a hybrid or
// legacy host), else the unified one's ("0::"), so that a unit reads alike
// on both kinds of host.
bool ParseUnitPath(std::string_view cgroup, std::string_view* path);

// The figure of a "Name:   123 kB" line, as meminfo and smaps_rollup give
// them; false when no line has that name.
bool ParseKilobyteField(std::string_view text, std::string_view name, std::uint64_t* kb);

// The figure of a "name 123" line, as vmstat gives them.
bool ParseVmstatCounter(std::string_view text, std::string_view name, std::uint64_t* value);

// The fields of stat the provider uses. The name stands between the first
// '(' and the last ')', since it may hold anything, parentheses included.
struct ProcStat {
    std::string_view name;
    char state;
    std::uint64_t flags;
    // Clock ticks from boot to the process's start: with the pid, it names
    // one process, since no two processes of one pid start at the same tick.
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
// its high bytes are parts of characters.
NameCharset NameCharsetOf(bool utf8, bool singleByte, int (*isControl)(int));

// Copies a process name into a NUL-ended field of `capacity` bytes, cut to
// fit, with control characters made '?' so no name can break a report line
// or reach the terminal as a control sequence.
void CopySafeName(std::string_view name, char* field, std::size_t capacity, const NameCharset& charset);
