// One process of the bench's workload, exec'ed as a small program of its
// own (the C library only), as the processes of a real machine are: not a
// fork of the bench, whose mappings a walker would page out too.
//   walk_child file PATH INDEX DONE_FD  maps 1 MiB of PATH at INDEX * 2 MiB
//   walk_child anon MIB DONE_FD         holds MIB MiB of written anonymous memory
//   walk_child lazyfree MIB DONE_FD     the same, freed lazily (MADV_FREE)
//   walk_child sleep DONE_FD            holds nothing beyond its program
// It touches its memory, writes one byte to DONE_FD, and touches it again
// on each SIGUSR1 until SIGTERM (both blocked, as the bench hands them on).
//   walk_child hold file PATH MIB DONE_FD [busy]  maps MIB MiB of PATH, touched
//   walk_child hold anon MIB DONE_FD [busy]       holds MIB MiB written
// A target for the lock-hold figures: once its memory is touched, a thread
// of its own maps and unmaps one page every 200 us and keeps the longest
// time that took; it writes one byte to DONE_FD, then on each SIGUSR1 the
// longest wait since the last one, in microseconds, as 8 bytes. A busy one
// has another thread touch all of its memory again every 20 ms.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "bench/child_signals.h"

namespace {

constexpr unsigned long Page = 4096;
constexpr unsigned long FileBytes = 1ul << 20;
constexpr unsigned long ChildStride = 2ul << 20;

void Touch(bool file, bool lazy, unsigned char* memory, unsigned long bytes) {
    volatile unsigned char* pages = memory;
    unsigned long sum = 0;
    for (unsigned long at = 0; at < bytes; at += Page) {
        if (file)
            sum += pages[at];
        else
            pages[at] = 1;
    }
    (void)sum;
    if (lazy)
        madvise(memory, bytes, MADV_FREE);
}

// `bytes` of the file at `path` from `offset`, read only, or written
// anonymous memory where `path` is null; MAP_FAILED where it cannot be had.
void* MapMemory(const char* path, unsigned long bytes, off_t offset) {
    if (path == nullptr)
        return mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    void* memory = fd < 0 ? MAP_FAILED : mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, offset);
    if (fd >= 0)
        close(fd);
    return memory;
}

volatile unsigned long LongestWaitUs = 0;

unsigned long NowUs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned long>(now.tv_sec) * 1000000ul + static_cast<unsigned long>(now.tv_nsec) / 1000;
}

void* TimeMapCalls(void*) {
    for (;;) {
        unsigned long started = NowUs();
        void* page = mmap(nullptr, Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED)
            munmap(page, Page);
        unsigned long took = NowUs() - started;
        if (took > LongestWaitUs)
            LongestWaitUs = took;
        usleep(200);
    }
    return nullptr;
}

struct Held {
    unsigned char* memory;
    unsigned long bytes;
    bool file;
};

void* TouchAgainAndAgain(void* context) {
    const Held* held = static_cast<const Held*>(context);
    for (;;) {
        Touch(held->file, false, held->memory, held->bytes);
        usleep(20 * 1000);
    }
    return nullptr;
}

int Hold(int argc, char** argv) {
    bool file = argc >= 6 && strcmp(argv[2], "file") == 0;
    if (!file && (argc < 5 || strcmp(argv[2], "anon") != 0))
        return 2;
    bool busy = strcmp(argv[argc - 1], "busy") == 0;
    unsigned long bytes = strtoul(argv[file ? 4 : 3], nullptr, 10) << 20;
    int done = atoi(argv[file ? 5 : 4]);
    void* memory = MapMemory(file ? argv[3] : nullptr, bytes, 0);
    if (memory == MAP_FAILED)
        return 3;
    Touch(file, false, static_cast<unsigned char*>(memory), bytes);
    sigset_t signals = ChildSignals();
    pthread_t timer, toucher;
    static Held held;
    held = {static_cast<unsigned char*>(memory), bytes, file};
    if (pthread_create(&timer, nullptr, TimeMapCalls, nullptr) != 0 ||
        (busy && pthread_create(&toucher, nullptr, TouchAgainAndAgain, &held) != 0) || write(done, "t", 1) != 1)
        return 4;
    for (;;) {
        int signal = 0;
        sigwait(&signals, &signal);
        if (signal == SIGTERM)
            return 0;
        unsigned long longest = LongestWaitUs;
        LongestWaitUs = 0;
        if (write(done, &longest, sizeof longest) != sizeof longest)
            return 4;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "hold") == 0)
        return Hold(argc, argv);
    bool sleeper = argc >= 3 && strcmp(argv[1], "sleep") == 0;
    if (argc < 4 && !sleeper)
        return 2;
    bool file = strcmp(argv[1], "file") == 0;
    bool lazy = strcmp(argv[1], "lazyfree") == 0;
    if (file && argc < 5)
        return 2;
    unsigned long bytes = sleeper ? 0 : file ? FileBytes : strtoul(argv[2], nullptr, 10) << 20;
    int done = atoi(argv[sleeper ? 2 : file ? 4 : 3]);
    off_t offset = file ? static_cast<off_t>(strtoul(argv[3], nullptr, 10) * ChildStride) : 0;
    void* memory = sleeper ? nullptr : MapMemory(file ? argv[2] : nullptr, bytes, offset);
    if (memory == MAP_FAILED)
        return 3;
    sigset_t signals = ChildSignals();
    for (;;) {
        Touch(file, lazy, static_cast<unsigned char*>(memory), bytes);
        if (write(done, "t", 1) != 1)
            return 4;
        int signal = 0;
        sigwait(&signals, &signal);
        if (signal == SIGTERM)
            return 0;
    }
}
