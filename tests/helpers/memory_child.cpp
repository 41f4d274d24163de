// A process with a known name and a known amount of mapped file memory.
// Maps `mib` MiB of `file` privately, starting `offset` MiB into it, in
// `pieces` separate mappings, touches every page, writes "ready\n" to
// standard output and waits until standard input closes. With locked=N it
// also holds N MiB of locked memory, a range the kernel refuses to page out;
// with lockall=1 every range is locked (mlockall), so none can be paged out.
// With anon=N it holds N MiB of written private anonymous memory; with
// lazyfree=N, N MiB more, written and then freed lazily (MADV_FREE). With
// maps=PATH it copies its maps there before it says it is ready. With
// busy=MS it reads every page of its first busy_pieces=K pieces (all of them
// by default) every MS milliseconds while it waits. With stats=PATH it
// writes there, once standard input closes, what it saw of itself since it
// was ready: its page faults, minor and major, its slowest round of reads
// (in microseconds), and for each piece the share of its pages in memory
// (by mincore: the file's cache, which may keep a page the process gave
// back) and the share it still maps (Rss in its own smaps).
// With cgroup=DIR it moves itself into that cgroup first. With
// shared=KIND:N it holds N MiB of written shared memory of one kind: anon
// (shared anonymous), memfd, sysv (a System V segment), devshm (a file in
// /dev/shm), devshm_private (the same mapped privately, read only) or zero
// (a private mapping of /dev/zero). With repeat=N it maps the first page of
// `file` N times, each a mapping of its own. With call=NAME it makes one
// system call on process 1 (process_vm_readv, process_vm_writev or ptrace,
// a read of one word), says "called NAME" and ends with 0, whatever the
// call answered: under a filter that denies it, it dies of SIGSYS first.
// With burst=N it writes N MiB, frees them lazily, writes half of them
// again, unmaps them and ends, at once: pages freed lazily that no longer
// exist.
// With anon_busy=N its busy rounds also write the first N pages of its
// anonymous memory (anon=), all of them for "all".
// With reads=PATH its busy rounds also read PATH whole with read(), through
// no mapping. With sibling=1 a second process that shares its address space
// (CLONE_VM, not a thread) makes the busy rounds, while the process itself
// makes none. With exec_after_mark=PATH, once its first piece reads as
// unreferenced in its own smaps (a mark cleared the bits), it runs PATH
// with its own arguments less this one and with unmark=1, which clears its
// own referenced bits once its pieces are touched.
// With rounds=PATH its pieces are read without read-ahead (MADV_RANDOM:
// each fault reads one page in), and each SIGUSR1 makes one round that
// reads every page of every piece, counting first by mincore the pages not
// in memory, which the round brings in; after round K it writes
// "K PAGES\n" to PATH (a new file renamed over it), PAGES the sum of all
// its rounds so far.
// Usage: memory_child [file=PATH] [mib=N] [offset=N] [pieces=N] [locked=N] [lockall=1] [anon=N] [lazyfree=N]
//                     [maps=PATH] [comm=NAME] [busy=MS] [busy_pieces=K] [stats=PATH] [cgroup=DIR]
//                     [shared=KIND:N] [repeat=N] [call=NAME] [burst=N] [reads=PATH] [sibling=1]
//                     [exec_after_mark=PATH] [unmark=1] [anon_busy=N|all] [rounds=PATH]
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t Page = 4096;

struct Piece {
    const unsigned char* start;
    std::size_t bytes;
};
std::vector<Piece> Pieces;

void Touch(const Piece& piece) {
    volatile unsigned long sum = 0;
    for (std::size_t p = 0; p < piece.bytes; p += Page)
        sum = sum + piece.start[p];
}

