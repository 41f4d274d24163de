// Parsers for the text the Linux provider reads from /proc and /sys: each takes the
// text, not a path, so that tests feed it rows, and decides nothing. What
// the texts mean for a page-out is the policy's (page_out_policy.h); how
// names are shown, name_safety.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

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

// The device and file system type of a mountinfo line.
bool ParseMountDevice(std::string_view line, std::uint32_t* major, std::uint32_t* minor, std::string_view* type);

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
// The same line's total: the microseconds some task waited since boot.
bool ParseSomeTotal(std::string_view pressure, std::uint64_t* totalUs);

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

// One line of /proc/swaps after its head: "Filename Type Size Used
// Priority", tabs or blanks between, sizes in KiB. The name is kept as the
// kernel escapes it (a blank as \040).
struct SwapsLine {
    std::string_view name;
    std::string_view type;  // "file" or "partition"
    std::uint64_t sizeKb = 0;
    std::uint64_t usedKb = 0;
};
bool ParseSwapsLine(std::string_view line, SwapsLine* fields);

// A zram device's mm_stat: the bytes stored in it (orig_data_size), their
// compressed size (compr_data_size) and the memory it takes in all
// (mem_used_total), its first three fields.
bool ParseZramMmStat(std::string_view text, std::uint64_t* storedBytes, std::uint64_t* compressedBytes,
                     std::uint64_t* memoryBytes);

// A sysfs file of one value and its LF: a decimal number; a word ("on",
// "pageout", "paddr"); a module's boolean parameter ("Y" or "N").
bool ParseSysfsNumber(std::string_view text, std::uint64_t* value);
std::string_view SysfsWord(std::string_view text);
bool ParseSysfsFlag(std::string_view text, bool* on);
