// Measures a real pelmotrine walk against the floor: a minimal loop making
// only the kernel calls a walk needs, over the same processes.
//
// Usage (as root): walk_bench PELMOTRINE [SCRATCH_DIR] [N ...]
// With N extra processes (default 100, 1000 and 4000), each holding 4 MiB of
// a disk file mapped and touched, it prints a table and writes walk_bench.csv
// into SCRATCH_DIR.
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
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr std::size_t ChildBytes = 4u << 20;
constexpr std::size_t Page = 4096;

struct Children {
    std::vector<pid_t> pids;
    int doneRead = -1;
};

double Seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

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
        mmap(nullptr, ChildBytes, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(index * ChildBytes)));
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

long FieldKb(const std::string& text, const char* field) {
    std::size_t at = text.find(field);
    return at == std::string::npos ? 0 : std::strtol(text.c_str() + at + std::strlen(field), nullptr, 10);
}

long FileBackedKb(pid_t pid) { return FieldKb(ReadFile("/proc/" + std::to_string(pid) + "/status"), "RssFile:"); }

// The resident part of the child's own data mapping: the file-backed memory
// only it maps, so the most that paging out can take without swap (pages
// shared with other processes, like the C library's, are left alone).
long DataMappingKb(pid_t pid) {
    std::string smaps = ReadFile("/proc/" + std::to_string(pid) + "/smaps");
    std::size_t at = smaps.find("walk_bench.data");
    return at == std::string::npos ? 0 : FieldKb(smaps.substr(at), "Rss:");
}

struct WalkResult {
    double seconds = 0;
    long peakKb = 0;
    int status = -1;
    std::string report;
};

WalkResult RunPelmotrine(const char* pelmotrine, const std::string& reportPath) {
    WalkResult result;
    double start = Seconds();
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
    result.seconds = Seconds() - start;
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

long StatmResidentPages(int procDirectory) {
    char text[256];
    int fd = openat(procDirectory, "statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return -1;
    text[got] = '\0';
    char* end = nullptr;
    std::strtol(text, &end, 10);
    return std::strtol(end, nullptr, 10);
}

void PageOut(int procDirectory, int pidfd) {
    std::string maps;
    int fd = openat(procDirectory, "maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        maps.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    std::vector<iovec> ranges;
    std::size_t at = 0;
    while (at < maps.size()) {
        std::size_t end = maps.find('\n', at);
        if (end == std::string::npos)
            end = maps.size();
        if (maps.compare(end - 10, 10, "[vsyscall]") != 0) {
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
        next += done < 0 ? 1 : count;
    }
}

// The floor: snapshot of /proc, then for each process: pidfd and /proc
// directory, RSS, the map read and process_madvise, RSS again, close.
std::pair<double, std::size_t> FloorWalk() {
    double start = Seconds();
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    while (dirent* item = readdir(proc)) {
        if (item->d_name[0] < '1' || item->d_name[0] > '9')
            continue;
        char path[300], target[PATH_MAX];
        std::snprintf(path, sizeof path, "/proc/%s/exe", item->d_name);
        if (readlink(path, target, sizeof target) < 0) {
            std::snprintf(path, sizeof path, "/proc/%s/comm", item->d_name);
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                (void)read(fd, target, 16);
                close(fd);
            }
        }
        pids.push_back(std::atoi(item->d_name));
    }
    closedir(proc);
    for (pid_t pid : pids) {
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0u));
        if (pidfd < 0)
            continue;
        char path[32];
        std::snprintf(path, sizeof path, "/proc/%d", pid);
        int directory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory >= 0) {
            StatmResidentPages(directory);
            PageOut(directory, pidfd);
            StatmResidentPages(directory);
            close(directory);
        }
        close(pidfd);
    }
    return {Seconds() - start, pids.size()};
}

}  // namespace