// Each piece sits between inaccessible gaps, so the kernel cannot merge
// neighbouring pieces into one mapping.
bool MapPieces(int fd, std::size_t bytes, std::size_t offset, std::size_t pieces) {
    std::size_t pieceBytes = (bytes / pieces + Page - 1) / Page * Page;
    std::size_t span = pieces * (pieceBytes + Page);
    auto* area = static_cast<char*>(mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (area == MAP_FAILED)
        return false;
    for (std::size_t i = 0; i < pieces; ++i) {
        char* at = area + i * (pieceBytes + Page);
        auto* piece = static_cast<const unsigned char*>(
            mmap(at, pieceBytes, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, static_cast<off_t>(offset + i * pieceBytes)));
        if (piece == MAP_FAILED)
            return false;
        Pieces.push_back({piece, pieceBytes});
        Touch(Pieces.back());
    }
    return true;
}

double Seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

long Faults(bool major) {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return major ? usage.ru_majflt : usage.ru_minflt;
}

double ResidentShare(const Piece& piece) {
    std::vector<unsigned char> resident(piece.bytes / Page);
    if (mincore(const_cast<unsigned char*>(piece.start), piece.bytes, resident.data()) != 0)
        return -1;
    std::size_t count = 0;
    for (unsigned char r : resident)
        count += r & 1;
    return static_cast<double>(count) / static_cast<double>(resident.size());
}

// Waits until standard input closes, reading the busy pieces every
// `busyMs` milliseconds meanwhile and once more at the end, so that a trim
// just before the close is felt whatever the timing; gives the slowest
// round in microseconds.
const char* ReadsPath = nullptr;
char* Anonymous = nullptr;
std::size_t AnonymousBusyBytes = 0;

void ReadWhole(const char* path) {
    int fd = open(path, O_RDONLY);
    char buffer[65536];
    while (fd >= 0 && read(fd, buffer, sizeof buffer) > 0) {
    }
    if (fd >= 0)
        close(fd);
}

volatile sig_atomic_t RoundsAsked = 0;
const char* RoundsPath = nullptr;

// The pages of a piece that are not in memory.
std::size_t PagesNotInMemory(const Piece& piece) {
    std::vector<unsigned char> resident(piece.bytes / Page);
    if (mincore(const_cast<unsigned char*>(piece.start), piece.bytes, resident.data()) != 0)
        return piece.bytes / Page;
    std::size_t absent = 0;
    for (unsigned char r : resident)
        absent += (r & 1) == 0;
    return absent;
}

// The rounds asked since the last one made, each counted and said.
bool MakeAskedRounds() {
    static long made = 0;
    static std::size_t broughtIn = 0;
    while (RoundsAsked > made) {
        ++made;
        for (const Piece& piece : Pieces) {
            broughtIn += PagesNotInMemory(piece);
            Touch(piece);
        }
        std::string fresh = std::string(RoundsPath) + ".new";
        std::string line = std::to_string(made) + " " + std::to_string(broughtIn) + "\n";
        int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        bool written = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        if (fd >= 0)
            close(fd);
        if (!written || rename(fresh.c_str(), RoundsPath) != 0)
            return false;
    }
    return true;
}

double WaitTouching(long busyMs, std::size_t busyPieces) {
    double slowest = 0;
    pollfd in = {0, POLLIN, 0};
    for (bool closed = false; !closed;) {
        if (RoundsPath != nullptr && !MakeAskedRounds())
            _exit(19);
        // A round asked just before the wait is made within 50 ms.
        int wait = busyMs > 0 ? static_cast<int>(busyMs) : RoundsPath != nullptr ? 50 : -1;
        int ready = poll(&in, 1, wait);
        if (ready < 0 || (ready == 0 && busyMs <= 0))
            continue;
        if (ready > 0) {
            char c;
            closed = read(0, &c, 1) <= 0;
            if (!closed || busyMs <= 0)
                continue;
        }
        double started = Seconds();
        for (std::size_t i = 0; i < busyPieces && i < Pieces.size(); ++i)
            Touch(Pieces[i]);
        if (ReadsPath != nullptr)
            ReadWhole(ReadsPath);
        for (std::size_t at = 0; Anonymous != nullptr && at < AnonymousBusyBytes; at += Page)
            Anonymous[at] = 2;
        double took = (Seconds() - started) * 1e6;
        slowest = took > slowest ? took : slowest;
    }
    return slowest;
}

// The share of a piece that its Rss line in the process's own smaps shows.
double MappedShare(const std::string& smaps, const Piece& piece) {
    char head[32];
    std::snprintf(head, sizeof head, "%lx-", reinterpret_cast<unsigned long>(piece.start));
    std::size_t at = smaps.find(head);
    at = at == std::string::npos ? at : smaps.find("\nRss:", at);
    if (at == std::string::npos)
        return -1;
    return std::strtod(smaps.c_str() + at + 5, nullptr) * 1024 / static_cast<double>(piece.bytes);
}

std::string OwnSmaps() {
    std::string text;
    int fd = open("/proc/self/smaps", O_RDONLY);
    char buffer[65536];
    for (ssize_t got; fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    if (fd >= 0)
        close(fd);
    return "\n" + text;
}

// The Referenced figure of a piece in the process's own smaps, -1 where it
// cannot be read.
double ReferencedKb(const Piece& piece) {
    std::string smaps = OwnSmaps();
    char head[32];
    std::snprintf(head, sizeof head, "\n%lx-", reinterpret_cast<unsigned long>(piece.start));
    std::size_t at = smaps.find(head);
    at = at == std::string::npos ? at : smaps.find("\nReferenced:", at);
    return at == std::string::npos ? -1 : std::strtod(smaps.c_str() + at + 12, nullptr);
}

// Runs `path` once a mark has cleared the first piece's referenced bits,
// polling every 10 ms for at most a minute; false where it never came.
bool ExecAfterMark(const char* path, int argc, char** argv) {
    for (int tries = 0; tries < 6000 && ReferencedKb(Pieces[0]) != 0; ++tries)
        usleep(10000);
    std::vector<char*> args = {const_cast<char*>(path)};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "exec_after_mark=", 16) != 0)
            args.push_back(argv[i]);
    }
    args.push_back(const_cast<char*>("unmark=1"));
    args.push_back(nullptr);
    execv(path, args.data());
    return false;
}

