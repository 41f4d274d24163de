// The process operations on Linux: a snapshot of /proc with each process's
// start time, handles bound to the one process the snapshot listed by a
// pidfd and its /proc files, the resident set as the working set, and
// MADV_PAGEOUT through process_madvise as the trim.
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "platform/double_byte.h"
#include "platform/linux/error_numbers.h"
#include "platform/linux/proc_text.h"
#include "platform/process_api.h"

namespace {

constexpr std::uint64_t KernelThreadFlag = 0x00200000;  // PF_KTHREAD
constexpr long ProcFilesystemMagic = 0x9FA0;            // PROC_SUPER_MAGIC
constexpr long PidFilesystemMagic = 0x50494446;         // PID_FS_MAGIC
constexpr std::size_t BatchRanges = IOV_MAX;            // UIO_MAXIOV
// A call that keeps answering EINTR or EAGAIN is given up after this many
// tries, so that no step can hold the walk for ever.
constexpr int TriesPerCall = 3;
constexpr std::size_t ReadChunk = 4096;
constexpr std::uint64_t SystemWorthAsking = 16u << 20;
constexpr std::uint64_t ProcessWorthAsking = 1u << 20;

enum class SlotKind { Free, Snapshot, Process };

// A snapshot keeps its entries packed: a 4-byte id, the 8-byte start time,
// the 8-byte pidfd inode, one byte of what stat told (EntryFlags), a 2-byte
// length and the name's bytes, one after another, in chunks of a fixed
// size, so that a large snapshot grows without copying what it already holds.
constexpr std::size_t ChunkBytes = 16384;
constexpr std::size_t EntryHeaderBytes = 4 + 8 + 8 + 1 + 2;
enum EntryFlags : char {
    IdentityKnown = 1,
    // A kernel thread has no user memory and a zombie none left; neither
    // changes, so the open is refused without asking again.
    NoUserMemory = 2,
    PidfdInodeKnown = 4,
};

// Without swap, private anonymous memory cannot leave, except pages freed
// lazily (MADV_FREE), which the page-out discards. Whether a process holds
// such pages only its smaps_rollup tells, and that read walks the process's
// page tables: about 70 ns a resident page, and some 90 us even for a small
// process here, where the page-out of 1 MiB of file pages takes about 170.
// So it is asked only where it could find something worth the read: where
// vmstat leaves room for SystemWorthAsking of lazily freed memory on the
// whole system (pages freed lazily since boot less those discarded since:
// no page can be in that state without having been counted in the first;
// below that, what could stay is less than the kernel reclaims first under
// any pressure anyway), and only of a process with ProcessWorthAsking of
// anonymous memory resident.
enum class AnonymousRanges {
    PageOut,   // there is swap, or no telling
    LeaveOut,  // no swap, and less than SystemWorthAsking can be lazily freed
    AskEach,   // no swap: each process's smaps_rollup decides
};

struct SnapshotEntries {
    std::vector<std::vector<char>> chunks;
    std::size_t chunk = 0;
    std::size_t offset = 0;
    // Whether the pids under /proc are pids of this program's own namespace;
    // when they are not, no pid read there may be opened.
    bool ownNamespace = false;
    // Whether pidfds carry inode numbers that no other process of this boot
    // ever has (pidfs, Linux 6.9 and later). The start time counts clock
    // ticks, and a process that takes over a pid within the tick its
    // listed process started in has the same one; the inode never repeats.
    bool pidfdInodeIdentity = false;
    // What is done with private anonymous ranges, read once with the
    // snapshot.
    AnonymousRanges anonymousRanges = AnonymousRanges::PageOut;
    NameCharset charset{};
    // The entry delivered last, the one the trim run opens next.
    bool delivered = false;
    DWORD deliveredId = 0;
    char deliveredFlags = 0;
    std::uint64_t deliveredStartTime = 0;
    std::uint64_t deliveredPidfdInode = 0;
};

// What names the listed process: its pid and start time, and whether its
// pidfd's inode was compared (then its pidfd not having exited says that the
// pid is still its own).
struct ListedIdentity {
    unsigned pid = 0;
    std::uint64_t startTime = 0;
    bool byPidfdInode = false;
};

// A process handle keeps what its steps read, opened once at the open and
// read again from the start: statm for both measurements, maps for the trim.
// smaps_rollup, needed for few processes, is opened when it is needed, and
// the identity is checked again after it.
struct Slot {
    SlotKind kind = SlotKind::Free;
    AnonymousRanges anonymousRanges = AnonymousRanges::PageOut;
    SnapshotEntries entries;
    ListedIdentity identity;
    int pidfd = -1;
    int maps = -1;
    int statm = -1;
    int smapsRollup = -1;
};

Slot Slots[16];

HANDLE HandleOfSlot(std::size_t index) { return reinterpret_cast<HANDLE>((index + 1) * 4); }

Slot* SlotOf(HANDLE handle, SlotKind kind) {
    auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value == 0 || value % 4 != 0 || value / 4 > sizeof Slots / sizeof Slots[0])
        return nullptr;
    Slot* slot = &Slots[value / 4 - 1];
    return slot->kind == kind ? slot : nullptr;
}

