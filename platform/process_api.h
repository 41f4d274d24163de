// The interface between the trim run and the system's process calls: the
// six process operations, Sleep and GlobalMemoryStatusEx under their Win32
// names, the records they fill, the four calls of the idle test and the
// three of the choice of processes, whose contracts are our own; their
// handles are closed with CloseHandle of the shared base. It declares
// nothing else. The Windows build forwards to the real API,
// platform/linux implements the same contract, and the unit tests link a
// scripted fake that keeps it too.
//
// The contract, beyond the Win32 one:
// - A snapshot lists the processes it found while it was taken (one call
//   of the system on Windows, a walk of /proc on Linux, during which
//   processes may start and end), or is not taken at all (no handle, the
//   reason in GetLastError): a list that could not be read whole is no
//   snapshot.
// - Each entry it delivers names one process: its id, and its exe name cut
//   to the field. The Linux provider shows control bytes in it as '?'; the
//   Windows one gives the name as the system holds it.
// - OpenProcess succeeds only for the process that the snapshot has just
//   delivered, and only while that process is still the one it listed,
//   never one that took its id over since, nor (Linux) one that has run
//   another program since it was listed; the page-out asks that again. This is what keeps the program
//   from acting on a process that its report does not name. (The Windows
//   provider checks an id against every process the snapshot listed; the
//   trim run only ever asks for the entry just delivered.) An open that
//   fails because the process has ended since leaves
//   ERROR_INVALID_PARAMETER (87) in GetLastError, as Windows does for an id
//   that names no process; any other refusal another number.
// - The two memory calls act on the opened process alone: a failed step is
//   that step's failure, and the walk goes on. So do the calls of the idle
//   test below. A working set that the record cannot hold is no reading.
// - A closed handle is asked nothing more: on Linux and in the fake every
//   call on it fails, while on Windows its value may come to name another
//   object.
// - A snapshot may be walked again from Process32First; it delivers the
//   same processes in the same order, and an open still succeeds only for
//   the process it listed, so a mark set on the first walk and read on the
//   second belongs to one process.
#pragma once

#include <string_view>

#include "platform/win32_base.h"

#if defined(_WIN32)

#include <psapi.h>
#include <tlhelp32.h>

// Windows 8's record for SetProcessInformation, which headers for older
// systems leave out; the class and the priorities they have.
struct MEMORY_PRIORITY_INFORMATION {
    ULONG MemoryPriority;
};

#else

constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD PROCESS_SET_QUOTA = 0x0100;
constexpr DWORD PROCESS_SET_INFORMATION = 0x0200;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;

enum PROCESS_INFORMATION_CLASS { ProcessMemoryPriority = 0 };
struct MEMORY_PRIORITY_INFORMATION {
    std::uint32_t MemoryPriority;
};
constexpr std::uint32_t MEMORY_PRIORITY_VERY_LOW = 1;
constexpr std::uint32_t MEMORY_PRIORITY_NORMAL = 5;

// One snapshot entry; the fields the program touches.
struct PROCESSENTRY32 {
    DWORD dwSize;
    DWORD th32ProcessID;
    CHAR szExeFile[MAX_PATH];
};

// One process's memory counters; the fields the program touches.
struct PROCESS_MEMORY_COUNTERS {
    DWORD cb;
    SIZE_T WorkingSetSize;
};

// The system's memory; the fields the program touches.
struct MEMORYSTATUSEX {
    DWORD dwLength;
    std::uint64_t ullTotalPhys;
    std::uint64_t ullAvailPhys;
};

#endif

namespace os {

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry);
BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry);
// The rights that measuring an opened process takes on this system (its
// memory counters, faults and times, and the idle test's activity), so that
// a run may ask for no more: PROCESS_QUERY_LIMITED_INFORMATION on Windows
// Vista and later, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ on XP; 0 on
// Linux, whose opens weigh no rights.
DWORD MeasurementAccess();
// What a failed open leaves in GetLastError where the process has ended
// (ERROR_INVALID_PARAMETER: the id names no process).
constexpr DWORD ProcessEndedError = 87;
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb);
BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T minimum, SIZE_T maximum);
void Sleep(DWORD milliseconds);
// Linux: MemTotal and MemAvailable of /proc/meminfo.
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);
// A line for standard error about how the last snapshot tells its
// processes apart, with its line end, or nothing: the Windows provider says
// so where the process list failed its self-check and the time of asking
// decides instead.
std::string_view SnapshotNotice();