bool ClearOwnReferencedBits() {
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    bool cleared = fd >= 0 && write(fd, "1", 1) == 1;
    if (fd >= 0)
        close(fd);
    return cleared;
}

struct SiblingWork {
    long busyMs;
    std::size_t busyPieces;
};

int SiblingRounds(void* work) {
    auto* w = static_cast<SiblingWork*>(work);
    pollfd in = {0, POLLIN, 0};
    while (poll(&in, 1, static_cast<int>(w->busyMs)) == 0) {
        for (std::size_t i = 0; i < w->busyPieces && i < Pieces.size(); ++i)
            Touch(Pieces[i]);
    }
    return 0;
}

bool JoinCgroup(const char* directory) {
    std::string procs = std::string(directory) + "/cgroup.procs";
    int fd = open(procs.c_str(), O_WRONLY);
    bool joined = fd >= 0 && write(fd, "0", 1) == 1;
    if (fd >= 0)
        close(fd);
    return joined;
}

bool WriteStats(const char* path, long minor, long major, double slowest) {
    std::string smaps = OwnSmaps();
    std::string text = "{\"minor\": " + std::to_string(minor) + ", \"major\": " + std::to_string(major) +
                       ", \"slowest_us\": " + std::to_string(slowest) + ", \"resident\": [";
    for (std::size_t i = 0; i < Pieces.size(); ++i)
        text += (i ? ", " : "") + std::to_string(ResidentShare(Pieces[i]));
    text += "], \"mapped\": [";
    for (std::size_t i = 0; i < Pieces.size(); ++i)
        text += (i ? ", " : "") + std::to_string(MappedShare(smaps, Pieces[i]));
    text += "]}\n";
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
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

void Write(char* area, std::size_t bytes) {
    for (std::size_t at = 0; at < bytes; at += Page)
        area[at] = 1;
}

// Shared memory of one kind, written (or, privately mapped, read) page by
// page.
bool HoldSharedMemory(std::string_view kind, std::size_t bytes) {
    void* area = MAP_FAILED;
    if (kind == "anon") {
        area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    } else if (kind == "memfd" || kind == "devshm" || kind == "devshm_private") {
        std::string name = "/dev/shm/pelmo-shared-" + std::to_string(getpid());
        int fd = kind == "memfd" ? memfd_create("pelmo", MFD_CLOEXEC) : open(name.c_str(), O_RDWR | O_CREAT, 0600);
        if (kind != "memfd")
            unlink(name.c_str());  // mapped, it stays until the process ends
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0)
            return false;
        if (kind == "devshm_private") {
            char* shared = static_cast<char*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            if (shared == MAP_FAILED)
                return false;
            Write(shared, bytes);  // the file's pages, then mapped privately
            munmap(shared, bytes);
            area = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
            close(fd);
            if (area == MAP_FAILED)
                return false;
            Touch({static_cast<const unsigned char*>(area), bytes});
            return true;
        }
        area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
    } else if (kind == "sysv") {
        int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        area = id < 0 ? MAP_FAILED : shmat(id, nullptr, 0);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);  // gone once the process detaches
        if (area == reinterpret_cast<void*>(-1))
            area = MAP_FAILED;
    } else if (kind == "zero") {
        int fd = open("/dev/zero", O_RDWR);
        area = fd < 0 ? MAP_FAILED : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
        if (fd >= 0)
            close(fd);
    }
    if (area == MAP_FAILED)
        return false;
    Write(static_cast<char*>(area), bytes);
    return true;
}