Slot* FreeSlot(std::size_t* index) {
    for (std::size_t i = 0; i < sizeof Slots / sizeof Slots[0]; ++i) {
        if (Slots[i].kind == SlotKind::Free) {
            *index = i;
            return &Slots[i];
        }
    }
    return nullptr;
}

// Reads a /proc file from its start through an open descriptor into `text`;
// gives 0, or the errno of the failure (ESRCH or ENOENT where the process
// has ended). A file of one record (stat, statm) comes whole in one read
// that leaves room to spare; others are read until a read gives nothing.
// Memory running out here throws std::bad_alloc, which the operations below
// turn into a refused step: a process that cannot be measured or trimmed is
// a failure line like any other, and the walk goes on. Memory for a report
// line is another matter: without it the report itself would be incomplete,
// so that ends the run (and so does a snapshot that cannot be held whole).
int ReadFromStart(int fd, bool oneRecord, std::vector<char>* text) {
    text->clear();
    int interrupted = 0;
    for (;;) {
        std::size_t used = text->size();
        text->resize(used + ReadChunk);
        ssize_t got = pread(fd, text->data() + used, ReadChunk, static_cast<off_t>(used));
        text->resize(used + (got > 0 ? static_cast<std::size_t>(got) : 0));
        if (got > 0 && !(oneRecord && static_cast<std::size_t>(got) < ReadChunk))
            continue;
        if (got < 0 && (errno == EINTR || errno == EAGAIN) && ++interrupted < TriesPerCall)
            continue;
        return got < 0 ? errno : 0;
    }
}

int OpenProcFile(int directory, const char* name) { return openat(directory, name, O_RDONLY | O_CLOEXEC); }

// Opens, reads whole and closes a /proc file; gives 0 or the errno.
int ReadProcFile(int directory, const char* name, bool oneRecord, std::vector<char>* text) {
    int fd = OpenProcFile(directory, name);
    if (fd < 0)
        return errno;
    int failure = ReadFromStart(fd, oneRecord, text);
    close(fd);
    return failure;
}

// One scratch buffer for the small files read per process, so that the
// walk does not allocate for each of them.
std::vector<char> Scratch;

bool HasEnded(int failure) { return failure == ENOENT || failure == ESRCH; }

std::size_t PageSize() {
    static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// The ranges of the process being trimmed, kept from one process to the
// next so that a trim allocates nothing once they are as many as it needs.
std::vector<iovec> Ranges;
std::vector<iovec> LeftOutRanges;

// /proc shows this program's own pid namespace when /proc/self names the
// program's own pid and the namespace chain of that entry holds one pid,
// not the pids of a namespace above it too.
bool ProcShowsOwnNamespace() {
    char self[32];
    ssize_t length = readlink("/proc/self", self, sizeof self - 1);
    if (length <= 0)
        return false;
    self[length] = '\0';
    char own[32];
    std::snprintf(own, sizeof own, "%ld", static_cast<long>(getpid()));
    if (std::strcmp(self, own) != 0)
        return false;
    if (ReadProcFile(AT_FDCWD, "/proc/self/status", false, &Scratch) != 0)
        return false;
    std::string_view status(Scratch.data(), Scratch.size());
    std::size_t line = status.find("\nNSpid:");
    if (line == std::string_view::npos)
        return true;  // a kernel without pid namespaces has only the one
    std::string_view pids = status.substr(line + 7, status.find('\n', line + 1) - line - 7);
    std::size_t first = pids.find_first_not_of(" \t");
    return first != std::string_view::npos && pids.find_first_of(" \t", first) == std::string_view::npos;
}

struct NamedProcess {
    char name[MAX_PATH];
    std::size_t length = 0;
    char flags = 0;
    std::uint64_t startTime = 0;
    std::uint64_t pidfdInode = 0;
};

int OpenPidfd(DWORD pid) { return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u)); }

