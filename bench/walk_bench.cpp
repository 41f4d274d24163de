// Measures a real pelmotrine walk against the floor (walk_floor beside this
// program: the plainest loop of the kernel calls that does the program's
// work with its guarantees and writes the same report) and against the bare
// page-out of the same ranges with no /proc reads at all, over the same
// processes; beside them the same program under --idle, whose CPU time is
// that of a run without its wait, since a wait takes none; optionally a
// previous pelmotrine too. It runs in a PID namespace of its own, with its
// own /proc, so that every walk sees and trims only the bench's processes.
//
// Usage (as root):
//   walk_bench PELMOTRINE [--previous OLD] [--workload file|anon|lazyfree|sleep|all] [--hold-lazily-freed MIB]
//              [--lock-hold MIB] SCRATCH_DIR [N ...]
// With N extra processes (default 100, 1000 and 4000) of the workload, each
// walk_child beside the bench, exec'ed, as a machine's processes are:
//   file      each holds 1 MiB of a disk file mapped and touched;
//   anon      each holds 4 MiB of written private anonymous memory;
//   lazyfree  each holds 4 MiB written and then freed lazily (MADV_FREE);
//   sleep     each holds nothing of its own: a sleeper, as most of a large
//             machine's processes are (not in "all").
// With --hold-lazily-freed one more process holds MIB MiB freed lazily,
// which opens the program's test for such pages (16 MiB or more).
// It prints a table and writes walk_bench.csv into SCRATCH_DIR: the CPU time
// per listed process of each (median of paired runs on freshly touched
// memory) and the medians of their ratios with their spread (the lowest and
// highest of the paired runs), the kernel calls per process of
// the program and the floor (counted by strace on a run of its own, so the
// timing stays clean), the peak resident memory of both, the memory each
// gave back from the extra processes (read by the bench around each run),
// and the time one read of a child's smaps_rollup takes; beside --idle=1
// with all children idle the same with every child touching all its memory
// during the wait (busy). With --lock-hold, after the table, the longest
// wait of a target's own mmap while the program's calls of each kind (the
// page-out, the mark, the smaps read, the pagemap test) held the memory map
// of MIB MiB (see MeasureLockHold). The recorded run is the program under --totals,
// --state and --json, beside its plain run. The idle floor (walk_floor
// --idle-floor=1: the marks, the wait, one smaps read and the page-out of
// the unused ranges) is set against --idle=1, and the gated floor (the same,
// with pagemap asked first) against the idle floor.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <string_view>
#include <string>
#include <vector>

#include "bench/child_signals.h"
#include "pelmotrine/report_texts.h"
#include "platform/linux/page_out.h"
#include "platform/linux/page_out_policy.h"
#include "platform/linux/proc_text.h"

namespace {

enum class Workload { File, Anonymous, LazyFree, Sleep };

const char* NameOf(Workload workload) {
    switch (workload) {
    case Workload::File: return "file";
    case Workload::Anonymous: return "anon";
    case Workload::LazyFree: return "lazyfree";
    case Workload::Sleep: return "sleep";
    }
    return "?";
}

constexpr std::size_t FileChildBytes = 1u << 20;
constexpr std::size_t AnonymousChildBytes = 4u << 20;
// Each child's part of the file starts on its own 2 MiB boundary: a large
// page-cache folio never spans two children, which would make it shared and
// leave it to both walks alike.
constexpr std::size_t ChildStride = 2u << 20;
constexpr int Pairs = 10;
constexpr std::size_t Page = 4096;

struct Children {
    std::vector<pid_t> pids;
    int doneRead = -1;
};

void WaitForTouches(const Children& children) {
    std::size_t seen = 0;
    char buffer[4096];
    while (seen < children.pids.size()) {
        ssize_t got = read(children.doneRead, buffer, sizeof buffer);
        if (got <= 0) {
            std::perror("children");
            std::exit(1);
        }
        seen += static_cast<std::size_t>(got);
    }
}

// Freshly faulted pages sit in per-CPU batches until drained; dropping the
// file's unmapped cache drains them on every CPU, so reclaim can see them.
void SettlePageLists(int fd) { posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

// Each child is walk_child, beside the bench, exec'ed: it maps its memory,
// touches it, and touches it again on SIGUSR1, saying so by one byte on the
// pipe each time; the signals are blocked before the fork and stay so.
[[noreturn]] void ExecChild(const std::string& childPath, Workload workload, const std::string& dataPath,
                            std::size_t index, int doneWrite) {
    std::string indexText = std::to_string(index), done = std::to_string(doneWrite);
    std::string mib = std::to_string(AnonymousChildBytes >> 20);
    std::vector<const char*> argv = {childPath.c_str(), NameOf(workload)};
    if (workload == Workload::File)
        argv.insert(argv.end(), {dataPath.c_str(), indexText.c_str()});
    else if (workload != Workload::Sleep)
        argv.push_back(mib.c_str());
    argv.insert(argv.end(), {done.c_str(), nullptr});
    execv(childPath.c_str(), const_cast<char* const*>(argv.data()));
    _exit(127);
}

Children StartChildren(const std::string& childPath, Workload workload, int fd, const std::string& dataPath,
                       std::size_t count) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        std::exit(1);
    sigset_t signals = ChildSignals();
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    Children children;
    children.doneRead = pipeFds[0];
    for (std::size_t i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(pipeFds[0]);
            ExecChild(childPath, workload, dataPath, i, pipeFds[1]);
        }
        if (pid < 0) {
            std::perror("fork");
            std::exit(1);
        }
        children.pids.push_back(pid);
    }
    close(pipeFds[1]);
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
    WaitForTouches(children);
    SettlePageLists(fd);
    return children;
}

