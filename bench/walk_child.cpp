// One process of the bench's workload, exec'ed as a small program of its
// own (the C library only), as the processes of a real machine are: not a
// fork of the bench, whose mappings a walker would page out too.
//   walk_child file PATH INDEX DONE_FD  maps 1 MiB of PATH at INDEX * 2 MiB
//   walk_child anon MIB DONE_FD         holds MIB MiB of written anonymous memory
//   walk_child lazyfree MIB DONE_FD     the same, freed lazily (MADV_FREE)
// It touches its memory, writes one byte to DONE_FD, and touches it again
// on each SIGUSR1 until SIGTERM (both blocked, as the bench hands them on).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return 2;
    bool file = strcmp(argv[1], "file") == 0;
    bool lazy = strcmp(argv[1], "lazyfree") == 0;
    if (file && argc < 5)
        return 2;
    unsigned long bytes = file ? FileBytes : strtoul(argv[2], nullptr, 10) << 20;
    int done = atoi(argv[file ? 4 : 3]);
    void* memory = MAP_FAILED;
    if (file) {
        int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
        off_t offset = static_cast<off_t>(strtoul(argv[3], nullptr, 10) * ChildStride);
        memory = fd < 0 ? MAP_FAILED : mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, offset);
        if (fd >= 0)
            close(fd);
    } else {
        memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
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