// The inode of a pidfd for the process now at `pid`; gives 0, or the errno.
int PidfdInodeOf(DWORD pid, std::uint64_t* inode) {
    int pidfd = OpenPidfd(pid);
    if (pidfd < 0)
        return errno;
    struct stat status;
    int failure = fstat(pidfd, &status) == 0 ? 0 : errno;
    close(pidfd);
    *inode = status.st_ino;
    return failure;
}

bool PidfdsHaveUniqueInodes() {
    int pidfd = OpenPidfd(static_cast<DWORD>(getpid()));
    if (pidfd < 0)
        return false;
    struct statfs filesystem;
    bool unique = fstatfs(pidfd, &filesystem) == 0 && filesystem.f_type == PidFilesystemMagic;
    close(pidfd);
    return unique;
}

bool HasNoUserMemory(const ProcStat& stat) {
    return (stat.flags & KernelThreadFlag) != 0 || stat.state == 'Z' || stat.state == 'X';
}

// Reads and parses a process's stat; gives 0, or the errno of the read (or
// EINVAL for a text that does not parse).
int ReadStat(int directory, const char* path, ProcStat* stat) {
    int failure = ReadProcFile(directory, path, true, &Scratch);
    if (failure == 0 && !ParseStat({Scratch.data(), Scratch.size()}, stat))
        failure = EINVAL;
    return failure;
}

void SetName(NamedProcess* process, std::string_view name) {
    process->length = name.size() < sizeof process->name ? name.size() : sizeof process->name;
    std::memcpy(process->name, name.data(), process->length);
}