void Retouch(const Children& children, int fd) {
    for (pid_t pid : children.pids)
        kill(pid, SIGUSR1);
    WaitForTouches(children);
    SettlePageLists(fd);
}

void StopChildren(Children& children) {
    for (pid_t pid : children.pids)
        kill(pid, SIGTERM);
    for (pid_t pid : children.pids)
        waitpid(pid, nullptr, 0);
    close(children.doneRead);
}

// A whole file, read in the plainest way.
std::string ReadFile(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    return text;
}

// CPU time, user and system, of a finished child.
double CpuSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct WalkResult {
    double cpuSeconds = 0;
    long peakKb = 0;
    int status = -1;
    std::string report;
};

// Runs a walk as a program of its own, its standard output to `reportPath`,
// so that each contestant's CPU time and peak are measured alike and none
// shares pages with the bench.
// `during`, where given, runs while the walk does, from the bench.
WalkResult RunWalk(const char* program, const char* argument, const std::string& reportPath,
                   void (*during)(const void*) = nullptr, const void* context = nullptr) {
    WalkResult result;
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(reportPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        const char* argv[] = {program, argument, nullptr};
        execv(program, const_cast<char* const*>(argv));
        _exit(127);
    }
    if (during != nullptr)
        during(context);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    result.cpuSeconds = CpuSeconds(usage);
    result.peakKb = usage.ru_maxrss;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.report = ReadFile(reportPath);
    return result;
}

// statm and stat are one record each: one read.
std::string ReadRecordAt(int directory, const char* name) {
    char buffer[4096];
    int fd = openat(directory, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    ssize_t got = read(fd, buffer, sizeof buffer);
    close(fd);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

long ResidentPages(int directory) {
    std::uint64_t size = 0, pages = 0;
    return ParseStatmPages(ReadRecordAt(directory, "statm"), &size, &pages) ? static_cast<long>(pages) : 0;
}

// The bare page-out: for every process the floor would page out, the same
// ranges, found beforehand by the floor (untimed); the timed program opens
// a pidfd, pages out and closes, and reads nothing of /proc.
std::size_t BareWalk(const std::string& path) {
    std::string data = ReadFile(path);
    std::uint64_t listed = 0;
    if (data.size() < sizeof listed)
        return 0;
    std::memcpy(&listed, data.data(), sizeof listed);
    std::vector<iovec> ranges;
    for (std::size_t at = sizeof listed; at + 8 <= data.size();) {
        std::int32_t pid = 0;
        std::uint32_t count = 0;
        std::memcpy(&pid, data.data() + at, 4);
        std::memcpy(&count, data.data() + at + 4, 4);
        at += 8;
        ranges.resize(count);
        std::memcpy(ranges.data(), data.data() + at, count * sizeof(iovec));
        at += count * sizeof(iovec);
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0u));
        if (pidfd < 0)
            continue;
        PageOutRanges(pidfd, ranges);
        close(pidfd);
    }
    return static_cast<std::size_t>(listed);
}


// The children's resident memory in KB, read by the bench around each run,
// so that what each contestant gave back is read alike.
long ChildrenResidentKb(const std::vector<pid_t>& children) {
    long pages = 0;
    for (pid_t pid : children) {
        char path[32];
        std::snprintf(path, sizeof path, "/proc/%d", pid);
        int directory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory >= 0) {
            pages += ResidentPages(directory);
            close(directory);
        }
    }
    return pages * (sysconf(_SC_PAGESIZE) / 1024);
}