// The idle test, where Win32 has no calls of its own.
//
// A count that grows whenever any thread of the process runs: two equal
// readings mean it ran not at all between them. Linux: the CPU time of the
// whole thread group in nanoseconds. Windows: its cycle time, where the
// system counts it, plus its kernel and user times.
BOOL GetProcessActivity(HANDLE process, std::uint64_t* activity);
// Whether the system records which pages a process's memory had used by
// anyone (Linux: the referenced bits, set through any mapping and by reads
// of a file), so that FindUnusedRanges means something; Windows keeps no
// such record.
bool SystemKeepsPageUse();
// Whether any page that a trim would give the page-out could leave at all,
// asked before the mark: a process with none is neither marked nor read.
// Linux: a present page of those ranges that this process alone maps, and
// without swap a file's page or one of an anonymous range that holds lazily
// freed pages, by pagemap; TRUE without asking where the ranges hold more
// pages than are worth a read. Windows cannot tell: every page of a working
// set could go, and the answer is TRUE.
BOOL FindPagesThatCouldLeave(HANDLE process, BOOL* any);
// Under --idle where the system has no swap, what a swap area would let the
// page-out take as well (--swap-estimate): from the call on, the marks clear
// the referenced bits of anonymous memory too, a process with a MiB of it is
// marked and its smaps read as one whose pages could leave, and after each
// FindUnusedRanges GetSwapWouldTakeBytes gives what of its unused ranges
// only swap could take (their private anonymous pages, lazily freed ones
// aside; 0 where there is swap). Windows, whose page files are always there,
// has none of it: FALSE, with ERROR_NOT_SUPPORTED.
bool SystemCanGoWithoutSwap();
BOOL EstimateWhatSwapWouldTake();
BOOL GetSwapWouldTakeBytes(HANDLE process, std::uint64_t* bytes);
// Clears the system's record of which pages the process has used, so that
// FindUnusedRanges can later tell the ranges it has not touched since.
// Linux: the referenced bits, by clear_refs. Windows keeps no such record:
// TRUE, and nothing is done.
BOOL ResetPageUse(HANDLE process);
// Finds the ranges that a trim would give the page-out and that the process
// has not touched since ResetPageUse, keeps them with the handle and gives
// their number. Windows cannot tell a used page from an unused one: every
// range counts as used, and the number is 0.
BOOL FindUnusedRanges(HANDLE process, DWORD* count);
// Empties the working set of the ranges the last FindUnusedRanges kept, and
// of nothing else.
BOOL EmptyUnusedWorkingSet(HANDLE process);

// The choice of processes, where Win32 has no calls of its own.
//
// Whether processes run in systemd units, so that a choice by unit means
// something (Linux).
bool SystemHasUnits();
// The table by which names compare without regard to case, an entry for
// each byte, or null where names keep their case (Linux). Windows: each
// one-byte character of the ANSI code page as the system upper-cases it
// (every letter, not ASCII alone); a lead byte of a double-byte code page
// maps to itself, and the byte after it is never folded.
const unsigned char* NameCaseTable();
// Whether the program's arguments hold its command line exactly. Windows
// hands a console program its arguments in the ANSI code page, and every
// character that the code page lacks comes as '?' or a look-alike: a
// pattern "λ.exe" would arrive as "?.exe" and match "x.exe". Linux takes
// the bytes as given.
bool CommandLineIsExact();
// The cgroup path ("/system.slice/cron.service") of the process that the
// snapshot has just delivered, under the same rule as OpenProcess: never
// that of a process that took its id over since. The process is not
// opened. FALSE where it cannot be read, or the system has no units.
BOOL GetProcessUnitPath(DWORD processId, CHAR* path, DWORD capacity, DWORD* length);
// The name that the process the snapshot has just delivered goes by of its
// own, where that is not its exe's file name (Linux: comm, at most 15
// bytes, made safe as the report's names are: Debian's redis-server runs
// an exe whose file name is redis-check-rdb), NUL-ended, under the same
// rule as OpenProcess. FALSE where it has none but that one, as on
// Windows, where a process goes by its exe's name.
BOOL GetProcessOwnName(DWORD processId, CHAR* name, DWORD capacity, DWORD* length);
// Whether '[' opens a set in a name pattern: Linux's shell wildcards have
// sets; Windows' own wildcards are '*' and '?' alone.
bool NamePatternsHaveSets();
// Brings `*length` bytes of UTF-8 text to the code page that the
// snapshot's names come in, in place (never longer), so that a settings
// file saved as UTF-8 names processes as they are named. Windows: the ANSI
// code page; FALSE where a character has no form there (nothing is
// guessed). Linux, whose names are bytes: the text is kept as written.
BOOL Utf8ToNameCodePage(CHAR* text, DWORD* length);
// A name as the snapshot gave it, in UTF-8, for a document that machines
// read: Windows, from the ANSI code page; Linux, as it is. Gives the bytes
// written to `buffer`, at most `capacity`; 0 where it cannot be converted.
DWORD NameAsUtf8(const CHAR* name, DWORD length, CHAR* buffer, DWORD capacity);