// The executable's file name from its link, without the kernel's mark for a
// file that was deleted while it runs. In a path '/' is a plain byte, never
// part of a double-byte character; the image-path rule for '\' and ':' then
// applies to the file name as on Windows.
bool ReadExeName(int proc, unsigned long pid, NamedProcess* process) {
    char path[32];
    std::snprintf(path, sizeof path, "%lu/exe", pid);
    char target[PATH_MAX];
    ssize_t length = readlinkat(proc, path, target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
        return false;
    std::string_view file(target, static_cast<std::size_t>(length));
    file.remove_prefix(file.rfind('/') + 1);  // npos + 1 is 0: no directory
    struct stat status;
    if (file.ends_with(DeletedMark) && fstatat(proc, path, &status, 0) == 0 && status.st_nlink == 0)
        file.remove_suffix(DeletedMark.size());
    SetName(process, ImageFileNameOf(file));
    return true;
}

// The name and identity of one process; false only when it has ended. Any
// other failure keeps the process, under its short name from stat (shown
// whole: it is no path) where the exe link cannot be read, or "?" where
// nothing can. Stat is read first: a process that took over the pid
// afterwards may lend the name, but never the start time. The pidfd inode
// comes before the name: a process that holds it is alive, and holds the
// pid, until it is opened, so whichever process the open finds under that
// inode is the one whose name was read. A kernel thread has no exe link to
// ask for, and no pidfd is needed where the open is refused anyway.
bool ReadNamedProcess(int proc, unsigned long pid, bool pidfdIdentity, NamedProcess* process) {
    char path[32];
    std::snprintf(path, sizeof path, "%lu/stat", pid);
    ProcStat stat{};
    int failure = ReadStat(proc, path, &stat);
    if (HasEnded(failure))
        return false;
    bool statRead = failure == 0;
    if (statRead) {
        process->flags = static_cast<char>(IdentityKnown | (HasNoUserMemory(stat) ? NoUserMemory : 0));
        process->startTime = stat.startTime;
    }
    if (statRead && pidfdIdentity && !HasNoUserMemory(stat)) {
        failure = PidfdInodeOf(static_cast<DWORD>(pid), &process->pidfdInode);
        if (HasEnded(failure))
            return false;
        if (failure == 0)
            process->flags = static_cast<char>(process->flags | PidfdInodeKnown);
    }
    if (!(statRead && (stat.flags & KernelThreadFlag) != 0) && ReadExeName(proc, pid, process))
        return true;
    SetName(process, statRead ? stat.name : "?");
    return true;
}

void AddEntry(SnapshotEntries* entries, std::uint32_t id, const NamedProcess& process) {
    auto size = static_cast<std::uint16_t>(process.length);
    std::size_t need = EntryHeaderBytes + process.length;
    if (entries->chunks.empty() || entries->chunks.back().size() + need > ChunkBytes) {
        entries->chunks.emplace_back();
        entries->chunks.back().reserve(ChunkBytes);
    }
    std::vector<char>& chunk = entries->chunks.back();
    std::size_t at = chunk.size();
    chunk.resize(at + need);
    char* out = chunk.data() + at;
    std::memcpy(out, &id, 4);
    std::memcpy(out + 4, &process.startTime, 8);
    std::memcpy(out + 12, &process.pidfdInode, 8);
    out[20] = process.flags;
    std::memcpy(out + 21, &size, 2);
    std::memcpy(out + EntryHeaderBytes, process.name, process.length);
}

// Only a meminfo that says "SwapTotal: 0 kB" counts as no swap.
AnonymousRanges AnonymousRangesOfSystem() {
    std::uint64_t swapKb = 1;
    if (ReadProcFile(AT_FDCWD, "/proc/meminfo", false, &Scratch) != 0 ||
        !ParseKilobyteField({Scratch.data(), Scratch.size()}, "SwapTotal:", &swapKb) || swapKb > 0)
        return AnonymousRanges::PageOut;
    std::uint64_t freed = 0, discarded = 0;
    if (ReadProcFile(AT_FDCWD, "/proc/vmstat", false, &Scratch) != 0 ||
        !ParseVmstatCounter({Scratch.data(), Scratch.size()}, "pglazyfree", &freed) ||
        !ParseVmstatCounter({Scratch.data(), Scratch.size()}, "pglazyfreed", &discarded))
        return AnonymousRanges::AskEach;
    std::uint64_t mayHold = freed > discarded ? freed - discarded : 0;
    return mayHold * PageSize() < SystemWorthAsking ? AnonymousRanges::LeaveOut : AnonymousRanges::AskEach;
}

// Every process under /proc at this moment (it lists thread-group leaders
// only); gives 0, or the errno of a failure that left the list incomplete.
int TakeSnapshot(SnapshotEntries* entries) {
    entries->ownNamespace = ProcShowsOwnNamespace();
    entries->pidfdInodeIdentity = PidfdsHaveUniqueInodes();
    entries->charset = NameCharsetOf(std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0, MB_CUR_MAX == 1, std::iscntrl);
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return errno;
    // A bare directory where /proc should be mounted lists nothing: that is
    // no snapshot, not an empty one.
    struct statfs filesystem;
    if (fstatfs(dirfd(proc), &filesystem) != 0 || filesystem.f_type != ProcFilesystemMagic) {
        closedir(proc);
        return ENOENT;
    }
    int failure = 0;
    try {
        entries->anonymousRanges = AnonymousRangesOfSystem();
        for (;;) {
            errno = 0;
            dirent* item = readdir(proc);
            if (item == nullptr) {
                failure = errno;
                break;
            }
            char* end = nullptr;
            unsigned long pid = std::strtoul(item->d_name, &end, 10);
            if (item->d_name[0] < '1' || item->d_name[0] > '9' || *end != '\0' || pid > 0xFFFFFFFFul)
                continue;
            NamedProcess process;
            if (ReadNamedProcess(dirfd(proc), pid, entries->pidfdInodeIdentity, &process))
                AddEntry(entries, static_cast<std::uint32_t>(pid), process);
        }
    } catch (const std::bad_alloc&) {
        failure = ENOMEM;
    }
    closedir(proc);
    return failure;
}

BOOL DeliverEntry(HANDLE snapshot, PROCESSENTRY32* entry, bool first) {
    Slot* slot = SlotOf(snapshot, SlotKind::Snapshot);
    if (slot == nullptr || entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32))
        return FALSE;
    SnapshotEntries& entries = slot->entries;
    entries.delivered = false;
    if (first)
        entries.chunk = entries.offset = 0;
    if (entries.chunk < entries.chunks.size() && entries.offset >= entries.chunks[entries.chunk].size()) {
        ++entries.chunk;
        entries.offset = 0;
    }
    if (entries.chunk >= entries.chunks.size())
        return FALSE;
    const char* at = entries.chunks[entries.chunk].data() + entries.offset;
    std::uint32_t id;
    std::uint16_t length;
    std::memcpy(&id, at, 4);
    std::memcpy(&entries.deliveredStartTime, at + 4, 8);
    std::memcpy(&entries.deliveredPidfdInode, at + 12, 8);
    entries.deliveredFlags = at[20];
    std::memcpy(&length, at + 21, 2);
    entries.delivered = true;
    entries.deliveredId = id;
    entry->th32ProcessID = id;
    CopySafeName({at + EntryHeaderBytes, length}, entry->szExeFile, sizeof entry->szExeFile, entries.charset);
    entries.offset += EntryHeaderBytes + length;
    return TRUE;
}

