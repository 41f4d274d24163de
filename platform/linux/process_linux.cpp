// The process operations on Linux: a snapshot of /proc with each process's
// start time, handles bound to the one process the snapshot listed by a
// pidfd and its /proc files, the resident set as the working set, and
// MADV_PAGEOUT through process_madvise as the trim.
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <time.h>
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
#include "platform/linux/maps_query.h"
#include "platform/linux/owner_rights.h"
#include "platform/linux/page_out.h"
#include "platform/linux/proc_text.h"
#include "platform/linux/win32_base_linux.h"
#include "platform/process_api.h"

namespace {

constexpr long ProcFilesystemMagic = 0x9FA0;            // PROC_SUPER_MAGIC
constexpr long PidFilesystemMagic = 0x50494446;         // PID_FS_MAGIC
// A call that keeps answering EINTR or EAGAIN is given up after this many
// tries, so that no step can hold the walk for ever (the page-out keeps the
// same rule).
constexpr int TriesPerCall = 3;
constexpr std::size_t ReadChunk = 4096;
constexpr std::uint64_t SystemWorthAsking = 16u << 20;
constexpr std::uint64_t ProcessWorthAsking = 1u << 20;

// Without swap, private anonymous memory cannot leave, except pages freed
// lazily (MADV_FREE), which the page-out discards. Whether a process holds
// such pages only its smaps_rollup tells, and that read walks the process's
// page tables: about 70 ns a resident page, and some 90 us even for a small
// process here, where the page-out of 1 MiB of file pages takes about 170.
// So it is asked only where it could find something worth the read: where
// vmstat shows SystemWorthAsking of lazily freed memory on the whole system
// now (ParseLazilyFreedPages; below that, what could stay is less than the
// kernel reclaims first under any pressure anyway), and only of a process
// with ProcessWorthAsking of anonymous memory resident.
enum class AnonymousRanges {
    PageOut,   // there is swap, or no telling
    LeaveOut,  // no swap, and less than SystemWorthAsking can be lazily freed
    AskEach,   // no swap: each process's smaps_rollup decides
};

// One listed process: what names it, and what its stat told. Its name is
// kept in the snapshot's name store, so that the record stays small.
struct SnapshotEntry {
    DWORD id = 0;
    std::uint32_t nameOffset = 0;
    std::uint64_t pidfdInode = 0;
    // Where pidfds have no unique inodes: the pidfd taken with the entry,
    // held to its open, which is the identity itself; -1 for none.
    int keptPidfd = -1;
    std::uint16_t nameLength = 0;
    bool identityKnown = false;
    // A kernel thread has no user memory and a zombie none left; neither
    // changes, so the open is refused without asking again.
    bool noUserMemory = false;
    bool pidfdInodeKnown = false;
};

// How the snapshot's entries are told from processes that take their pids
// over later: by a pidfd held from the snapshot to the open, which the open
// then uses as it is (as many as the limit on open files allows); past
// that, by the inode of a pidfd where the kernel makes them unique (pidfs,
// Linux 6.9 and later), or not at all on older kernels, whose pidfds all
// share one inode (the start time in stat counts clock ticks, and a process
// that took the pid over within its listed process's tick would pass for
// it). A /proc of another namespace names none of the program's own pids:
// there nothing is opened.

constexpr std::size_t NoEntry = static_cast<std::size_t>(-1);

struct Snapshot {
    std::vector<SnapshotEntry> entries;
    std::vector<char> names;
    // Whether the pids under /proc are pids of this program's own namespace;
    // when they are not, no pid read there may be opened.
    bool ownNamespace = false;
    // Whether pidfds carry inode numbers that no other process of this boot
    // ever has (pidfs, Linux 6.9 and later), and how many pidfds the limit
    // on open files lets the snapshot keep.
    bool pidfdInodeIdentity = false;
    std::size_t pidfdsToKeep = 0;
    // What is done with private anonymous ranges, read once with the
    // snapshot.
    AnonymousRanges anonymousRanges = AnonymousRanges::PageOut;
    // Where that is not PageOut: the devices known to hold shared memory or
    // not, from this program's mounts, the kernel's own shared memory and
    // the mounts of each process that maps a device not known yet.
    std::vector<KnownDevice> devices;
    NameCharset charset{};
    // The entry delivered last, the one the trim run opens next, and the
    // one after it.
    std::size_t delivered = NoEntry;
    std::size_t next = 0;
};

// A process handle keeps what its steps read, opened once at the open and
// read again from the start: statm for both measurements, maps for the trim.
// smaps_rollup, needed for few processes, is opened when it is needed, and
// the identity is checked again after it: the pidfd, the listed process's
// own (by its inode, or kept from the snapshot), has not exited as long as
// the pid is still its own.
struct ProcessFiles {
    AnonymousRanges anonymousRanges = AnonymousRanges::PageOut;
    unsigned pid = 0;
    int pidfd = -1;
    int maps = -1;
    int statm = -1;
    int smapsRollup = -1;
    // The pidfd is the snapshot's, kept for the entry: it is not closed here.
    bool pidfdBorrowed = false;
    // The anonymous pages of the last statm read, for the trim after it.
    std::uint64_t anonymousPages = 0;
    bool anonymousPagesRead = false;
    // Ranges holds the process's unused ranges, as FindUnusedRanges left
    // them.
    bool unusedFound = false;
    // Its mountinfo has been read for a device that maps named.
    bool mountsRead = false;
};

// The program holds one snapshot and one process at a time: one of each.
Snapshot TheSnapshot;
ProcessFiles TheProcess;

void ReleaseSnapshot() {
    for (const SnapshotEntry& entry : TheSnapshot.entries) {
        if (entry.keptPidfd >= 0)
            close(entry.keptPidfd);
    }
    TheSnapshot = Snapshot{};
}

void ReleaseProcess() {
    for (int fd : {TheProcess.pidfdBorrowed ? -1 : TheProcess.pidfd, TheProcess.maps, TheProcess.statm,
                   TheProcess.smapsRollup}) {
        if (fd >= 0)
            close(fd);
    }
    TheProcess = ProcessFiles{};
}

// Reads a /proc file from its start through an open descriptor into `text`;
// gives 0, or the errno of the failure (ESRCH or ENOENT where the process
// has ended). A file of one record (stat, statm) comes whole in one read
// that leaves room to spare; others are read until a read gives nothing.
// Memory running out here throws std::bad_alloc, which the operations below
// turn into a refused step (RefusedWhereMemoryRunsOut): a process that
// cannot be measured or trimmed is a failure line like any other, and the
// walk goes on. Memory for a report line is another matter: without it the
// report itself would be incomplete, so that ends the run (and so does a
// snapshot that cannot be held whole).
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

// Gives what `step` gives, or `refused` where memory runs out during it.
template <typename Result, typename Step>
Result RefusedWhereMemoryRunsOut(Result refused, Step step) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return refused;
    }
}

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
    return ReadProcFile(AT_FDCWD, "/proc/self/status", false, &Scratch) == 0 &&
           StatusShowsOnePid({Scratch.data(), Scratch.size()});
}