// One call of `name` on process 1, whatever it answers.
bool CallOnInit(std::string_view name) {
    long word = 0;
    iovec local = {&word, sizeof word};
    iovec remote = {reinterpret_cast<void*>(0x10000), sizeof word};
    if (name == "process_vm_readv")
        syscall(SYS_process_vm_readv, 1, &local, 1, &remote, 1, 0);
    else if (name == "process_vm_writev")
        syscall(SYS_process_vm_writev, 1, &local, 1, &remote, 1, 0);
    else if (name == "ptrace")
        syscall(SYS_ptrace, PTRACE_PEEKDATA, 1, remote.iov_base, &word);
    else
        return false;
    std::string said = "called " + std::string(name) + "\n";
    (void)!write(1, said.data(), said.size());  // the status tells; the words are for a reader
    return true;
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
    const char* statsPath = nullptr;
    std::size_t mib = 0, offset = 0, pieces = 1, locked = 0, anon = 0, lazyFree = 0, repeat = 0;
    std::string_view sharedKind;
    std::size_t sharedMib = 0;
    long busyMs = 0;
    std::size_t busyPieces = static_cast<std::size_t>(-1);
    bool lockAll = false, sibling = false, unmark = false;
    const char* execAfterMark = nullptr;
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
        else if (key == "busy")
            busyMs = std::strtol(value, nullptr, 10);
        else if (key == "busy_pieces")
            busyPieces = std::strtoull(value, nullptr, 10);
        else if (key == "stats")
            statsPath = value;
        else if (key == "shared") {
            std::string_view kindAndSize = value;
            std::size_t colon = kindAndSize.find(':');
            if (colon == std::string_view::npos)
                return 2;
            sharedKind = kindAndSize.substr(0, colon);
            sharedMib = std::strtoull(value + colon + 1, nullptr, 10);
        } else if (key == "burst") {
            std::size_t bytes = std::strtoull(value, nullptr, 10) << 20;
            auto* area = static_cast<char*>(WrittenAnonymous(bytes));
            if (area == nullptr || madvise(area, bytes, MADV_FREE) != 0)
                return 15;
            Write(area, bytes / 2);
            munmap(area, bytes);
            return 0;
        } else if (key == "call") {
            return CallOnInit(value) ? 0 : 14;
        } else if (key == "repeat")
            repeat = std::strtoull(value, nullptr, 10);
        else if (key == "anon_busy")
            AnonymousBusyBytes = std::strcmp(value, "all") == 0 ? static_cast<std::size_t>(-1)
                                                                 : std::strtoull(value, nullptr, 10) * Page;
        else if (key == "reads")
            ReadsPath = value;
        else if (key == "sibling")
            sibling = std::strcmp(value, "1") == 0;
        else if (key == "exec_after_mark")
            execAfterMark = value;
        else if (key == "unmark")
            unmark = std::strcmp(value, "1") == 0;
        else if (key == "rounds")
            RoundsPath = value;
        else if (key == "cgroup") {
            if (!JoinCgroup(value))
                return 11;
        }
        else
            return 2;
    }
    if (mib > 0) {
        int fd = file != nullptr ? open(file, O_RDONLY) : -1;
        if (fd < 0 || pieces == 0 || !MapPieces(fd, mib << 20, offset << 20, pieces))
            return 3;
    }
    if (RoundsPath != nullptr) {
        for (const Piece& piece : Pieces) {
            if (madvise(const_cast<unsigned char*>(piece.start), piece.bytes, MADV_RANDOM) != 0)
                return 20;
        }
        struct sigaction asked {};
        asked.sa_handler = [](int) { RoundsAsked = RoundsAsked + 1; };
        sigemptyset(&asked.sa_mask);
        if (sigaction(SIGUSR1, &asked, nullptr) != 0)  // no SA_RESTART: the wait wakes
            return 21;
    }
    // Mapped after the data, so it lies below it and comes first in maps.
    if (locked > 0) {
        void* area = mmap(nullptr, locked << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED || mlock(area, locked << 20) != 0)
            return 4;
    }
    if (anon > 0 && (Anonymous = static_cast<char*>(WrittenAnonymous(anon << 20))) == nullptr)
        return 7;
    AnonymousBusyBytes = AnonymousBusyBytes < (anon << 20) ? AnonymousBusyBytes : anon << 20;
    if (lazyFree > 0) {
        void* area = WrittenAnonymous(lazyFree << 20);
        if (area == nullptr || madvise(area, lazyFree << 20, MADV_FREE) != 0)
            return 8;
    }
    if (sharedMib > 0 && !HoldSharedMemory(sharedKind, sharedMib << 20))
        return 12;
    if (repeat > 0) {
        int fd = file != nullptr ? open(file, O_RDONLY) : -1;
        for (std::size_t i = 0; i < repeat; ++i) {
            if (fd < 0 || mmap(nullptr, Page, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED)
                return 13;
        }
        close(fd);
    }
    if (lockAll && mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
        return 6;
    if (mapsCopy != nullptr && !CopyFile("/proc/self/maps", mapsCopy))
        return 9;
    if (unmark && !ClearOwnReferencedBits())
        return 16;
    long minorAtReady = Faults(false), majorAtReady = Faults(true);
    if (write(1, "ready\n", 6) != 6)
        return 5;
    if (execAfterMark != nullptr && !Pieces.empty() && !ExecAfterMark(execAfterMark, argc, argv))
        return 17;
    if (sibling) {
        static SiblingWork work;
        work = {busyMs > 0 ? busyMs : 50, busyPieces};
        static std::vector<char> stack(1 << 20);
        if (clone(SiblingRounds, stack.data() + stack.size(), CLONE_VM | SIGCHLD, &work) < 0)
            return 18;
        busyMs = 0;
    }
    double slowest = WaitTouching(busyMs, busyPieces);
    long minor = Faults(false) - minorAtReady, major = Faults(true) - majorAtReady;
    if (statsPath != nullptr && !WriteStats(statsPath, minor, major, slowest))
        return 10;
    return 0;
}