// The snapshot entry an open of `pid` must be the process of: the entry a
// snapshot delivered last. An id no snapshot has just delivered names no
// process the report has shown.
const SnapshotEntries* ListedEntryOf(DWORD pid) {
    for (const Slot& slot : Slots) {
        if (slot.kind == SlotKind::Snapshot && slot.entries.delivered && slot.entries.deliveredId == pid)
            return &slot.entries;
    }
    return nullptr;
}

// Where pidfd inodes are unique, the pidfd is the listed process's when its
// inode is the one the snapshot took. The check comes first, so that no
// /proc file of another process is opened.
bool PidfdIsOfListedProcess(int pidfd, const SnapshotEntries& listed) {
    if (!listed.pidfdInodeIdentity)
        return true;
    struct stat status;
    return fstat(pidfd, &status) == 0 && status.st_ino == listed.deliveredPidfdInode;
}

// A process that has not exited still holds its pid: the /proc files opened
// since its pidfd are its own. An exited one is a zombie at best, with no
// memory left.
bool HasNotExited(int pidfd) {
    pollfd exited = {pidfd, POLLIN, 0};
    return poll(&exited, 1, 0) == 0;
}

// The process now under /proc/PID is the one the snapshot listed and still
// has user memory: where pidfd inodes are unique, its pidfd has not exited
// since the /proc files were opened; elsewhere it has the listed start
// time, which leaves a reuse of the pid within the same clock tick unseen.
bool IsListedProcessWithMemory(int pidfd, const ListedIdentity& listed) {
    if (listed.byPidfdInode)
        return HasNotExited(pidfd);
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/stat", listed.pid);
    ProcStat stat{};
    return ReadStat(AT_FDCWD, path, &stat) == 0 && stat.startTime == listed.startTime && !HasNoUserMemory(stat);
}

// Opens smaps_rollup for a handle's process; -1 where it cannot be opened
// or the process is no longer the listed one.
int OpenSmapsRollup(const Slot& slot) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/smaps_rollup", slot.identity.pid);
    int fd = OpenProcFile(AT_FDCWD, path);
    if (fd >= 0 && !IsListedProcessWithMemory(slot.pidfd, slot.identity)) {
        close(fd);
        return -1;
    }
    return fd;
}

void ReleaseSlot(Slot* slot) {
    for (int fd : {slot->pidfd, slot->maps, slot->statm, slot->smapsRollup}) {
        if (fd >= 0)
            close(fd);
    }
    *slot = Slot{};
}