// What a run tells of its work beside the report, where Win32 has no calls
// of its own.
//
// When the opened process started, which with its id tells it from any
// later process of that id: Linux, clock ticks since the boot that
// BootIdentity names; Windows, its creation time.
BOOL GetProcessStartTime(HANDLE process, std::uint64_t* start);
// The page faults the process has taken so far: Linux, minflt and majflt
// of stat; Windows, PageFaultCount.
BOOL GetProcessPageFaults(HANDLE process, std::uint64_t* faults);
// Of those, the faults that had to read a page in (from a file or swap):
// Linux, majflt of stat, of the same reading as the GetProcessPageFaults
// just before where there was one. Windows keeps no such count per
// process: FALSE, with ERROR_NOT_SUPPORTED.
BOOL GetProcessMajorFaults(HANDLE process, std::uint64_t* faults);
// The bytes of a page: what one such fault brings in at the least (read-ahead
// may bring more in the same fault).
std::uint64_t PageBytes();
// Whether a trim takes only pages that no other process maps (Linux: the
// page-out leaves shared pages), so that what the trims of a run gave back
// sums every page once.
bool TrimLeavesSharedPages();
// The resident bytes of the ranges that the last FindUnusedRanges found in
// use, of those the page-out would be given. Windows: the whole working
// set, every range of which counts as used.
BOOL GetInUseBytes(HANDLE process, std::uint64_t* bytes);
// What a trim would take, found without trimming: of every range the
// page-out would be given, or with `unusedOnly` of those the last
// FindUnusedRanges kept, the pages that no other process maps, within the
// owner's rights, and anonymous ones only where they can go (Linux: by
// smaps). Windows: the pages of the working set that it shares with no
// other process, by QueryWorkingSet; 0 of unused ranges.
BOOL EstimateTrimBytes(HANDLE process, BOOL unusedOnly, std::uint64_t* bytes);

// A gentler trim than emptying, where the system has one.
//
// Whether the system keeps a memory priority per process, by which it takes
// the pages of a process of lower priority first when memory is needed and
// leaves them until then (Windows 8 and later, where kernel32 has
// SetProcessInformation). Linux keeps none.
bool SystemHasMemoryPriority();
// Sets the opened process's memory priority (ProcessMemoryPriority, a
// MEMORY_PRIORITY_INFORMATION), with PROCESS_SET_INFORMATION; FALSE where
// the system has no such priority or refuses it.
BOOL SetProcessInformation(HANDLE process, PROCESS_INFORMATION_CLASS informationClass, void* information,
                           DWORD size);

// The system's memory for a run's totals; a figure the system does not give
// is marked unknown. Pressure is the share of the last ten seconds in which
// some task waited for memory, or for I/O, in hundredths of a percent
// (Linux: the avg10 of /proc/pressure's "some" line).
struct MemoryFigures {
    std::uint64_t availableBytes = 0;
    std::uint64_t freeBytes = 0;
    std::uint64_t swapUsedBytes = 0;
    // The memory promised to processes, and how much the system may promise.
    std::uint64_t committedBytes = 0;
    std::uint64_t commitLimitBytes = 0;
    std::uint32_t memoryPressure = 0;
    std::uint32_t ioPressure = 0;
    bool freeKnown = false;
    bool swapKnown = false;
    bool commitKnown = false;
    bool memoryPressureKnown = false;
    bool ioPressureKnown = false;
    // Whether the system keeps such a figure at all (Linux does, where it
    // may still be unread; Windows keeps no free memory and no pressure),
    // so that a run's totals name it only where it could be known.
    bool freeKept = false;
    bool pressureKept = false;
};
// Linux: MemAvailable, MemFree, SwapTotal less SwapFree, Committed_AS and
// CommitLimit of meminfo, and the pressure files. Windows: the available
// physical memory (GlobalMemoryStatusEx), the page files in use
// (EnumPageFiles) and the commit charge and its limit (GetPerformanceInfo);
// it keeps no figure of free memory or of pressure.
BOOL GetMemoryFigures(MemoryFigures* figures);