struct NamedProcess {
    SnapshotEntry entry;
    char name[MAX_PATH];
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

// Reads and parses a process's stat; gives 0, or the errno of the read (or
// EINVAL for a text that does not parse).
int ReadStat(int directory, const char* path, ProcStat* stat) {
    int failure = ReadProcFile(directory, path, true, &Scratch);
    if (failure == 0 && !ParseStat({Scratch.data(), Scratch.size()}, stat))
        failure = EINVAL;
    return failure;
}

void SetName(NamedProcess* process, std::string_view name) {
    std::size_t length = name.size() < sizeof process->name ? name.size() : sizeof process->name;
    std::memcpy(process->name, name.data(), length);
    process->entry.nameLength = static_cast<std::uint16_t>(length);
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

// A process that has not exited still holds its pid: the /proc files opened
// since its pidfd are its own. An exited one is a zombie at best, with no
// memory left.
bool HasNotExited(int pidfd) {
    pollfd exited = {pidfd, POLLIN, 0};
    return poll(&exited, 1, 0) == 0;
}

// The name and identity of one process; false only when it has ended. Any
// other failure keeps the process, under its short name from stat (shown
// whole: it is no path) where the exe link cannot be read, or "?" where
// nothing can. A pidfd kept for the entry is taken before stat is read and
// asked after: where it has not exited, stat was its process's. Without
// one, the pidfd inode comes after stat and before the name: a process that
// holds it is alive, and holds the pid, until it is opened, so whichever
// process the open finds under that inode is the one whose name was read.
// A kernel thread and a zombie have no exe link to ask for, and no pidfd is
// needed where the open is refused anyway.
bool ReadNamedProcess(int proc, unsigned long pid, bool keep, bool byInode, NamedProcess* process) {
    SnapshotEntry& entry = process->entry;
    entry.id = static_cast<DWORD>(pid);
    if (keep) {
        entry.keptPidfd = OpenPidfd(static_cast<DWORD>(pid));
        if (entry.keptPidfd < 0 && HasEnded(errno))
            return false;
    }
    char path[32];
    std::snprintf(path, sizeof path, "%lu/stat", pid);
    ProcStat stat{};
    int failure = ReadStat(proc, path, &stat);
    bool statRead = failure == 0;
    if (entry.keptPidfd >= 0 && (!statRead || HasNoUserMemory(stat) || !HasNotExited(entry.keptPidfd))) {
        close(entry.keptPidfd);
        entry.keptPidfd = -1;
    }
    if (HasEnded(failure))
        return false;
    if (statRead) {
        entry.identityKnown = true;
        entry.noUserMemory = HasNoUserMemory(stat);
    }
    if (statRead && entry.keptPidfd < 0 && byInode && !HasNoUserMemory(stat)) {
        failure = PidfdInodeOf(static_cast<DWORD>(pid), &entry.pidfdInode);
        if (HasEnded(failure))
            return false;
        entry.pidfdInodeKnown = failure == 0;
    }
    if (!(statRead && HasNoUserMemory(stat)) && ReadExeName(proc, pid, process))
        return true;
    SetName(process, statRead ? stat.name : "?");
    return true;
}

// Where pidfds are kept, the soft limit on open files is raised as far as
// the hard one allows, and room is left beside them for the files of one
// open process and the program's own.
constexpr std::size_t DescriptorsBesideKept = 32;

std::size_t PidfdsThatMayBeKept() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY)
        return static_cast<std::size_t>(-1);
    return limit.rlim_cur > DescriptorsBesideKept ? static_cast<std::size_t>(limit.rlim_cur) - DescriptorsBesideKept
                                                  : 0;
}

