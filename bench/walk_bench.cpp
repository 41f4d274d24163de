// Measures a real pelmotrine walk against the floor: the plainest loop of
// the kernel calls a walk needs for the same result and guarantees, over
// the same processes.
//
// Usage (as root): walk_bench PELMOTRINE [SCRATCH_DIR] [N ...]
// With N extra processes (default 100, 1000 and 4000), each holding 1 MiB of
// a disk file mapped and touched, it prints a table and writes walk_bench.csv
// into SCRATCH_DIR: the CPU time per process of each (median of paired runs
// on freshly touched memory), the kernel calls per process of each (counted
// by strace on a run of its own, so the timing stays clean), the program's
// peak resident memory, the memory each gave back from the extra processes,
// and the program's write-outs against ceil(report bytes / 128).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/proc_text.h"

namespace {

constexpr std::size_t ChildBytes = 1u << 20;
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

void Touch(const volatile unsigned char* memory) {
    unsigned long sum = 0;
    for (std::size_t at = 0; at < ChildBytes; at += Page)
        sum += memory[at];
    (void)sum;
}

// Each child maps its own 4 MiB of the file, touches it, and touches it
// again on SIGUSR1, saying so by one byte on the pipe each time.
[[noreturn]] void ChildMain(int fd, std::size_t index, int doneWrite) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGTERM);
    auto* memory = static_cast<const unsigned char*>(
        mmap(nullptr, ChildBytes, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(index * ChildStride)));
    if (memory == MAP_FAILED)
        _exit(3);
    for (;;) {
        Touch(memory);
        if (write(doneWrite, "t", 1) != 1)
            _exit(4);
        int signal = 0;
        sigwait(&signals, &signal);
        if (signal == SIGTERM)
            _exit(0);
    }
}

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