// One open, read and close of each child's smaps_rollup, in CPU time per
// child: what the program adds per process where there is no swap.
double RollupMicroseconds(const std::vector<pid_t>& children) {
    timespec start{}, stop{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    for (pid_t pid : children) {
        char path[48];
        std::snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
        (void)ReadRecordAt(AT_FDCWD, path);
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &stop);
    double seconds = static_cast<double>(stop.tv_sec - start.tv_sec) + static_cast<double>(stop.tv_nsec - start.tv_nsec) / 1e9;
    return seconds * 1e6 / static_cast<double>(children.size());
}

// Kernel calls of one traced run of `command` (a shell command with its own
// redirections), all its processes together: the calls column of strace's
// summary, summed over the syscall lines.
long TracedCalls(const std::string& command, const std::string& scratch) {
    std::string trace = scratch + "/walk_bench.calls";
    std::string line = "strace -f -c -o " + trace + " " + command;
    if (std::system(line.c_str()) != 0)
        return -1;
    std::string text = ReadFile(trace);
    long calls = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string row = text.substr(at, end - at);
        at = end + 1;
        // "% time  seconds  usecs/call  calls  [errors]  syscall"
        char* cursor = const_cast<char*>(row.c_str());
        char* next = nullptr;
        std::strtod(cursor, &next);
        if (next == cursor || row.find("total") != std::string::npos)
            continue;
        std::strtod(next, &next);
        std::strtol(next, &next, 10);
        calls += std::strtol(next, nullptr, 10);
    }
    return calls;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A report's blocks: each ends with an empty line, as the banner does.
std::size_t BlockCount(const std::string& report) {
    std::size_t count = 0;
    for (std::size_t at = report.find("\r\n\r\n"); at != std::string::npos; at = report.find("\r\n\r\n", at + 2))
        ++count;
    return count > 0 ? count - 1 : 0;
}

// Whether a report shows every child opened and measured before its trim.
bool MeasuresEveryChild(const std::string& report, const std::vector<pid_t>& children) {
    for (pid_t pid : children) {
        std::string block = ": " + std::to_string(pid) + "\r\n" + std::string(texts::BeforePrefix);
        if (report.find(block) == std::string::npos)
            return false;
    }
    return true;
}

enum Contestant { Program, Previous, Floor, Bare, Idle, BusyIdle, Recorded, IdleFloor, GatedFloor };

struct Case {
    Workload workload;
    std::size_t n;
    const char* pelmotrine;
    const char* previous;  // or null
    const char* self;
    std::string floor;
    std::string child;
    std::string scratch;
    // MiB held freed lazily by one more process while the case runs, which
    // opens the program's test for lazily freed pages; 0 for none.
    std::size_t heldLazilyFreedMib = 0;
};

struct CaseResult {
    std::size_t processes = 0;
    std::map<Contestant, std::vector<double>> microseconds;  // per process, per pair
    std::vector<double> overPrevious, overBare, floorOverBare, idleOverProgram, busyOverProgram, recordedOverProgram;
    // The program against the floor of its own work.
    std::vector<double> overFloor;
    // The idle run and the gated floor against the idle floor.
    std::vector<double> idleOverIdleFloor, gatedOverIdleFloor;
    double receiptBytesPerProcess = 0;
    std::map<Contestant, long> givenKb;                       // from the first pair
    std::map<Contestant, long> peakKb;
    int failed = 0;
    bool reportsAlike = true;
    double rollupUs = 0;
    double programCalls = 0, floorCalls = 0;                  // per process
};

// Kernel calls per listed process of one traced run of `program`.
double TracedCallsPerProcess(const std::string& program, const std::string& scratch) {
    std::string report = scratch + "/walk_bench.traced";
    long calls = TracedCalls(program + " > " + report + " 2>/dev/null", scratch);
    return static_cast<double>(calls) / static_cast<double>(std::max<std::size_t>(BlockCount(ReadFile(report)), 1));
}

// Half a second into the one-second wait of --idle=1, well after the marks
// of 4,000 processes, every child touches all its memory again: the busy
// case, where each process ran and used what it holds.
void TouchDuringTheWait(const void* context) {
    const Children& children = *static_cast<const Children*>(context);
    usleep(500000);
    for (pid_t pid : children.pids)
        kill(pid, SIGUSR1);
    WaitForTouches(children);
}

// The recorded run: --totals, --state and --json, given in a settings file.
// Its receipt is put back before each run as the one it starts from, made
// after a first, untimed one, every trim in it marked as having given
// nothing: each run reads and matches a whole receipt, as a periodic run
// does, and none spares a process, which would save it the trim.
std::string RecordedSettings(const Case& c) { return c.scratch + "/walk_bench.settings"; }
std::string ReceiptPath(const Case& c) { return c.scratch + "/walk_bench.receipt"; }

void WriteFile(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fclose(file) != 0)
        std::exit(1);
}

// The receipt with each entry's given back (its third field) made 0.
std::string GivingNothing(const std::string& receipt) {
    std::string start;
    std::size_t at = 0, line = 0;
    while (at < receipt.size()) {
        std::size_t end = receipt.find('\n', at);
        std::string row = receipt.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? receipt.size() : end + 1;
        if (++line > 4) {
            std::size_t second = row.find(' ', row.find(' ') + 1), third = row.find(' ', second + 1);
            row = row.substr(0, second + 1) + "0" + row.substr(third);
        }
        start += row + "\n";
    }
    return start;
}