void AddEntry(Snapshot* snapshot, NamedProcess* process) {
    process->entry.nameOffset = static_cast<std::uint32_t>(snapshot->names.size());
    snapshot->names.insert(snapshot->names.end(), process->name, process->name + process->entry.nameLength);
    snapshot->entries.push_back(process->entry);
}

// procfs counts the system's processes in the link count of its root (all
// of them, those of other pid namespaces too): room for that many entries,
// and for names of NameBytesReserved each, is taken at once, so that the
// lists do not move while they grow, which would hold them twice for a
// moment. Room that is never written takes no memory.
constexpr std::size_t MostProcessesReserved = 1u << 18;
constexpr std::size_t NameBytesReserved = 32;

void ReserveForProcesses(int proc, Snapshot* snapshot) {
    struct stat root;
    if (fstat(proc, &root) != 0)
        return;
    std::size_t expected = root.st_nlink < MostProcessesReserved ? root.st_nlink : MostProcessesReserved;
    snapshot->entries.reserve(expected);
    snapshot->names.reserve(expected * NameBytesReserved);
}

// Only a meminfo that says "SwapTotal: 0 kB" counts as no swap.
AnonymousRanges AnonymousRangesOfSystem() {
    std::uint64_t swapKb = 1;
    if (ReadProcFile(AT_FDCWD, "/proc/meminfo", false, &Scratch) != 0 ||
        !ParseKilobyteField({Scratch.data(), Scratch.size()}, "SwapTotal:", &swapKb) || swapKb > 0)
        return AnonymousRanges::PageOut;
    std::uint64_t lazilyFreed = 0;
    if (ReadProcFile(AT_FDCWD, "/proc/vmstat", false, &Scratch) != 0 ||
        !ParseLazilyFreedPages({Scratch.data(), Scratch.size()}, &lazilyFreed))
        return AnonymousRanges::AskEach;
    return lazilyFreed * PageSize() < SystemWorthAsking ? AnonymousRanges::LeaveOut : AnonymousRanges::AskEach;
}

// Reads a /proc file from its start a line at a time, through one buffer,
// and hands each line to `line`; gives 0, or the errno of the failure, or
// E2BIG once the file has given more than `mostBytes`, or once `line` has
// answered false. No line of the files it reads comes near the buffer's
// size; one that did would be cut. However much a process maps, a read
// holds this one buffer and costs at most `mostBytes` of the kernel's text.
constexpr std::size_t LineBufferBytes = 64 * 1024;
char LineBuffer[LineBufferBytes];

template <typename Line>
int ReadLinesFromStart(int fd, std::size_t mostBytes, Line line) {
    std::size_t held = 0;
    off_t offset = 0;
    int interrupted = 0;
    for (;;) {
        ssize_t got = pread(fd, LineBuffer + held, LineBufferBytes - held, offset);
        if (got < 0 && (errno == EINTR || errno == EAGAIN) && ++interrupted < TriesPerCall)
            continue;
        if (got < 0)
            return errno;
        offset += got;
        if (static_cast<std::size_t>(offset) > mostBytes)
            return E2BIG;
        held += static_cast<std::size_t>(got);
        std::string_view text(LineBuffer, held);
        std::size_t used = 0;
        for (std::size_t end; (end = text.find('\n', used)) != std::string_view::npos; used = end + 1) {
            if (!line(text.substr(used, end - used)))
                return E2BIG;
        }
        if (got == 0 || (used == 0 && held == LineBufferBytes)) {
            // The end of the file, or a line as long as the buffer.
            if (held > used && !line(text.substr(used)))
                return E2BIG;
            if (got == 0)
                return 0;
            used = held;
        }
        std::memmove(LineBuffer, LineBuffer + used, held - used);
        held -= used;
    }
}

