#include "platform/linux/proc_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/double_byte.h"
#include "platform/linux/proc_files.h"
#include "platform/win32_base.h"

namespace {

constexpr long ProcFilesystemMagic = 0x9FA0;     // PROC_SUPER_MAGIC
constexpr long PidFilesystemMagic = 0x50494446;  // PID_FS_MAGIC

int OpenPidfd(unsigned pid) { return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u)); }

bool HasEnded(int failure) { return failure == ENOENT || failure == ESRCH; }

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
    std::string_view status;
    return ReadProcFile(AT_FDCWD, "/proc/self/status", &status) == 0 && StatusShowsOnePid(status);
}

bool PidfdsHaveUniqueInodes() {
    int pidfd = OpenPidfd(static_cast<unsigned>(getpid()));
    if (pidfd < 0)
        return false;
    struct statfs filesystem;
    bool unique = fstatfs(pidfd, &filesystem) == 0 && filesystem.f_type == PidFilesystemMagic;
    close(pidfd);
    return unique;
}

// The inode of a pidfd for the process now at `pid`; gives 0, or the errno.
int PidfdInodeOf(unsigned pid, std::uint64_t* inode) {
    int pidfd = OpenPidfd(pid);
    if (pidfd < 0)
        return errno;
    struct stat status;
    int failure = fstat(pidfd, &status) == 0 ? 0 : errno;
    close(pidfd);
    *inode = failure == 0 ? status.st_ino : 0;
    return failure;
}

struct NamedProcess {
    SnapshotEntry entry;
    char name[MAX_PATH];
    char ownName[MAX_PATH];
};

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

// How the entries of one snapshot get their identities.
struct IdentityRule {
    bool ownNamespace;
    bool byInode;
    std::size_t pidfdsToKeep;
    std::size_t kept;
};

// The name and identity of one process; false only when it has ended. Any
// other failure keeps the process, under its short name from stat (shown
// whole: it is no path) where the exe link cannot be read, or "?" where
// nothing can. A pidfd kept for the entry is taken before stat is read and
// asked after: where it has not exited, stat was its process's. Without
// one, the pidfd inode comes after stat and before the name: a process that
// holds it is alive, and holds the pid, until it is opened, so whichever
// process the open finds under that inode is the one whose name was read.
// A kernel thread and a zombie have no exe link to ask for, and get no
// identity, since they are never opened.
bool ReadNamedProcess(int proc, unsigned long pid, IdentityRule* rule, NamedProcess* process) {
    ProcessIdentity& identity = process->entry.identity;
    identity.pid = static_cast<unsigned>(pid);
    if (rule->ownNamespace && rule->kept < rule->pidfdsToKeep) {
        identity.keptPidfd = OpenPidfd(identity.pid);
        if (identity.keptPidfd < 0 && HasEnded(errno))
            return false;
    }
    char path[32];
    std::snprintf(path, sizeof path, "%lu/stat", pid);
    RecordBuffer record;
    std::string_view text;
    ProcStat stat{};
    int failure = ReadProcRecord(proc, path, record, &text);
    if (failure == 0 && !ParseStat(text, &stat))
        failure = EINVAL;
    bool statRead = failure == 0;
    process->entry.startTime = statRead ? stat.startTime : 0;
    bool userMemory = statRead && !HasNoUserMemory(stat);
    if (identity.keptPidfd >= 0 && (!userMemory || !StillHoldsPid(identity.keptPidfd))) {
        close(identity.keptPidfd);
        identity.keptPidfd = -1;
    }
    if (HasEnded(failure))
        return false;
    rule->kept += identity.keptPidfd >= 0 ? 1 : 0;
    if (userMemory && identity.keptPidfd < 0 && rule->ownNamespace && rule->byInode) {
        failure = PidfdInodeOf(identity.pid, &identity.pidfdInode);
        if (HasEnded(failure))
            return false;
    }
    if (!(statRead && HasNoUserMemory(stat)) && ReadExeName(proc, pid, process)) {
        // The name it goes by in ps, top and its unit, where its exe's file
        // name is another (a link to another file, an interpreter).
        std::string_view own = statRead ? stat.name : std::string_view();
        if (own != std::string_view(process->name, process->entry.nameLength)) {
            std::size_t length = own.size() < sizeof process->ownName ? own.size() : sizeof process->ownName;
            std::memcpy(process->ownName, own.data(), length);
            process->entry.ownNameLength = static_cast<std::uint16_t>(length);
        }
        return true;
    }
    SetName(process, statRead ? stat.name : "?");
    return true;
}

// Where pidfds are kept, the soft limit on open files is raised as far as
// the hard one allows, and room is left beside them for the files of one
// open process and the program's own.
constexpr std::size_t DescriptorsBesideKept = 32;