// Where the system has no swap, the private anonymous ranges are given to
// the page-out only when the process has lazily freed pages. A process
// whose smaps_rollup cannot be read has all its ranges paged out, as with
// swap.
bool ReadMappedRanges(Slot* slot, std::vector<iovec>* ranges, std::vector<iovec>* anonymous) {
    if (ReadFromStart(slot->maps, false, &Scratch) != 0)
        return false;
    SplitMappedRanges({Scratch.data(), Scratch.size()}, slot->anonymousRanges == AnonymousRanges::PageOut, ranges,
                      anonymous);
    if (anonymous->empty() || slot->anonymousRanges == AnonymousRanges::LeaveOut)
        return true;
    std::uint64_t anonymousPages = 0;
    if (ReadFromStart(slot->statm, true, &Scratch) == 0 &&
        ParseStatmAnonymousPages({Scratch.data(), Scratch.size()}, &anonymousPages) &&
        anonymousPages * PageSize() < ProcessWorthAsking)
        return true;
    if (slot->smapsRollup < 0)
        slot->smapsRollup = OpenSmapsRollup(*slot);
    std::uint64_t lazyFreeKb = 1;
    if (slot->smapsRollup < 0 || ReadFromStart(slot->smapsRollup, true, &Scratch) != 0 ||
        !ParseKilobyteField({Scratch.data(), Scratch.size()}, "LazyFree:", &lazyFreeKb) || lazyFreeKb > 0) {
        ranges->insert(ranges->end(), anonymous->begin(), anonymous->end());
        anonymous->clear();
    }
    return true;
}

// The kernel advises at most MAX_RW_COUNT bytes in one call (INT_MAX less a
// page) and cuts the rest off silently; each call stays within it.
std::size_t BytesPerCall() { return static_cast<std::size_t>(INT_MAX) & ~(PageSize() - 1); }

// Where the page-out has got to: a range and how far into it.
struct PageOutPosition {
    std::size_t range = 0;
    std::size_t offset = 0;
};

// Fills `batch` from `at` with at most BatchRanges pieces and the per-call
// byte limit; a range longer than what is left of the limit is split.
std::size_t FillBatch(const std::vector<iovec>& ranges, PageOutPosition at, iovec* batch, std::size_t limit) {
    std::size_t count = 0;
    std::size_t bytes = 0;
    while (at.range < ranges.size() && count < BatchRanges && bytes < limit) {
        std::size_t length = ranges[at.range].iov_len - at.offset;
        if (length > limit - bytes)
            length = limit - bytes;
        batch[count++] = {static_cast<char*>(ranges[at.range].iov_base) + at.offset, length};
        bytes += length;
        at.offset = 0;
        ++at.range;
    }
    return count;
}

void Advance(const std::vector<iovec>& ranges, PageOutPosition* at, std::size_t bytes) {
    at->offset += bytes;
    if (at->offset >= ranges[at->range].iov_len) {
        ++at->range;
        at->offset = 0;
    }
}

void SkipRange(PageOutPosition* at) {
    ++at->range;
    at->offset = 0;
}

iovec Batch[BatchRanges];

// The kernel stops at the first range it cannot advise (locked, PFN-mapped,
// hugetlb, gone) and says how many bytes it did: that range is skipped and
// the rest submitted again. False when nothing could be advised at all, or
// when the kernel keeps asking for the call to be made again.
bool PageOutRanges(int pidfd, const std::vector<iovec>& ranges) {
    std::size_t limit = BytesPerCall();
    bool advisedAny = false;
    int interrupted = 0;
    PageOutPosition at;
    while (at.range < ranges.size()) {
        std::size_t count = FillBatch(ranges, at, Batch, limit);
        long done = syscall(SYS_process_madvise, pidfd, Batch, count, MADV_PAGEOUT, 0u);
        if (done < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                if (++interrupted >= TriesPerCall)
                    return false;
                continue;
            }
            if (errno != EINVAL && errno != ENOMEM && errno != EFAULT)
                return false;  // not allowed, or the process is gone
            SkipRange(&at);
            continue;
        }
        interrupted = 0;
        advisedAny = advisedAny || done > 0;
        auto left = static_cast<std::size_t>(done);
        std::size_t piece = 0;
        for (; piece < count && left >= Batch[piece].iov_len; ++piece) {
            left -= Batch[piece].iov_len;
            Advance(ranges, &at, Batch[piece].iov_len);
        }
        if (piece < count)
            SkipRange(&at);  // the range it stopped at
    }
    return advisedAny;
}

}  // namespace

namespace os {

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
    if ((flags & TH32CS_SNAPPROCESS) == 0) {
        SetLastErrorOfErrno(EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    std::size_t index = 0;
    Slot* slot = FreeSlot(&index);
    if (slot == nullptr) {
        SetLastErrorOfErrno(EMFILE);
        return INVALID_HANDLE_VALUE;
    }
    if (int failure = TakeSnapshot(&slot->entries); failure != 0) {
        ReleaseSlot(slot);
        SetLastErrorOfErrno(failure);
        return INVALID_HANDLE_VALUE;
    }
    slot->kind = SlotKind::Snapshot;
    return HandleOfSlot(index);
}

BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry) { return DeliverEntry(snapshot, entry, true); }

BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry) { return DeliverEntry(snapshot, entry, false); }