// The most one process's maps may hold: as many ranges as a process has
// mappings under the kernel's default limit (vm.max_map_count, 65530), and
// 16 MiB of text, some 250 bytes a mapping. A process past either gets the
// trim failure line, so that no process can make a run spend without bound.
constexpr std::size_t MostRangesPerProcess = 65536;
constexpr std::size_t MostMapsBytes = 16u << 20;
// smaps holds about a kilobyte more a mapping.
constexpr std::size_t MostSmapsBytes = MostMapsBytes + MostRangesPerProcess * 1536;

// Adds the devices of a mountinfo text to the known ones; a device that the
// text lists twice keeps its first type.
constexpr std::size_t MostKnownDevices = 4096;

void AddMountDevices(int mountinfo, std::vector<KnownDevice>* known) {
    ReadLinesFromStart(mountinfo, MostMapsBytes, [&](std::string_view line) {
        std::uint32_t major = 0, minor = 0;
        std::string_view type;
        if (ParseMountDevice(line, &major, &minor, &type) &&
            DeviceMemoryOf(*known, major, minor) == DeviceMemory::Unknown)
            known->push_back({major, minor, IsSharedMemoryFileSystem(type)});
        return known->size() < MostKnownDevices;
    });
}

// The kernel's own shared memory (shared anonymous memory, System V
// segments, memfd) lies on a mount of its own that no mountinfo lists: a
// memfd's device is that one.
void AddSharedMemoryDevices(std::vector<KnownDevice>* known) {
    int memfd = static_cast<int>(syscall(SYS_memfd_create, "pelmotrine", 1u));  // MFD_CLOEXEC
    struct stat status;
    if (memfd >= 0 && fstat(memfd, &status) == 0)
        known->push_back({major(status.st_dev), minor(status.st_dev), true});
    if (memfd >= 0)
        close(memfd);
    int mountinfo = OpenProcFile(AT_FDCWD, "/proc/self/mountinfo");
    if (mountinfo < 0)
        return;
    AddMountDevices(mountinfo, known);
    close(mountinfo);
}

// Every process under /proc at this moment (it lists thread-group leaders
// only); gives 0, or the errno of a failure that left the list incomplete.
int TakeSnapshot(Snapshot* snapshot) {
    snapshot->ownNamespace = ProcShowsOwnNamespace();
    snapshot->pidfdInodeIdentity = PidfdsHaveUniqueInodes();
    snapshot->charset = NameCharsetOf(std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0, MB_CUR_MAX == 1,
                                      std::strcmp(nl_langinfo(CODESET), "ANSI_X3.4-1968") == 0, std::iscntrl);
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
    int failure = RefusedWhereMemoryRunsOut(ENOMEM, [&] {
        ReserveForProcesses(dirfd(proc), snapshot);
        snapshot->anonymousRanges = AnonymousRangesOfSystem();
        if (snapshot->anonymousRanges != AnonymousRanges::PageOut)
            AddSharedMemoryDevices(&snapshot->devices);
        // Where /proc is another namespace's, its pids are none of ours: no
        // pidfd is asked for, and every entry is listed.
        if (snapshot->ownNamespace)
            snapshot->pidfdsToKeep = PidfdsThatMayBeKept();
        std::size_t kept = 0;
        for (;;) {
            errno = 0;
            dirent* item = readdir(proc);
            if (item == nullptr)
                return errno;
            char* end = nullptr;
            unsigned long pid = std::strtoul(item->d_name, &end, 10);
            if (item->d_name[0] < '1' || item->d_name[0] > '9' || *end != '\0' || pid > 0xFFFFFFFFul)
                continue;
            NamedProcess process;
            bool keep = snapshot->ownNamespace && kept < snapshot->pidfdsToKeep;
            bool byInode = snapshot->ownNamespace && snapshot->pidfdInodeIdentity;
            if (ReadNamedProcess(dirfd(proc), pid, keep, byInode, &process)) {
                kept += process.entry.keptPidfd >= 0 ? 1 : 0;
                AddEntry(snapshot, &process);
            }
        }
    });
    closedir(proc);
    return failure;
}