// The descriptors open now, inherited ones included, below `limit` (and
// below 65536, past which a process inherits none in practice): poll marks
// each number that is no descriptor, a batch at a time, and opens nothing.
// Where it cannot tell, every number counts as taken, so that none is kept.
std::size_t OpenDescriptors(std::size_t limit) {
    constexpr std::size_t Batch = 1024;
    constexpr std::size_t MostCounted = 65536;
    pollfd batch[Batch];
    std::size_t count = 0;
    for (std::size_t first = 0; first < limit && first < MostCounted; first += Batch) {
        std::size_t size = limit - first < Batch ? limit - first : Batch;
        for (std::size_t i = 0; i < size; ++i)
            batch[i] = {static_cast<int>(first + i), 0, 0};
        if (poll(batch, size, 0) < 0)
            return limit;
        for (std::size_t i = 0; i < size; ++i)
            count += (batch[i].revents & POLLNVAL) == 0 ? 1 : 0;
    }
    return count;
}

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
    std::size_t free = static_cast<std::size_t>(limit.rlim_cur);
    std::size_t taken = OpenDescriptors(free) + DescriptorsBesideKept;
    return free > taken ? free - taken : 0;
}

void AddEntry(Snapshot* snapshot, NamedProcess* process) {
    process->entry.nameOffset = static_cast<std::uint32_t>(snapshot->names.size());
    snapshot->names.insert(snapshot->names.end(), process->name, process->name + process->entry.nameLength);
    snapshot->names.insert(snapshot->names.end(), process->ownName, process->ownName + process->entry.ownNameLength);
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

int ListProcesses(DIR* proc, Snapshot* snapshot) {
    ReserveForProcesses(dirfd(proc), snapshot);
    IdentityRule rule{ProcShowsOwnNamespace(), PidfdsHaveUniqueInodes(), 0, 0};
    // Where /proc is another namespace's, its pids are none of ours: no
    // pidfd is asked for, and every entry is listed.
    if (rule.ownNamespace)
        rule.pidfdsToKeep = PidfdsThatMayBeKept();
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
        if (ReadNamedProcess(dirfd(proc), pid, &rule, &process))
            AddEntry(snapshot, &process);
    }
}

}  // namespace

bool CanBeTold(const ProcessIdentity& identity) { return identity.keptPidfd >= 0 || identity.pidfdInode != 0; }

int OpenIdentityPidfd(const ProcessIdentity& identity, bool* borrowed) {
    *borrowed = identity.keptPidfd >= 0;
    if (*borrowed)
        return identity.keptPidfd;
    if (identity.pidfdInode == 0)
        return -1;
    int pidfd = OpenPidfd(identity.pid);
    struct stat status;
    if (pidfd >= 0 && (fstat(pidfd, &status) != 0 || status.st_ino != identity.pidfdInode)) {
        close(pidfd);
        // The pid is another process's: the listed one has ended.
        errno = ESRCH;
        return -1;
    }
    return pidfd;
}

bool StillHoldsPid(int pidfd) {
    pollfd exited = {pidfd, POLLIN, 0};
    return poll(&exited, 1, 0) == 0;
}

// Read by paths under the listing's /proc, so that it takes no descriptor
// beyond the one of its record.
bool RunsListedProgram(const Snapshot& snapshot, const SnapshotEntry& listed) {
    NamedProcess now;
    if (!ReadExeName(snapshot.proc, listed.identity.pid, &now)) {
        char path[32];
        std::snprintf(path, sizeof path, "%u/stat", listed.identity.pid);
        RecordBuffer record;
        std::string_view text;
        ProcStat stat{};
        bool statRead = ReadProcRecord(snapshot.proc, path, record, &text) == 0 && ParseStat(text, &stat);
        SetName(&now, statRead ? stat.name : "?");
    }
    return std::string_view(now.name, now.entry.nameLength) ==
           std::string_view(snapshot.names.data() + listed.nameOffset, listed.nameLength);
}

int TakeSnapshot(Snapshot* snapshot) {
    snapshot->charset = LocaleControlCharset();
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return errno;
    // A bare directory where /proc should be mounted lists nothing: that is
    // no snapshot, not an empty one.
    struct statfs filesystem;
    int failure = ENOENT;
    snapshot->listing = proc;
    if (fstatfs(dirfd(proc), &filesystem) == 0 && filesystem.f_type == ProcFilesystemMagic) {
        snapshot->proc = dirfd(proc);
        try {
            failure = ListProcesses(proc, snapshot);
        } catch (const std::bad_alloc&) {
            failure = ENOMEM;
        }
    }
    return failure;
}

void ReleaseSnapshot(Snapshot* snapshot) {
    if (snapshot->listing != nullptr)
        closedir(snapshot->listing);
    for (const SnapshotEntry& entry : snapshot->entries) {
        if (entry.identity.keptPidfd >= 0)
            close(entry.identity.keptPidfd);
    }
    *snapshot = Snapshot{};
}