WalkResult RunContestant(const Case& c, Contestant who, const Children& children) {
    std::string report = c.scratch + "/walk_bench.report";
    if (who == Recorded) {
        WriteFile(ReceiptPath(c), ReadFile(ReceiptPath(c) + ".start"));
        return RunWalk(c.pelmotrine, ("--settings=" + RecordedSettings(c)).c_str(), report);
    }
    switch (who) {
    case Program: return RunWalk(c.pelmotrine, nullptr, report);
    case Previous: return RunWalk(c.previous, nullptr, report);
    case Floor: return RunWalk(c.floor.c_str(), nullptr, report);
    case Idle: return RunWalk(c.pelmotrine, "--idle=1", report);
    case BusyIdle: return RunWalk(c.pelmotrine, "--idle=1", report, TouchDuringTheWait, &children);
    case IdleFloor: return RunWalk(c.floor.c_str(), "--idle-floor=1", report);
    case GatedFloor: return RunWalk(c.floor.c_str(), "--gated-floor=1", report);
    default: break;
    }
    std::string targets = c.scratch + "/walk_bench.bare";
    if (RunWalk(c.floor.c_str(), ("--ranges-to=" + targets).c_str(), report).status != 0)
        std::exit(1);
    return RunWalk(c.self, ("--bare=" + targets).c_str(), report);
}