BOOL DeliverEntry(HANDLE snapshot, PROCESSENTRY32* entry, bool first) {
    if (!IsOpenObjectHandle(snapshot, ObjectKind::Snapshot) || entry == nullptr ||
        entry->dwSize < sizeof(PROCESSENTRY32))
        return FALSE;
    Snapshot& taken = TheSnapshot;
    taken.delivered = NoEntry;
    if (first)
        taken.next = 0;
    if (taken.next >= taken.entries.size())
        return FALSE;
    taken.delivered = taken.next++;
    const SnapshotEntry& listed = taken.entries[taken.delivered];
    entry->th32ProcessID = listed.id;
    CopySafeName({taken.names.data() + listed.nameOffset, listed.nameLength}, entry->szExeFile,
                 sizeof entry->szExeFile, taken.charset);
    return TRUE;
}

// The snapshot entry an open of `pid` must be the process of: the entry the
// snapshot delivered last. An id it has not just delivered names no process
// the report has shown.
const SnapshotEntry* ListedEntryOf(DWORD pid) {
    if (TheSnapshot.delivered == NoEntry || TheSnapshot.entries[TheSnapshot.delivered].id != pid)
        return nullptr;
    return &TheSnapshot.entries[TheSnapshot.delivered];
}

// A pidfd of the listed process, or -1: the kept one, lent (`*borrowed`:
// the entry keeps it for a second walk), or one whose inode is the one the
// snapshot took. The check comes first, so that no /proc file of another
// process is opened.
int OpenListedPidfd(const SnapshotEntry& listed, bool* borrowed) {
    *borrowed = listed.keptPidfd >= 0;
    if (*borrowed)
        return listed.keptPidfd;
    if (!TheSnapshot.pidfdInodeIdentity || !listed.pidfdInodeKnown)
        return -1;
    int pidfd = OpenPidfd(listed.id);
    struct stat status;
    if (pidfd >= 0 && (fstat(pidfd, &status) != 0 || status.st_ino != listed.pidfdInode)) {
        close(pidfd);
        return -1;
    }
    return pidfd;
}

// Whether an entry can be told from a process that takes its pid over.
bool HasIdentity(const SnapshotEntry& listed) {
    return TheSnapshot.ownNamespace && listed.identityKnown &&
           (listed.keptPidfd >= 0 || (TheSnapshot.pidfdInodeIdentity && listed.pidfdInodeKnown));
}

