// A process with a known name and a known amount of mapped file memory.
// Maps `mib` MiB of `file` privately, starting `offset` MiB into it, in
// `pieces` separate mappings, touches every page, writes "ready\n" to
// standard output and waits until standard input closes. With locked=N it
// also holds N MiB of locked memory, a range the kernel refuses to page out;
// with lockall=1 every range is locked (mlockall), so none can be paged out.
// With anon=N it holds N MiB of written private anonymous memory; with
// lazyfree=N, N MiB more, written and then freed lazily (MADV_FREE). With
// maps=PATH it copies its maps there before it says it is ready.
// Usage: memory_child [file=PATH] [mib=N] [offset=N] [pieces=N] [locked=N] [lockall=1] [anon=N] [lazyfree=N]
//                     [maps=PATH] [comm=NAME]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t Page = 4096;

// Each piece sits between inaccessible gaps, so the kernel cannot merge
// neighbouring pieces into one mapping.
bool MapPieces(int fd, std::size_t bytes, std::size_t offset, std::size_t pieces) {
    std::size_t pieceBytes = (bytes / pieces + Page - 1) / Page * Page;
    std::size_t span = pieces * (pieceBytes + Page);
    auto* area = static_cast<char*>(mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (area == MAP_FAILED)
        return false;
    volatile unsigned long sum = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
        char* at = area + i * (pieceBytes + Page);
        auto* piece = static_cast<const unsigned char*>(
            mmap(at, pieceBytes, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, static_cast<off_t>(offset + i * pieceBytes)));
        if (piece == MAP_FAILED)
            return false;
        for (std::size_t p = 0; p < pieceBytes; p += Page)
            sum = sum + piece[p];
    }
    return true;
}

// Written, so that every page is the process's own.
void* WrittenAnonymous(std::size_t bytes) {
    auto* area = static_cast<char*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (area == MAP_FAILED)
        return nullptr;
    for (std::size_t at = 0; at < bytes; at += Page)
        area[at] = 1;
    return area;
}

bool CopyFile(const char* from, const char* to) {
    int in = open(from, O_RDONLY);
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char buffer[65536];
    ssize_t got = 0;
    bool ok = in >= 0 && out >= 0;
    while (ok && (got = read(in, buffer, sizeof buffer)) > 0)
        ok = write(out, buffer, static_cast<std::size_t>(got)) == got;
    ok = ok && got == 0 && fsync(out) == 0;
    close(in);
    close(out);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const char* file = nullptr;
    const char* mapsCopy = nullptr;
    std::size_t mib = 0, offset = 0, pieces = 1, locked = 0, anon = 0, lazyFree = 0;
    bool lockAll = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::size_t eq = arg.find('=');
        std::string_view key = arg.substr(0, eq);
        const char* value = argv[i] + eq + 1;
        if (key == "file")
            file = value;
        else if (key == "mib")
            mib = std::strtoull(value, nullptr, 10);
        else if (key == "offset")
            offset = std::strtoull(value, nullptr, 10);
        else if (key == "pieces")
            pieces = std::strtoull(value, nullptr, 10);
        else if (key == "locked")
            locked = std::strtoull(value, nullptr, 10);
        else if (key == "lockall")
            lockAll = std::strcmp(value, "1") == 0;
        else if (key == "anon")
            anon = std::strtoull(value, nullptr, 10);
        else if (key == "lazyfree")
            lazyFree = std::strtoull(value, nullptr, 10);
        else if (key == "maps")
            mapsCopy = value;
        else if (key == "comm")
            prctl(PR_SET_NAME, value, 0, 0, 0);
        else
            return 2;
    }
    if (mib > 0) {
        int fd = file != nullptr ? open(file, O_RDONLY) : -1;
        if (fd < 0 || pieces == 0 || !MapPieces(fd, mib << 20, offset << 20, pieces))
            return 3;
    }
    // Mapped after the data, so it lies below it and comes first in maps.
    if (locked > 0) {
        void* area = mmap(nullptr, locked << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED || mlock(area, locked << 20) != 0)
            return 4;
    }
    if (anon > 0 && WrittenAnonymous(anon << 20) == nullptr)
        return 7;
    if (lazyFree > 0) {
        void* area = WrittenAnonymous(lazyFree << 20);
        if (area == nullptr || madvise(area, lazyFree << 20, MADV_FREE) != 0)
            return 8;
    }
    if (lockAll && mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        return 6;
    if (mapsCopy != nullptr && !CopyFile("/proc/self/maps", mapsCopy))
        return 9;
    if (write(1, "ready\n", 6) != 6)
        return 5;
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