int main(int argc, char** argv) {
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

    std::string csvPath = scratch + "/walk_bench.csv";
    FILE* csv = std::fopen(csvPath.c_str(), "w");
    std::fprintf(csv, "n,processes,walk_us_per_process,floor_us_per_process,ratio,peak_rss_kb,"
                      "given_back_kb,file_backed_kb,private_file_backed_kb,given_back_percent,traced_report_bytes,write_outs,"
                      "expected_write_outs\n");
    std::printf("%6s %9s %12s %12s %6s %9s %11s %11s %11s %7s %8s %10s\n", "N", "processes", "walk us/proc",
                "floor us/proc", "ratio", "peak KiB", "given KiB", "file KiB", "private KiB", "given%", "writes",
                "ceil(/128)");

    for (std::size_t n : counts) {
        std::string dataPath = scratch + "/walk_bench.data";
        int fd = open(dataPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(n * ChildBytes)) != 0) {
            std::perror(dataPath.c_str());
            return 1;
        }
        Children children = StartChildren(fd, n);
        long fileBacked = 0, privateFileBacked = 0;
        for (pid_t pid : children.pids) {
            fileBacked += FileBackedKb(pid);
            privateFileBacked += DataMappingKb(pid);
        }

        // Each side runs three times on freshly touched memory; the fastest
        // run of each counts. The memory given back is the first walk's.
        WalkResult walk = RunPelmotrine(pelmotrine, scratch + "/walk_bench.report");
        std::map<long, long> given = GivenBackByPid(walk.report);
        long givenBack = 0;
        for (pid_t pid : children.pids)
            givenBack += given.count(pid) ? given[pid] : 0;
        std::size_t processes = BlockCount(walk.report);
        double floorSeconds = 1e9;
        std::size_t floorProcesses = 1;
        for (int round = 0; round < 3; ++round) {
            if (round > 0) {
                Retouch(children, fd);
                WalkResult again = RunPelmotrine(pelmotrine, scratch + "/walk_bench.report");
                if (again.seconds < walk.seconds) {
                    walk.seconds = again.seconds;
                    processes = BlockCount(again.report);
                }
                walk.peakKb = std::max(walk.peakKb, again.peakKb);
            }
            Retouch(children, fd);
            auto [seconds, visited] = FloorWalk();
            if (seconds < floorSeconds) {
                floorSeconds = seconds;
                floorProcesses = visited;
            }
        }
        auto [writeOuts, tracedBytes] = WriteOutsToFile(pelmotrine, scratch);
        StopChildren(children);
        close(fd);
        unlink(dataPath.c_str());

        double walkUs = walk.seconds * 1e6 / static_cast<double>(processes);
        double floorUs = floorSeconds * 1e6 / static_cast<double>(floorProcesses);
        double percent = privateFileBacked > 0
                             ? 100.0 * static_cast<double>(givenBack) / static_cast<double>(privateFileBacked)
                             : 0;
        long expectedWrites = static_cast<long>((tracedBytes + 127) / 128);
        std::printf("%6zu %9zu %12.1f %12.1f %6.2f %9ld %11ld %11ld %11ld %7.1f %8ld %10ld%s\n", n, processes,
                    walkUs, floorUs, walkUs / floorUs, walk.peakKb, givenBack, fileBacked, privateFileBacked, percent,
                    writeOuts, expectedWrites, walk.status == 0 ? "" : "  (pelmotrine failed)");
        std::fprintf(csv, "%zu,%zu,%.1f,%.1f,%.3f,%ld,%ld,%ld,%ld,%.1f,%zu,%ld,%ld\n", n, processes, walkUs, floorUs,
                     walkUs / floorUs, walk.peakKb, givenBack, fileBacked, privateFileBacked, percent, tracedBytes,
                     writeOuts, expectedWrites);
        std::fflush(stdout);
    }
    std::fclose(csv);
    std::printf("figures written to %s\n", csvPath.c_str());
    return 0;
}