// Opens a /proc file of a handle's process after its open; -1 where it
// cannot be opened or the process is no longer the listed one.
int OpenLaterProcFile(const ProcessFiles& process, const char* name, int flags) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/%s", process.pid, name);
    int fd = openat(AT_FDCWD, path, flags | O_CLOEXEC);
    if (fd >= 0 && !HasNotExited(process.pidfd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the kernel answers PROCMAP_QUERY; the first process that asks
// finds out, and where it does not, maps is read as text from then on.
bool MapsQueryWorks = true;
// As many mappings as the text bound lets a process show.
constexpr std::size_t MostMappingsQueried = 4 * MostRangesPerProcess;

// Sorts a process's mappings by query, with no path text: a name is asked
// only of a mapping with no file, and only where `withNames` (where private
// anonymous ranges may go to the page-out, which the kernel's own special
// mappings must not). Where they may not, the kernel is asked for mappings
// with a file alone, and skips the others itself. Gives 0, or the errno of
// a failure, ENOTTY where the kernel has no such query.
int QueryMaps(int maps, bool swapAvailable, bool withNames, std::vector<iovec>* ranges,
              std::vector<iovec>* lazilyFreed, bool* unknownDevice) {
    char name[256];
    std::uintptr_t from = 0;
    for (std::size_t queried = 0; queried < MostMappingsQueried; ++queried) {
        MapsLine mapping;
        int failure = QueryMapping(maps, from, !withNames, &mapping, nullptr, 0);
        if (failure == 0 && withNames && HasNoFile(mapping))
            failure = QueryMapping(maps, mapping.start, false, &mapping, name, sizeof name);
        if (failure != 0)
            return failure == ENOENT ? 0 : failure;
        if (mapping.end <= from)
            return EIO;  // no mapping ends above the last: no progress
        SortMapping(mapping, swapAvailable, TheSnapshot.devices, ranges, lazilyFreed, unknownDevice);
        if (ranges->size() + lazilyFreed->size() > MostRangesPerProcess)
            return E2BIG;
        from = mapping.end;
    }
    return E2BIG;
}

// Reads maps into the two lists, by query where the kernel has it, else as
// text; false where it cannot be read, or holds more than one process may.
bool SortMaps(int maps, bool swapAvailable, bool withNames, std::vector<iovec>* ranges,
              std::vector<iovec>* lazilyFreed, bool* unknownDevice) {
    ranges->clear();
    lazilyFreed->clear();
    *unknownDevice = false;
    if (MapsQueryWorks) {
        int failure = QueryMaps(maps, swapAvailable, withNames, ranges, lazilyFreed, unknownDevice);
        if (failure != ENOTTY)
            return failure == 0;
        MapsQueryWorks = false;
        ranges->clear();
        lazilyFreed->clear();
    }
    return ReadLinesFromStart(maps, MostMapsBytes, [&](std::string_view line) {
        SortMappedRange(line, swapAvailable, TheSnapshot.devices, ranges, lazilyFreed, unknownDevice);
        return ranges->size() + lazilyFreed->size() <= MostRangesPerProcess;
    }) == 0;
}

// Without swap, what a range holds decides whether it is given to the
// page-out: shared memory never is. A device that neither this program's
// mounts nor the kernel's shared memory name is one of the process's own
// mount namespace (a container's /dev/shm): its mountinfo is read once and
// maps again. A device that not even that names counts as holding files.
bool ReadSortedMaps(ProcessFiles* process, std::vector<iovec>* ranges, std::vector<iovec>* lazilyFreed) {
    bool swapAvailable = process->anonymousRanges == AnonymousRanges::PageOut;
    bool withNames = process->anonymousRanges != AnonymousRanges::LeaveOut;
    bool unknownDevice = false;
    if (!SortMaps(process->maps, swapAvailable, withNames, ranges, lazilyFreed, &unknownDevice))
        return false;
    if (!unknownDevice || swapAvailable || process->mountsRead)
        return true;
    process->mountsRead = true;
    int mountinfo = OpenLaterProcFile(*process, "mountinfo", O_RDONLY);
    if (mountinfo < 0)
        return true;
    AddMountDevices(mountinfo, &TheSnapshot.devices);
    close(mountinfo);
    return SortMaps(process->maps, swapAvailable, withNames, ranges, lazilyFreed, &unknownDevice);
}

// Where the system has no swap, the private anonymous ranges are given to
// the page-out only when the process has lazily freed pages. A process
// whose smaps_rollup cannot be read has all its ranges paged out, as with
// swap.
bool ReadMappedRanges(ProcessFiles* process, std::vector<iovec>* ranges, std::vector<iovec>* anonymous) {
    if (!ReadSortedMaps(process, ranges, anonymous))
        return false;
    if (anonymous->empty() || process->anonymousRanges == AnonymousRanges::LeaveOut)
        return true;
    // The measurement just before the trim read statm already.
    std::uint64_t anonymousPages = process->anonymousPages;
    bool anonymousKnown = process->anonymousPagesRead ||
                          (ReadFromStart(process->statm, true, &Scratch) == 0 &&
                           ParseStatmAnonymousPages({Scratch.data(), Scratch.size()}, &anonymousPages));
    if (anonymousKnown && anonymousPages * PageSize() < ProcessWorthAsking)
        return true;
    if (process->smapsRollup < 0)
        process->smapsRollup = OpenLaterProcFile(*process, "smaps_rollup", O_RDONLY);
    std::uint64_t lazyFreeKb = 1;
    if (process->smapsRollup < 0 || ReadFromStart(process->smapsRollup, true, &Scratch) != 0 ||
        !ParseKilobyteField({Scratch.data(), Scratch.size()}, "LazyFree:", &lazyFreeKb) || lazyFreeKb > 0) {
        ranges->insert(ranges->end(), anonymous->begin(), anonymous->end());
        anonymous->clear();
    }
    return true;
}

// The ranges of smaps of which no page was touched since the referenced
// bits were cleared, into `unused`.
std::vector<iovec> UnusedRanges;

bool ReadUnusedRanges(const ProcessFiles& process, std::vector<iovec>* unused) {
    unused->clear();
    int smaps = OpenLaterProcFile(process, "smaps", O_RDONLY);
    if (smaps < 0)
        return false;
    UnusedRangeScan scan;
    int failure = ReadLinesFromStart(smaps, MostSmapsBytes, [&](std::string_view line) {
        ScanSmapsLine(line, &scan, unused);
        return unused->size() <= MostRangesPerProcess;
    });
    FinishSmapsScan(&scan, unused);
    close(smaps);
    return failure == 0;
}

// Every descriptor the steps need is opened first and the identity read
// last: a listed process's pidfd that has not exited at that moment has
// held the pid since the snapshot, so each descriptor opened before names
// it too, and the pidfd and the /proc files cannot part ways later.
// Opening maps makes the kernel apply the same ptrace read-access check
// that process_madvise applies.
bool OpenListedProcessFiles(const SnapshotEntry& listed, ProcessFiles* process) {
    char path[32];
    process->pidfd = OpenListedPidfd(listed, &process->pidfdBorrowed);
    std::snprintf(path, sizeof path, "/proc/%u/maps", static_cast<unsigned>(listed.id));
    if (process->pidfd >= 0)
        process->maps = OpenProcFile(AT_FDCWD, path);
    std::snprintf(path, sizeof path, "/proc/%u/statm", static_cast<unsigned>(listed.id));
    if (process->maps >= 0)
        process->statm = OpenProcFile(AT_FDCWD, path);
    process->anonymousRanges = TheSnapshot.anonymousRanges;
    process->pid = static_cast<unsigned>(listed.id);
    return process->statm >= 0 && HasNotExited(process->pidfd);
}

// The kernel's own bound on a process's groups (NGROUPS_MAX).
constexpr std::size_t MostGroups = 65536;
OwnerRights Owner;

// Pages out `ranges` under the rights of the process's owner, read from its
// status after the open and checked against its identity like every later
// file: the kernel then leaves the pages of files that the owner neither
// owns nor may write, as it would for the process itself.
bool PageOutAsOwner(const ProcessFiles& process, const std::vector<iovec>& ranges) {
    int status = OpenLaterProcFile(process, "status", O_RDONLY);
    if (status < 0)
        return false;
    bool read = ReadFromStart(status, false, &Scratch) == 0 &&
                ParseOwnerRights({Scratch.data(), Scratch.size()}, MostGroups, &Owner);
    close(status);
    if (!read || !TakeOnOwnerRights(Owner))
        return false;
    bool advised = PageOutRanges(process.pidfd, ranges);
    return GiveBackOwnerRights() && advised;
}

// An open is refused outright for an id that is not the entry just
// delivered, for a /proc of another namespace, and for an entry whose
// identity could not be read whole.
bool MayBeOpened(const SnapshotEntry* listed) {
    return listed != nullptr && listed->id != 0 && HasIdentity(*listed) && !listed->noUserMemory;
}

// The cgroup file is read between a pidfd that is the listed process's and
// the check that it has not exited since: the text is that process's.
bool ReadListedUnitPath(const SnapshotEntry& listed, std::vector<char>* text) {
    bool borrowed = false;
    int pidfd = OpenListedPidfd(listed, &borrowed);
    if (pidfd < 0)
        return false;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/cgroup", static_cast<unsigned>(listed.id));
    bool read = ReadProcFile(AT_FDCWD, path, false, text) == 0 && HasNotExited(pidfd);
    if (!borrowed)
        close(pidfd);
    return read;
}

}  // namespace

namespace os {

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
    if ((flags & TH32CS_SNAPPROCESS) == 0) {
        SetLastErrorOfErrno(EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE snapshot = OpenObjectHandle(ObjectKind::Snapshot, ReleaseSnapshot);
    if (snapshot == INVALID_HANDLE_VALUE) {
        SetLastErrorOfErrno(EMFILE);
        return INVALID_HANDLE_VALUE;
    }
    if (int failure = TakeSnapshot(&TheSnapshot); failure != 0) {
        CloseHandle(snapshot);
        SetLastErrorOfErrno(failure);
        return INVALID_HANDLE_VALUE;
    }
    return snapshot;
}

BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry) { return DeliverEntry(snapshot, entry, true); }

BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry) { return DeliverEntry(snapshot, entry, false); }

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
    const SnapshotEntry* listed = ListedEntryOf(processId);
    if (!MayBeOpened(listed))
        return nullptr;
    HANDLE process = OpenObjectHandle(ObjectKind::Process, ReleaseProcess);
    if (process == INVALID_HANDLE_VALUE)
        return nullptr;
    if (!RefusedWhereMemoryRunsOut(false, [&] { return OpenListedProcessFiles(*listed, &TheProcess); })) {
        CloseHandle(process);
        return nullptr;
    }
    return process;
}

BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || counters == nullptr ||
        cb < sizeof(PROCESS_MEMORY_COUNTERS))
        return FALSE;
    std::uint64_t size = 0, pages = 0;
    bool read = RefusedWhereMemoryRunsOut(false, [&] {
        if (ReadFromStart(TheProcess.statm, true, &Scratch) != 0 ||
            !ParseStatmPages({Scratch.data(), Scratch.size()}, &size, &pages))
            return false;
        TheProcess.anonymousPagesRead =
            ParseStatmAnonymousPages({Scratch.data(), Scratch.size()}, &TheProcess.anonymousPages);
        return true;
    });
    // A process that ended meanwhile has no memory left: that is no
    // measurement.
    if (!read || size == 0)
        return FALSE;
    counters->WorkingSetSize = static_cast<SIZE_T>(pages * PageSize());
    return TRUE;
}

// A process that has ended reads as no ranges, or its page-out is refused.
BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T minimum, SIZE_T maximum) {
    // Emptying the working set is the one request this provider knows.
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || minimum != static_cast<SIZE_T>(-1) ||
        maximum != static_cast<SIZE_T>(-1))
        return FALSE;
    return RefusedWhereMemoryRunsOut(FALSE, [&] {
        if (!ReadMappedRanges(&TheProcess, &Ranges, &LeftOutRanges))
            return FALSE;
        // Nothing refused and nothing to take: that is a trim too.
        if (Ranges.empty() && !LeftOutRanges.empty())
            return TRUE;
        return PageOutAsOwner(TheProcess, Ranges) ? TRUE : FALSE;
    });
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
    if (status == nullptr || status->dwLength < sizeof *status) {
        SetLastErrorOfErrno(EINVAL);
        return FALSE;
    }
    std::uint64_t totalKb = 0, availableKb = 0;
    int failure = RefusedWhereMemoryRunsOut(ENOMEM, [&] {
        if (int read = ReadProcFile(AT_FDCWD, "/proc/meminfo", false, &Scratch); read != 0)
            return read;
        std::string_view text(Scratch.data(), Scratch.size());
        // A kernel without MemAvailable (before 3.14) cannot tell.
        bool parsed = ParseKilobyteField(text, "MemTotal:", &totalKb) &&
                      ParseKilobyteField(text, "MemAvailable:", &availableKb);
        return parsed ? 0 : EINVAL;
    });
    if (failure != 0) {
        SetLastErrorOfErrno(failure);
        return FALSE;
    }
    status->ullTotalPhys = totalKb << 10;
    status->ullAvailPhys = availableKb << 10;
    return TRUE;
}