CaseResult RunCase(const Case& c) {
    CaseResult result;
    // The file workload's data; for the others one page, whose cache drop
    // drains the page lists all the same.
    std::string dataPath = c.scratch + "/walk_bench.data";
    int fd = open(dataPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    off_t bytes = c.workload == Workload::File ? static_cast<off_t>(c.n * ChildStride) : static_cast<off_t>(Page);
    if (fd < 0 || ftruncate(fd, bytes) != 0) {
        std::perror(dataPath.c_str());
        std::exit(1);
    }
    Children children = StartChildren(c.child, c.workload, fd, dataPath, c.n);
    Children held;
    if (c.heldLazilyFreedMib > 0) {
        // Not one of the children whose memory is measured.
        int pipeFds[2];
        if (pipe(pipeFds) != 0)
            std::exit(1);
        pid_t pid = fork();
        if (pid == 0) {
            close(pipeFds[0]);
            std::string mib = std::to_string(c.heldLazilyFreedMib), done = std::to_string(pipeFds[1]);
            const char* argv[] = {c.child.c_str(), "lazyfree", mib.c_str(), done.c_str(), nullptr};
            execv(c.child.c_str(), const_cast<char* const*>(argv));
            _exit(127);
        }
        close(pipeFds[1]);
        held = {{pid}, pipeFds[0]};
        WaitForTouches(held);
        SettlePageLists(fd);
    }
    WriteFile(RecordedSettings(c), "--totals\n--state " + ReceiptPath(c) + "\n--json " + c.scratch +
                                       "/walk_bench.json\n");
    unlink(ReceiptPath(c).c_str());
    RunWalk(c.pelmotrine, ("--settings=" + RecordedSettings(c)).c_str(), c.scratch + "/walk_bench.report");
    std::string receipt = ReadFile(ReceiptPath(c));
    WriteFile(ReceiptPath(c) + ".start", GivingNothing(receipt));
    std::size_t entries = static_cast<std::size_t>(std::count(receipt.begin(), receipt.end(), '\n'));
    result.receiptBytesPerProcess = entries > 4 ? static_cast<double>(receipt.size()) / static_cast<double>(entries - 4) : 0;
    std::vector<Contestant> order = {Program, Idle, BusyIdle, Recorded, Floor, Bare, IdleFloor, GatedFloor};
    if (c.previous != nullptr)
        order.insert(order.begin() + 1, Previous);

    // Paired runs over the same processes, each on freshly touched memory,
    // the contestants taking turns at going first.
    for (int pair = 0; pair < Pairs; ++pair) {
        std::map<Contestant, double> perProcess;
        for (std::size_t turn = 0; turn < order.size(); ++turn) {
            Contestant who = order[(static_cast<std::size_t>(pair) + turn) % order.size()];
            Retouch(children, fd);
            long before = ChildrenResidentKb(children.pids);
            WalkResult walk = RunContestant(c, who, children);
            long given = before - ChildrenResidentKb(children.pids);
            // The bare page-out lists no report: it says how many processes
            // it went through.
            // The recorded run's totals end with one more empty line.
            std::size_t processes = who == Bare       ? std::strtoul(walk.report.c_str(), nullptr, 10)
                                    : who == Recorded ? BlockCount(walk.report) - 1
                                                      : BlockCount(walk.report);
            result.failed += walk.status != 0;
            if (who != Bare)
                result.reportsAlike = result.reportsAlike && MeasuresEveryChild(walk.report, children.pids);
            if (who == Program)
                result.processes = processes;
            result.peakKb[who] = std::max(result.peakKb[who], walk.peakKb);
            perProcess[who] = walk.cpuSeconds * 1e6 / static_cast<double>(std::max<std::size_t>(processes, 1));
            result.microseconds[who].push_back(perProcess[who]);
            if (pair == 0)
                result.givenKb[who] = given;
        }
        if (c.previous != nullptr)
            result.overPrevious.push_back(perProcess[Program] / perProcess[Previous]);
        result.overBare.push_back(perProcess[Program] / perProcess[Bare]);
        result.floorOverBare.push_back(perProcess[Floor] / perProcess[Bare]);
        result.overFloor.push_back(perProcess[Program] / perProcess[Floor]);
        result.idleOverProgram.push_back(perProcess[Idle] / perProcess[Program]);
        result.busyOverProgram.push_back(perProcess[BusyIdle] / perProcess[Program]);
        result.recordedOverProgram.push_back(perProcess[Recorded] / perProcess[Program]);
        result.idleOverIdleFloor.push_back(perProcess[Idle] / perProcess[IdleFloor]);
        result.gatedOverIdleFloor.push_back(perProcess[GatedFloor] / perProcess[IdleFloor]);
    }
    Retouch(children, fd);
    result.rollupUs = RollupMicroseconds(children.pids);
    Retouch(children, fd);
    result.programCalls = TracedCallsPerProcess(c.pelmotrine, c.scratch);
    Retouch(children, fd);
    result.floorCalls = TracedCallsPerProcess(c.floor, c.scratch);
    StopChildren(children);
    if (!held.pids.empty())
        StopChildren(held);
    close(fd);
    unlink(dataPath.c_str());
    return result;
}

// The longest time one mmap and munmap of a page took in a target of `mib`
// MiB while the program's calls of one kind held its memory map. Each kind
// has a run of its own over the one target (the process besides the bench):
//   page-out  a plain run over a file the target read once, all of it idle:
//             the page-out, in calls whose size the program chooses;
//   mark      --idle=2 over the same file, the target reading all of it
//             again and again (busy): the longest wait from the start to the
//             middle of the wait, which the mark of clear_refs alone fills,
//             one call over the whole process;
//   smaps     the same run from the middle of the wait to its end: the smaps
//             read of the busy target, of which nothing is unused, so that no
//             page-out follows; the kernel shows one mapping whole in a read;
//   pagemap   --idle=1 over anonymous memory without swap: the test of
//             pagemap before the mark finds nothing that could leave, in
//             reads whose size the program chooses.
enum class HoldKind { PageOut, Mark, Smaps, Pagemap };

struct LockHold {
    double markMs = 0;  // the mark's window, where the run has one
    double longestMs = 0;
    double cpuSeconds = 0;
    int status = -1;
    long givenKb = 0;
};

double LongestWaitSinceLast(pid_t pid, int doneRead) {
    std::uint64_t longest = 0;
    kill(pid, SIGUSR1);
    if (read(doneRead, &longest, sizeof longest) != sizeof longest)
        std::exit(1);
    return static_cast<double>(longest) / 1000;
}

// What the mark's window saw: read half-way through a wait of two seconds.
struct MarkWindow {
    pid_t pid;
    int doneRead;
    double longestMs;
};

void ReadMarkWindow(const void* context) {
    auto* window = static_cast<MarkWindow*>(const_cast<void*>(context));
    usleep(1000 * 1000);
    window->longestMs = LongestWaitSinceLast(window->pid, window->doneRead);
}

LockHold MeasureLockHold(const Case& c, const char* program, HoldKind kind, std::size_t mib) {
    bool file = kind != HoldKind::Pagemap;
    bool busy = kind == HoldKind::Mark || kind == HoldKind::Smaps;
    std::string dataPath = c.scratch + "/walk_bench.hold";
    int fd = -1;
    if (file) {
        // Written, synced and dropped from the cache, so that the target
        // reads clean pages of its own from disk; a hole's pages would not
        // be paged out alike.
        fd = open(dataPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<char> chunk(1u << 20, 'x');
        for (std::size_t i = 0; fd >= 0 && i < mib; ++i) {
            if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
                std::exit(1);
        }
        if (fd < 0 || fsync(fd) != 0)
            std::exit(1);
        SettlePageLists(fd);
    }
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        std::exit(1);
    sigset_t signals = ChildSignals();
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        std::string size = std::to_string(mib), done = std::to_string(pipeFds[1]);
        std::vector<const char*> argv = {c.child.c_str(), "hold", file ? "file" : "anon"};
        if (file)
            argv.push_back(dataPath.c_str());
        argv.insert(argv.end(), {size.c_str(), done.c_str()});
        if (busy)
            argv.push_back("busy");
        argv.push_back(nullptr);
        execv(c.child.c_str(), const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    close(pipeFds[1]);
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
    Children target{{pid}, pipeFds[0]};
    WaitForTouches(target);
    if (fd >= 0)
        SettlePageLists(fd);
    LongestWaitSinceLast(pid, target.doneRead);
    long before = ChildrenResidentKb(target.pids);
    MarkWindow window{pid, target.doneRead, 0};
    const char* argument = kind == HoldKind::PageOut ? nullptr : busy ? "--idle=2" : "--idle=1";
    WalkResult walk = RunWalk(program, argument, c.scratch + "/walk_bench.report", busy ? ReadMarkWindow : nullptr,
                              &window);
    LockHold hold{window.longestMs, LongestWaitSinceLast(pid, target.doneRead), walk.cpuSeconds, walk.status,
                  before - ChildrenResidentKb(target.pids)};
    StopChildren(target);
    if (fd >= 0) {
        close(fd);
        unlink(dataPath.c_str());
    }
    return hold;
}

void PrintLockHolds(const Case& c, std::size_t mib) {
    struct Row {
        HoldKind kind;
        const char* name;
        const char* run;
        const char* size;
    } rows[] = {
        {HoldKind::PageOut, "page-out", "plain run, file read once", "chosen: 64 MiB a call"},
        {HoldKind::Mark, "mark", "--idle=2, file read again and again", "the kernel's: the whole process"},
        {HoldKind::Smaps, "smaps", "--idle=2, file read again and again", "the kernel's: a mapping a read"},
        {HoldKind::Pagemap, "pagemap", "--idle=1, anonymous, no swap", "chosen: 512 pages a read"},
    };
    std::printf("lock hold of a %zu MiB target: longest mmap+munmap while the calls of each kind ran\n", mib);
    std::printf("%-9s %-37s %-32s %9s %9s %10s %6s %s\n", "call", "run", "size of a call", "longest", "walk CPU",
                "given KiB", "status", "binary");
    // The mark and the smaps read come from one run of each binary.
    std::map<const char*, LockHold> busyRuns;
    for (const Row& row : rows) {
        for (const char* program : {c.pelmotrine, c.previous}) {
            if (program == nullptr)
                continue;
            bool busy = row.kind == HoldKind::Mark || row.kind == HoldKind::Smaps;
            if (busy && busyRuns.find(program) == busyRuns.end())
                busyRuns[program] = MeasureLockHold(c, program, HoldKind::Mark, mib);
            LockHold hold = busy ? busyRuns[program] : MeasureLockHold(c, program, row.kind, mib);
            double longest = row.kind == HoldKind::Mark ? hold.markMs : hold.longestMs;
            std::printf("%-9s %-37s %-32s %6.1f ms %7.3f s %10ld %6d %s\n", row.name, row.run, row.size, longest,
                        hold.cpuSeconds, hold.givenKb, hold.status, program == c.pelmotrine ? "program" : "previous");
            std::fflush(stdout);
        }
    }
}

std::string Figure(const std::map<Contestant, std::vector<double>>& values, Contestant who) {
    auto found = values.find(who);
    if (found == values.end())
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", Median(found->second));
    return text;
}

std::string Ratio(const std::vector<double>& ratios) {
    if (ratios.empty())
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", Median(ratios));
    return text;
}

// The lowest and highest of the paired runs' ratios.
std::string Spread(const std::vector<double>& ratios) {
    if (ratios.empty())
        return "-";
    char text[32];
    auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::snprintf(text, sizeof text, "%.3f-%.3f", *low, *high);
    return text;
}

std::string Kilobytes(const std::map<Contestant, long>& given, Contestant who) {
    auto found = given.find(who);
    return found == given.end() ? "-" : std::to_string(found->second);
}

void PrintHeader() {
    std::printf("%-8s %5s %6s %9s %9s %9s %9s %7s %11s %7s %11s %7s %11s %8s %8s %8s %9s %8s %9s %9s %9s %9s %8s "
                "%9s %7s %9s %9s %11s %9s %7s %11s %9s %9s %7s %11s %8s %8s %7s %11s %8s %8s %7s %11s %8s %8s %7s %11s\n",
                "workload", "N", "procs", "prog us/p", "prev us/p", "floor us", "bare us", "p/prev", "p/prev of",
                "p/bare", "p/bare of", "f/bare", "f/bare of", "prog c/p", "flr c/p", "peak KiB", "prev peak",
                "flr peak", "prog KiB", "prev KiB", "floor KiB", "bare KiB", "rollup", "idle us/p", "i/prog",
                "idle peak", "idle KiB", "i/prog of", "busy us/p", "b/prog", "b/prog of", "busy KiB", "rec us/p",
                "r/prog", "r/prog of", "rcpt B/p", "ifl us/p", "i/ifl", "i/ifl of", "ifl KiB", "gfl us/p", "g/ifl",
                "g/ifl of", "gfl KiB", "rec peak", "p/flr", "p/flr of");
}

void PrintRow(FILE* csv, const Case& c, const CaseResult& r) {
    // The same figures for the table and the file, in that order.
    std::string figures[] = {
        Figure(r.microseconds, Program), Figure(r.microseconds, Previous), Figure(r.microseconds, Floor),
        Figure(r.microseconds, Bare),    Ratio(r.overPrevious),            Ratio(r.overBare),
        Ratio(r.floorOverBare),          Kilobytes(r.peakKb, Program),     Kilobytes(r.peakKb, Previous),
        Kilobytes(r.peakKb, Floor),      Kilobytes(r.givenKb, Program),    Kilobytes(r.givenKb, Previous),
        Kilobytes(r.givenKb, Floor),     Kilobytes(r.givenKb, Bare),       Figure(r.microseconds, Idle),
        Ratio(r.idleOverProgram),        Kilobytes(r.peakKb, Idle),        Kilobytes(r.givenKb, Idle),
        Spread(r.overPrevious),          Spread(r.overBare),               Spread(r.floorOverBare),
        Spread(r.idleOverProgram),       Figure(r.microseconds, BusyIdle), Ratio(r.busyOverProgram),
        Spread(r.busyOverProgram),       Kilobytes(r.givenKb, BusyIdle),   Figure(r.microseconds, Recorded),
        Ratio(r.recordedOverProgram),    Spread(r.recordedOverProgram),    Figure(r.microseconds, IdleFloor),
        Ratio(r.idleOverIdleFloor),      Spread(r.idleOverIdleFloor),      Kilobytes(r.givenKb, IdleFloor),
        Figure(r.microseconds, GatedFloor), Ratio(r.gatedOverIdleFloor),   Spread(r.gatedOverIdleFloor),
        Kilobytes(r.givenKb, GatedFloor), Kilobytes(r.peakKb, Recorded), Ratio(r.overFloor),
        Spread(r.overFloor)};
    constexpr std::size_t Count = sizeof figures / sizeof figures[0];
    const char* f[Count];
    for (std::size_t i = 0; i < Count; ++i)
        f[i] = figures[i].c_str();
    const char* note = r.failed != 0 ? "  (a run failed)" : !r.reportsAlike ? "  (a report lacks a child)" : "";
    std::printf("%-8s %5zu %6zu %9s %9s %9s %9s %7s %11s %7s %11s %7s %11s %8.2f %8.2f %8s %9s %8s %9s %9s %9s %9s "
                "%8.1f %9s %7s %9s %9s %11s %9s %7s %11s %9s %9s %7s %11s %8.1f %8s %7s %11s %8s %8s %7s %11s %8s %8s %7s %11s%s\n",
                NameOf(c.workload), c.n, r.processes, f[0], f[1], f[2], f[3], f[4], f[18], f[5], f[19], f[6], f[20],
                r.programCalls, r.floorCalls, f[7], f[8], f[9], f[10], f[11], f[12], f[13], r.rollupUs, f[14], f[15],
                f[16], f[17], f[21], f[22], f[23], f[24], f[25], f[26], f[27], f[28], r.receiptBytesPerProcess, f[29],
                f[30], f[31], f[32], f[33], f[34], f[35], f[36], f[37], f[38], f[39], note);
    std::fprintf(csv, "%s,%zu,%zu,%s,%s,%s,%s,%s,%s,%s,%.2f,%.2f,%s,%s,%s,%s,%s,%s,%s,%.1f,%s,%s,%s,%s,%s,%s,%s,%zu,"
                      "%s,%s,%s,%s,%s,%s,%s,%s,%.1f,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s\n",
                 NameOf(c.workload), c.n, r.processes, f[0], f[1], f[2], f[3], f[4], f[5], f[6], r.programCalls,
                 r.floorCalls, f[7], f[8], f[9], f[10], f[11], f[12], f[13], r.rollupUs, f[14], f[15], f[16], f[17],
                 f[18], f[19], f[20], c.heldLazilyFreedMib, f[21], f[22], f[23], f[24], f[25], f[26], f[27], f[28],
                 r.receiptBytesPerProcess, f[29], f[30], f[31], f[32], f[33], f[34], f[35], f[36], f[37], f[38], f[39]);
    std::fflush(stdout);
    std::fflush(csv);
}

// The path of a program beside this one.
std::string Beside(const char* self, const char* name) {
    std::string path(self);
    return path.substr(0, path.rfind('/') + 1) + name;
}

}  // namespace

int main(int argc, char** argv) {
    // The bare page-out alone: one walk; the processes it went through on
    // standard output.
    if (argc >= 2 && std::string_view(argv[1]).starts_with("--bare=")) {
        std::printf("%zu\n", BareWalk(argv[1] + 7));
        return 0;
    }
    // Everything else in a PID namespace of its own, as its init.
    if (getpid() != 1) {
        std::vector<char*> inside = {const_cast<char*>("unshare"), const_cast<char*>("--pid"),
                                     const_cast<char*>("--fork"), const_cast<char*>("--mount-proc"),
                                     const_cast<char*>("--kill-child")};
        inside.insert(inside.end(), argv, argv + argc);
        inside.push_back(nullptr);
        execvp("unshare", inside.data());
        std::perror("unshare");
        return 1;
    }
    Case c{Workload::File, 0, argc >= 2 ? argv[1] : nullptr, nullptr, nullptr, {}, {}, {}, 0};
    std::vector<Workload> workloads;
    std::vector<std::size_t> counts;
    std::size_t lockHoldMib = 0;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--previous" && i + 1 < argc) {
            c.previous = argv[++i];
        } else if (arg == "--lock-hold" && i + 1 < argc) {
            lockHoldMib = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--hold-lazily-freed" && i + 1 < argc) {
            c.heldLazilyFreedMib = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--workload" && i + 1 < argc) {
            std::string_view name = argv[++i];
            for (Workload w : {Workload::File, Workload::Anonymous, Workload::LazyFree, Workload::Sleep}) {
                if (name == NameOf(w) || (name == "all" && w != Workload::Sleep))
                    workloads.push_back(w);
            }
        } else if (c.scratch.empty() && !arg.empty() && (arg[0] < '0' || arg[0] > '9')) {
            c.scratch = argv[i];
        } else {
            counts.push_back(std::strtoull(argv[i], nullptr, 10));
        }
    }
    // The scratch folder is asked for: the bench writes large files there.
    if (c.pelmotrine == nullptr || c.scratch.empty()) {
        std::fprintf(stderr, "usage: walk_bench PELMOTRINE [--previous OLD] [--workload file|anon|lazyfree|sleep|all] "
                             "[--hold-lazily-freed MIB] [--lock-hold MIB] SCRATCH_DIR [N ...]\n");
        return 2;
    }
    // --lock-hold alone measures the lock holds alone.
    bool tableAsked = !(lockHoldMib > 0 && workloads.empty() && counts.empty());
    if (workloads.empty() && tableAsked)
        workloads = {Workload::File};
    if (counts.empty() && tableAsked)
        counts = {100, 1000, 4000};
    char self[PATH_MAX];
    ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
    self[selfLength > 0 ? selfLength : 0] = '\0';
    c.self = self;
    c.floor = Beside(self, "walk_floor");
    c.child = Beside(self, "walk_child");

    std::string csvPath = c.scratch + "/walk_bench.csv";
    FILE* csv = std::fopen(csvPath.c_str(), "w");
    std::fprintf(csv, "workload,n,processes,program_cpu_us_per_process,previous_cpu_us_per_process,"
                      "floor_cpu_us_per_process,bare_cpu_us_per_process,program_over_previous,program_over_bare,"
                      "floor_over_bare,program_calls_per_process,floor_calls_per_process,peak_rss_kb,"
                      "previous_peak_rss_kb,floor_peak_rss_kb,program_given_back_kb,previous_given_back_kb,floor_given_back_kb,"
                      "bare_given_back_kb,smaps_rollup_read_us,idle_cpu_us_per_process,idle_over_program,"
                      "idle_peak_rss_kb,idle_given_back_kb,program_over_previous_spread,program_over_bare_spread,"
                      "floor_over_bare_spread,held_lazily_freed_mib,idle_over_program_spread,"
                      "busy_idle_cpu_us_per_process,busy_idle_over_program,busy_idle_over_program_spread,"
                      "busy_idle_given_back_kb,recorded_cpu_us_per_process,recorded_over_program,"
                      "recorded_over_program_spread,receipt_bytes_per_process,idle_floor_cpu_us_per_process,"
                      "idle_over_idle_floor,idle_over_idle_floor_spread,idle_floor_given_back_kb,"
                      "gated_floor_cpu_us_per_process,gated_over_idle_floor,gated_over_idle_floor_spread,"
                      "gated_floor_given_back_kb,recorded_peak_rss_kb,program_over_floor,program_over_floor_spread\n");
    PrintHeader();
    for (Workload workload : workloads) {
        for (std::size_t n : counts) {
            c.workload = workload;
            c.n = n;
            PrintRow(csv, c, RunCase(c));
        }
    }
    std::fclose(csv);
    std::printf("medians of %d paired runs; figures written to %s\n", Pairs, csvPath.c_str());
    if (lockHoldMib > 0)
        PrintLockHolds(c, lockHoldMib);
    return 0;
}