// Every descriptor the steps need is opened first and the identity read
// last: a process that has not exited at that moment (or, without unique
// pidfd inodes, still has the snapshot's start time) has held the pid since
// the snapshot, so each descriptor opened before names it too, and the
// pidfd and the /proc files cannot part ways later.
// Opening maps makes the kernel apply the same ptrace read-access check
// that process_madvise applies.
HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
    const SnapshotEntries* listed = ListedEntryOf(processId);
    if (processId == 0 || listed == nullptr || !listed->ownNamespace ||
        (listed->deliveredFlags & IdentityKnown) == 0 || (listed->deliveredFlags & NoUserMemory) != 0 ||
        (listed->pidfdInodeIdentity && (listed->deliveredFlags & PidfdInodeKnown) == 0))
        return nullptr;
    std::size_t index = 0;
    Slot* slot = FreeSlot(&index);
    if (slot == nullptr)
        return nullptr;
    char path[32];
    bool usable = false;
    try {
        slot->pidfd = OpenPidfd(processId);
        std::snprintf(path, sizeof path, "/proc/%u/maps", static_cast<unsigned>(processId));
        if (slot->pidfd >= 0 && PidfdIsOfListedProcess(slot->pidfd, *listed))
            slot->maps = OpenProcFile(AT_FDCWD, path);
        std::snprintf(path, sizeof path, "/proc/%u/statm", static_cast<unsigned>(processId));
        if (slot->maps >= 0)
            slot->statm = OpenProcFile(AT_FDCWD, path);
        slot->anonymousRanges = listed->anonymousRanges;
        slot->identity = {static_cast<unsigned>(processId), listed->deliveredStartTime, listed->pidfdInodeIdentity};
        usable = slot->statm >= 0 && IsListedProcessWithMemory(slot->pidfd, slot->identity);
    } catch (const std::bad_alloc&) {
        usable = false;
    }
    if (!usable) {
        ReleaseSlot(slot);
        return nullptr;
    }
    slot->kind = SlotKind::Process;
    return HandleOfSlot(index);
}

BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb) {
    Slot* slot = SlotOf(process, SlotKind::Process);
    if (slot == nullptr || counters == nullptr || cb < sizeof(PROCESS_MEMORY_COUNTERS))
        return FALSE;
    std::uint64_t size = 0, pages = 0;
    try {
        if (ReadFromStart(slot->statm, true, &Scratch) != 0 ||
            !ParseStatmPages({Scratch.data(), Scratch.size()}, &size, &pages))
            return FALSE;
    } catch (const std::bad_alloc&) {
        return FALSE;
    }
    // A process that ended meanwhile has no memory left: that is no
    // measurement.
    if (size == 0)
        return FALSE;
    counters->WorkingSetSize = static_cast<SIZE_T>(pages * PageSize());
    return TRUE;
}

// A process that has ended reads as no ranges, or its page-out is refused.
BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T minimum, SIZE_T maximum) {
    Slot* slot = SlotOf(process, SlotKind::Process);
    // Emptying the working set is the one request this provider knows.
    if (slot == nullptr || minimum != static_cast<SIZE_T>(-1) || maximum != static_cast<SIZE_T>(-1))
        return FALSE;
    try {
        if (!ReadMappedRanges(slot, &Ranges, &LeftOutRanges))
            return FALSE;
        // Nothing refused and nothing to take: that is a trim too.
        if (Ranges.empty() && !LeftOutRanges.empty())
            return TRUE;
        return PageOutRanges(slot->pidfd, Ranges) ? TRUE : FALSE;
    } catch (const std::bad_alloc&) {
        return FALSE;
    }
}

BOOL CloseHandle(HANDLE handle) {
    Slot* slot = SlotOf(handle, SlotKind::Snapshot);
    if (slot == nullptr)
        slot = SlotOf(handle, SlotKind::Process);
    if (slot == nullptr)
        return FALSE;
    ReleaseSlot(slot);
    return TRUE;
}

}  // namespace os