// The identity rests on pidfds, which need no self-check.
std::string_view SnapshotNotice() { return {}; }

bool SystemHasUnits() { return true; }

bool NamesIgnoreCase() { return false; }

BOOL GetProcessUnitPath(DWORD processId, CHAR* path, DWORD capacity, DWORD* length) {
    const SnapshotEntry* listed = ListedEntryOf(processId);
    if (listed == nullptr || path == nullptr || length == nullptr || !HasIdentity(*listed))
        return FALSE;
    return RefusedWhereMemoryRunsOut(FALSE, [&] {
        std::string_view unit;
        if (!ReadListedUnitPath(*listed, &Scratch) || !ParseUnitPath({Scratch.data(), Scratch.size()}, &unit) ||
            unit.size() > capacity)
            return FALSE;
        std::memcpy(path, unit.data(), unit.size());
        *length = static_cast<DWORD>(unit.size());
        return TRUE;
    });
}

void Sleep(DWORD milliseconds) {
    timespec left = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The CPU clock of the whole thread group, read by pid (the kernel takes
// no pidfd for it), counts as the listed process's only if that process has
// not exited since, and so still held the pid when it was read.
BOOL GetProcessActivity(HANDLE process, std::uint64_t* activity) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || activity == nullptr)
        return FALSE;
    // The kernel's clock id of a process's CPU time (CPUCLOCK_SCHED).
    clockid_t clock = static_cast<clockid_t>((~TheProcess.pid << 3) | 2u);
    timespec time;
    if (clock_gettime(clock, &time) != 0 || !HasNotExited(TheProcess.pidfd))
        return FALSE;
    *activity = static_cast<std::uint64_t>(time.tv_sec) * 1000000000u + static_cast<std::uint64_t>(time.tv_nsec);
    return TRUE;
}

// "1" clears the referenced bits of every page the process maps, anonymous
// and file pages alike.
BOOL ResetPageUse(HANDLE process) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process))
        return FALSE;
    int clearRefs = OpenLaterProcFile(TheProcess, "clear_refs", O_WRONLY);
    if (clearRefs < 0)
        return FALSE;
    bool written = write(clearRefs, "1", 1) == 1;
    close(clearRefs);
    return written ? TRUE : FALSE;
}

BOOL FindUnusedRanges(HANDLE process, DWORD* count) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || count == nullptr)
        return FALSE;
    TheProcess.unusedFound = false;
    return RefusedWhereMemoryRunsOut(FALSE, [&] {
        if (!ReadMappedRanges(&TheProcess, &Ranges, &LeftOutRanges))
            return FALSE;
        if (!Ranges.empty() && !ReadUnusedRanges(TheProcess, &UnusedRanges))
            return FALSE;
        KeepUnusedRanges(&Ranges, UnusedRanges);
        TheProcess.unusedFound = true;
        *count = static_cast<DWORD>(Ranges.size());
        return TRUE;
    });
}

BOOL EmptyUnusedWorkingSet(HANDLE process) {
    if (!IsOpenObjectHandle(process, ObjectKind::Process) || !TheProcess.unusedFound)
        return FALSE;
    return RefusedWhereMemoryRunsOut(FALSE, [&] { return PageOutAsOwner(TheProcess, Ranges) ? TRUE : FALSE; });
}

}  // namespace os
