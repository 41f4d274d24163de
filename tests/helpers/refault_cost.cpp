// What a trim costs the process it trims: maps `mib` MiB of a disk file,
// touches it, and times a second touch before and after `command` runs
// (the program, trimming this process among others), with the major faults
// each touch took. Prints one line per round and the medians.
// Usage: refault_cost DIRECTORY MIB ROUNDS COMMAND [ARGUMENT...]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr std::size_t Page = 4096;

// A file of random bytes, synced: pages still under writeback are not paged
// out, and that would make the trim look free.
int SyncedDataFile(const std::string& directory, std::size_t bytes) {
    std::string path = directory + "/refault-data";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return -1;
    unlink(path.c_str());
    std::vector<unsigned char> block(1 << 20);
    unsigned state = 12345;
    for (std::size_t done = 0; done < bytes; done += block.size()) {
        for (auto& b : block)
            b = static_cast<unsigned char>((state = state * 1103515245 + 12345) >> 16);
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            return -1;
    }
    return fsync(fd) == 0 ? fd : -1;
}

struct Faults {
    long major, minor;
};

Faults FaultsSoFar() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {usage.ru_majflt, usage.ru_minflt};
}

double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Touch {
    double ms;
    Faults faults;
};

Touch TouchAll(const volatile unsigned char* area, std::size_t bytes) {
    Faults first = FaultsSoFar();
    double start = Now();
    unsigned long sum = 0;
    for (std::size_t at = 0; at < bytes; at += Page)
        sum += area[at];
    (void)sum;
    double ms = Now() - start;
    Faults last = FaultsSoFar();
    return {ms, {last.major - first.major, last.minor - first.minor}};
}

bool Run(char** command) {
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execvp(command[0], command);
        _exit(127);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5)
        return 2;
    std::size_t bytes = std::strtoull(argv[2], nullptr, 10) << 20;
    int rounds = std::atoi(argv[3]);
    int fd = SyncedDataFile(argv[1], bytes);
    if (fd < 0 || rounds < 1)
        return 3;
    auto* area = static_cast<const unsigned char*>(mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0));
    if (area == MAP_FAILED)
        return 3;
    std::vector<double> warm, trimmed;
    for (int round = 0; round < rounds; ++round) {
        TouchAll(area, bytes);
        Touch before = TouchAll(area, bytes);
        if (!Run(argv + 4))
            return 4;
        Touch after = TouchAll(area, bytes);
        std::printf("round %d: before a trim %.2f ms, %ld major and %ld minor faults; "
                    "after it %.2f ms, %ld major and %ld minor faults\n",
                    round + 1, before.ms, before.faults.major, before.faults.minor, after.ms, after.faults.major,
                    after.faults.minor);
        warm.push_back(before.ms);
        trimmed.push_back(after.ms);
    }
    std::printf("median of %d: %.2f ms before a trim, %.2f ms after it\n", rounds, Median(warm),
                Median(trimmed));
    return 0;
}