Children StartChildren(int fd, std::size_t count) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        std::exit(1);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    Children children;
    children.doneRead = pipeFds[0];
    for (std::size_t i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(pipeFds[0]);
            ChildMain(fd, i, pipeFds[1]);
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
std::string ReadAt(int directory, const char* name) {
    std::string text;
    int fd = openat(directory, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    return text;
}

std::string ReadFile(const std::string& path) { return ReadAt(AT_FDCWD, path.c_str()); }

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

WalkResult RunPelmotrine(const char* pelmotrine, const std::string& reportPath) {
    WalkResult result;
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(reportPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        execl(pelmotrine, pelmotrine, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    result.cpuSeconds = CpuSeconds(usage);
    result.peakKb = usage.ru_maxrss;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.report = ReadFile(reportPath);
    return result;
}

// Before minus After, in KB, for each process of the report.
std::map<long, long> GivenBackByPid(const std::string& report) {
    std::map<long, long> given;
    long pid = -1, before = -1;
    std::size_t at = 0;
    while (at < report.size()) {
        std::size_t end = report.find("\r\n", at);
        if (end == std::string::npos)
            break;
        std::string line = report.substr(at, end - at);
        at = end + 2;
        if (line.rfind("Before: ", 0) == 0 && line.find("ERROR") == std::string::npos) {
            before = std::atol(line.c_str() + 8);
        } else if (line.rfind("After : ", 0) == 0 && line.find("ERROR") == std::string::npos) {
            if (pid >= 0 && before >= 0)
                given[pid] = before - std::atol(line.c_str() + 8);
        } else if (std::size_t colon = line.rfind(": "); colon != std::string::npos &&
                                                           line.rfind("ERROR", 0) != 0) {
            pid = std::atol(line.c_str() + colon + 2);
            before = -1;
        }
    }
    return given;
}

std::size_t BlockCount(const std::string& report) {
    std::size_t count = 0;
    for (std::size_t at = report.find("\r\n\r\n"); at != std::string::npos; at = report.find("\r\n\r\n", at + 2))
        ++count;
    return count - 1;  // the empty line after the banner
}

// Write-outs to standard output in a traced run, and that run's report size.
std::pair<long, std::size_t> WriteOutsToFile(const char* pelmotrine, const std::string& scratch) {
    std::string trace = scratch + "/walk_bench.trace";
    std::string command = "strace -qq -o " + trace + " -e trace=write -e signal=none -X raw -s 0 " +
                          std::string(pelmotrine) + " > " + scratch + "/walk_bench.traced 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return {-1, 0};
    std::string text = ReadFile(trace);
    long count = 0;
    for (std::size_t at = text.find("write(1,"); at != std::string::npos; at = text.find("write(1,", at + 1))
        ++count;
    return {count, ReadFile(scratch + "/walk_bench.traced").size()};
}

// The floor: the honest minimum of kernel calls for the walk's result and
// guarantees, in the plainest form. A snapshot of /proc with each process's
// exe name (its exe link, else the name in stat) and its identity (the
// start time in stat); then for each process that has user memory: a
// pidfd, its /proc directory, the identity read again, the resident size
// from statm, one read of maps, one process_madvise over every range that
// can be advised (going on past a refused one), the resident size again,
// and the closes. It leaves the same ranges out as the program.
bool IsSpecialMapping(const std::string& maps, std::size_t end) {
    for (const char* name : {"[vvar]", "[vvar_vclock]", "[vsyscall]"}) {
        std::size_t length = std::strlen(name);
        if (end >= length && maps.compare(end - length, length, name) == 0)
            return true;
    }
    return false;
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
    std::string statm = ReadRecordAt(directory, "statm");
    char* end = nullptr;
    std::strtol(statm.c_str(), &end, 10);
    return std::strtol(end, nullptr, 10);
}

// What the floor keeps of stat, parsed as the program parses it.
struct StatFields {
    unsigned long long startTime = 0;
    bool userMemory = false;
};

StatFields ParseStatFields(const std::string& text) {
    ProcStat stat{};
    StatFields fields;
    if (ParseStat(text, &stat)) {
        fields.startTime = stat.startTime;
        fields.userMemory = (stat.flags & 0x00200000) == 0 && stat.state != 'Z' && stat.state != 'X';
    }
    return fields;
}

void PageOut(int directory, int pidfd) {
    std::string maps = ReadAt(directory, "maps");
    static std::vector<iovec> ranges;
    ranges.clear();
    for (std::size_t at = 0; at < maps.size();) {
        std::size_t end = maps.find('\n', at);
        if (end == std::string::npos)
            end = maps.size();
        if (!IsSpecialMapping(maps, end)) {
            char* dash = nullptr;
            unsigned long start = std::strtoul(maps.c_str() + at, &dash, 16);
            unsigned long stop = std::strtoul(dash + 1, nullptr, 16);
            ranges.push_back({reinterpret_cast<void*>(start), stop - start});
        }
        at = end + 1;
    }
    for (std::size_t next = 0; next < ranges.size();) {
        std::size_t count = std::min<std::size_t>(ranges.size() - next, IOV_MAX);
        long done = syscall(SYS_process_madvise, pidfd, &ranges[next], count, MADV_PAGEOUT, 0u);
        if (done < 0 && errno != EINVAL && errno != ENOMEM)
            return;
        // Past every range done, then past the one it stopped at.
        std::size_t left = done < 0 ? 0 : static_cast<std::size_t>(done);
        std::size_t batchEnd = next + count;
        while (next < batchEnd && left >= ranges[next].iov_len)
            left -= ranges[next++].iov_len;
        if (next < batchEnd)
            ++next;
    }
}

struct FloorResult {
    std::size_t processes = 0;
    long givenBackKb = 0;  // by the bench's own children
};

FloorResult FloorWalk(const std::vector<pid_t>& children) {
    struct Listed {
        pid_t pid;
        StatFields stat;
    };
    std::vector<Listed> listed;
    DIR* proc = opendir("/proc");
    int procFd = dirfd(proc);
    while (dirent* item = readdir(proc)) {
        if (item->d_name[0] < '1' || item->d_name[0] > '9')
            continue;
        char path[300], target[PATH_MAX];
        std::snprintf(path, sizeof path, "%s/stat", item->d_name);
        StatFields stat = ParseStatFields(ReadRecordAt(procFd, path));
        std::snprintf(path, sizeof path, "%s/exe", item->d_name);
        if (stat.userMemory)
            (void)readlinkat(procFd, path, target, sizeof target);  // else the name in stat
        listed.push_back({std::atoi(item->d_name), stat});
    }
    closedir(proc);
    FloorResult result;
    long pageKb = sysconf(_SC_PAGESIZE) / 1024;
    for (const Listed& entry : listed) {
        ++result.processes;
        if (!entry.stat.userMemory)
            continue;
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, entry.pid, 0u));
        if (pidfd < 0)
            continue;
        char path[32];
        std::snprintf(path, sizeof path, "/proc/%d", entry.pid);
        int directory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory >= 0 && ParseStatFields(ReadRecordAt(directory, "stat")).startTime == entry.stat.startTime) {
            long before = ResidentPages(directory);
            PageOut(directory, pidfd);
            long after = ResidentPages(directory);
            if (std::find(children.begin(), children.end(), entry.pid) != children.end())
                result.givenBackKb += (before - after) * pageKb;
        }
        if (directory >= 0)
            close(directory);
        close(pidfd);
    }
    return result;
}

struct FloorRun {
    double cpuSeconds = 0;
    FloorResult result;
};

// The floor runs as a program of its own, started as the program is, so
// that its CPU time is measured alike and it shares no pages with the bench.
// It learns the bench's children from a file and answers on a pipe.
FloorRun RunFloor(const char* self, const std::vector<pid_t>& children, const std::string& scratch) {
    std::string pidsPath = scratch + "/walk_bench.pids";
    FILE* pids = std::fopen(pidsPath.c_str(), "w");
    for (pid_t pid : children)
        std::fprintf(pids, "%d\n", pid);
    std::fclose(pids);
    int fds[2];
    if (pipe(fds) != 0)
        std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        execl(self, self, "--floor", pidsPath.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    FloorRun run;
    if (read(fds[0], &run.result, sizeof run.result) != sizeof run.result)
        std::exit(1);
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.cpuSeconds = CpuSeconds(usage);
    return run;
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

}  // namespace

int main(int argc, char** argv) {
    // The floor alone: one walk, its result on standard output.
    if (argc >= 2 && std::strcmp(argv[1], "--floor") == 0) {
        std::vector<pid_t> children;
        if (argc > 2) {
            std::string text = ReadFile(argv[2]);
            for (const char* at = text.c_str(); *at != '\0';) {
                char* end = nullptr;
                children.push_back(static_cast<pid_t>(std::strtol(at, &end, 10)));
                at = *end == '\n' ? end + 1 : end;
                if (end == at)
                    break;
            }
        }
        FloorResult result = FloorWalk(children);
        return write(1, &result, sizeof result) == sizeof result ? 0 : 1;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: walk_bench PELMOTRINE [SCRATCH_DIR] [N ...]\n");
        return 2;
    }
    const char* pelmotrine = argv[1];
    std::string scratch = argc > 2 ? argv[2] : ".";
    std::vector<std::size_t> counts;
    for (int i = 3; i < argc; ++i)
        counts.push_back(std::strtoull(argv[i], nullptr, 10));
    if (counts.empty())
        counts = {100, 1000, 4000};
    char self[PATH_MAX];
    ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
    self[selfLength > 0 ? selfLength : 0] = '\0';

    std::string csvPath = scratch + "/walk_bench.csv";
    FILE* csv = std::fopen(csvPath.c_str(), "w");
    std::fprintf(csv, "n,processes,program_cpu_us_per_process,floor_cpu_us_per_process,median_ratio,"
                      "program_calls_per_process,floor_calls_per_process,peak_rss_kb,program_given_back_kb,"
                      "floor_given_back_kb,given_back_percent_of_floor,traced_report_bytes,write_outs,"
                      "expected_write_outs\n");
    std::printf("%5s %6s %10s %10s %6s %9s %9s %8s %10s %10s %7s %6s %6s\n", "N", "procs", "prog us/p", "floor us/p",
                "ratio", "prog c/p", "floor c/p", "peak KiB", "prog KiB", "floor KiB", "given%", "writes", "ceil");

    for (std::size_t n : counts) {
        std::string dataPath = scratch + "/walk_bench.data";
        int fd = open(dataPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(n * ChildStride)) != 0) {
            std::perror(dataPath.c_str());
            return 1;
        }
        Children children = StartChildren(fd, n);

        // Paired runs over the same processes, each on freshly touched
        // memory, the program and the floor taking turns at going first.
        std::vector<double> ratios, programUs, floorUs;
        long peakKb = 0, programGiven = 0, floorGiven = 0;
        std::size_t processes = 1, floorProcesses = 1;
        int failed = 0;
        for (int pair = 0; pair < Pairs; ++pair) {
            WalkResult walk;
            FloorRun floor;
            for (int turn = 0; turn < 2; ++turn) {
                Retouch(children, fd);
                if ((turn == 0) == (pair % 2 == 0)) {
                    walk = RunPelmotrine(pelmotrine, scratch + "/walk_bench.report");
                } else {
                    floor = RunFloor(self, children.pids, scratch);
                }
            }
            failed += walk.status != 0;
            processes = BlockCount(walk.report);
            floorProcesses = floor.result.processes;
            std::map<long, long> given = GivenBackByPid(walk.report);
            long walkGiven = 0;
            for (pid_t pid : children.pids)
                walkGiven += given.count(pid) ? given[pid] : 0;
            double programPer = walk.cpuSeconds * 1e6 / static_cast<double>(processes);
            double floorPer = floor.cpuSeconds * 1e6 / static_cast<double>(floorProcesses);
            programUs.push_back(programPer);
            floorUs.push_back(floorPer);
            ratios.push_back(programPer / floorPer);
            peakKb = std::max(peakKb, walk.peakKb);
            if (pair == 0) {
                programGiven = walkGiven;
                floorGiven = floor.result.givenBackKb;
            }
        }
        Retouch(children, fd);
        auto [writeOuts, tracedBytes] = WriteOutsToFile(pelmotrine, scratch);
        Retouch(children, fd);
        long programCalls =
            TracedCalls(std::string(pelmotrine) + " > " + scratch + "/walk_bench.traced 2>/dev/null", scratch);
        Retouch(children, fd);
        long floorCalls = TracedCalls(std::string(self) + " --floor > /dev/null", scratch);
        StopChildren(children);
        close(fd);
        unlink(dataPath.c_str());

        double ratio = Median(ratios);
        double programPerCalls = static_cast<double>(programCalls) / static_cast<double>(processes);
        double floorPerCalls = static_cast<double>(floorCalls) / static_cast<double>(floorProcesses);
        double givenPercent =
            floorGiven > 0 ? 100.0 * static_cast<double>(programGiven) / static_cast<double>(floorGiven) : 0;
        long expectedWrites = static_cast<long>((tracedBytes + 127) / 128);
        std::printf("%5zu %6zu %10.1f %10.1f %6.3f %9.2f %9.2f %8ld %10ld %10ld %7.2f %6ld %6ld%s\n", n, processes,
                    Median(programUs), Median(floorUs), ratio, programPerCalls, floorPerCalls, peakKb, programGiven,
                    floorGiven, givenPercent, writeOuts, expectedWrites, failed == 0 ? "" : "  (pelmotrine failed)");
        std::fprintf(csv, "%zu,%zu,%.1f,%.1f,%.3f,%.2f,%.2f,%ld,%ld,%ld,%.2f,%zu,%ld,%ld\n", n, processes,
                     Median(programUs), Median(floorUs), ratio, programPerCalls, floorPerCalls, peakKb, programGiven,
                     floorGiven, givenPercent, tracedBytes, writeOuts, expectedWrites);
        std::fflush(stdout);
    }
    std::fclose(csv);
    std::printf("medians of %d paired runs; figures written to %s\n", Pairs, csvPath.c_str());
    return 0;
}