// A stall budget (--stall-budget): from SetStallBudget on, each page-out
// goes in pieces, and after each the system's memory pressure decides
// whether it goes on, by the stall that the run has added since (the time
// some task waited for memory, less the host's own rate before) and by the
// stall added since the process's last piece began, read after a short
// settle. A process whose own piece raised it keeps the rest of its memory;
// once the run's stall passes the budget, no page-out goes on, and none is
// made after it. Linux with pressure stall information only: Windows, and a
// kernel without /proc/pressure/memory, keep no such figure (FALSE, with
// ERROR_NOT_SUPPORTED).
bool SystemHasMemoryStall();
BOOL SetStallBudget(std::uint32_t budgetMs);
// How the last page-out ended: whole, its rest kept for the pressure its
// own piece raised, or its rest kept for the budget spent during it.
enum class StallStop : std::uint8_t { None, PressureRose, BudgetSpent };
struct StallState {
    bool spent = false;  // no page-out is made from now on
    StallStop lastStop = StallStop::None;
    std::uint64_t addedUs = 0;
};
BOOL GetStallState(StallState* state);

// What else on the system takes memory back from processes, read only and
// never changed: the swap areas (of zram, what each holds and in how much
// memory), zswap where it is on, and each running DAMON scheme whose action
// is a page-out, the kernel's own DAMON_RECLAIM among them.
enum class SwapKind : std::uint8_t { File, Partition, Zram };
struct SwapArea {
    SwapKind kind = SwapKind::File;
    char name[128] = {};  // as the system lists it
    std::uint64_t sizeBytes = 0, usedBytes = 0;
    bool zramKnown = false;
    std::uint64_t storedBytes = 0, compressedBytes = 0;
};
enum class SchemeSource : std::uint8_t { DamonSysfs, DamonReclaim };
struct PageOutScheme {
    SchemeSource source = SchemeSource::DamonSysfs;
    DWORD kdamondPid = 0;
    // Its kdamond's, context's and scheme's numbers in the DAMON sysfs tree.
    std::uint32_t kdamond = 0, context = 0, scheme = 0;
    char operations[8] = {};  // "vaddr", "paddr", "fvaddr"; empty for DAMON_RECLAIM
    // The least time a region lay with at most `mostAccesses` sampled uses
    // of each `samples` before it goes (DAMON_RECLAIM: none at all).
    std::uint64_t minAgeMs = 0;
    std::uint64_t mostAccesses = 0, samples = 0;
    bool accessesKnown = false;
    // At most quotaBytes and quotaMs each resetMs; 0 for no such bound.
    std::uint64_t quotaBytes = 0, quotaMs = 0, resetMs = 0;
};
constexpr std::size_t MostSwapAreas = 32;
constexpr std::size_t MostPageOutSchemes = 32;
struct Reclaimers {
    SwapArea swaps[MostSwapAreas];
    std::uint32_t swapCount = 0;
    bool zswapOn = false;
    bool zswapKnown = false;  // its figures (meminfo's Zswapped: and Zswap:)
    std::uint64_t zswapStoredBytes = 0, zswapCompressedBytes = 0;
    PageOutScheme schemes[MostPageOutSchemes];
    std::uint32_t schemeCount = 0;
    // More than the lists hold were found.
    bool moreSwaps = false, moreSchemes = false;
};
// Linux: /proc/swaps, /sys/block/zramN/mm_stat, zswap's enabled parameter
// and meminfo, /sys/kernel/mm/damon/admin and damon_reclaim's parameters.
// Windows keeps none of these: FALSE, with ERROR_NOT_SUPPORTED.
BOOL GetReclaimers(Reclaimers* reclaimers);

}  // namespace os
