// Maps `mib` MiB of the file at `path` privately, touches every page, says
// "ready" on standard output and waits until standard input closes.
// Usage: memory_child PATH MIB [COMM]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    std::size_t bytes = std::strtoull(argv[2], nullptr, 10) << 20;
    if (argc > 3)
        prctl(PR_SET_NAME, argv[3], 0, 0, 0);
    volatile unsigned long sum = 0;
    if (bytes > 0) {
        int fd = open(argv[1], O_RDONLY);
        if (fd < 0)
            return 3;
        auto* memory = static_cast<const unsigned char*>(mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0));
        if (memory == MAP_FAILED)
            return 4;
        for (std::size_t at = 0; at < bytes; at += 4096)
            sum = sum + memory[at];
    }
    if (write(1, "ready\n", 6) != 6)
        return 5;
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
