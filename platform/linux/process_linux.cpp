// The seven process operations on Linux: a snapshot of /proc, handles bound
// to one process by a pidfd and its /proc directory, the resident set as the
// working set, and MADV_PAGEOUT through process_madvise as the trim.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "platform/linux/proc_text.h"
#include "platform/process_api.h"

namespace {

constexpr std::uint64_t KernelThreadFlag = 0x00200000;  // PF_KTHREAD
constexpr std::size_t BatchRanges = IOV_MAX;            // UIO_MAXIOV

enum class SlotKind { Free, Snapshot, Process };

// A snapshot keeps its entries packed: a 4-byte id, a 2-byte length and
// the name's bytes, one after another, in chunks of a fixed size, so that a
// large snapshot grows without copying what it already holds.
constexpr std::size_t ChunkBytes = 16384;

struct SnapshotEntries {
    std::vector<std::vector<char>> chunks;
    std::size_t chunk = 0;
    std::size_t offset = 0;
};

struct Slot {
    SlotKind kind = SlotKind::Free;
    SnapshotEntries entries;
    int pidfd = -1;
    int procDirectory = -1;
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

// Reads a whole /proc file that sits in `directory`; false when it cannot.
bool ReadProcFile(int directory, const char* name, std::vector<char>* text) {
    int fd = openat(directory, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text->clear();
    bool ok = true;
    for (;;) {
        std::size_t used = text->size();
        text->resize(used + 4096);
        ssize_t got = read(fd, text->data() + used, 4096);
        if (got < 0 && errno == EINTR) {
            text->resize(used);
            continue;
        }
        if (got <= 0) {
            ok = got == 0;
            text->resize(used);
            break;
        }
        text->resize(used + static_cast<std::size_t>(got));
    }
    close(fd);
    return ok;
}

// The executable's file name where this program may read the link, else the
// kernel's short name; false when the process has already gone.
bool ReadProcessName(const char* pidText, char* name, std::size_t capacity, std::size_t* length) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/exe", pidText);
    char target[PATH_MAX];
    ssize_t linkLength = readlink(path, target, sizeof target);
    if (linkLength > 0 && static_cast<std::size_t>(linkLength) < sizeof target) {
        std::string_view file = LastPathComponent({target, static_cast<std::size_t>(linkLength)});
        *length = file.size() < capacity ? file.size() : capacity;
        std::memcpy(name, file.data(), *length);
        return true;
    }
    std::snprintf(path, sizeof path, "/proc/%s/comm", pidText);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t got = read(fd, name, capacity);
    close(fd);
    if (got <= 0)
        return false;
    if (name[got - 1] == '\n')
        --got;
    *length = static_cast<std::size_t>(got);
    return true;
}

void AddEntry(SnapshotEntries* entries, std::uint32_t id, const char* name, std::size_t length) {
    auto size = static_cast<std::uint16_t>(length);
    std::size_t need = sizeof id + sizeof size + length;
    if (entries->chunks.empty() || entries->chunks.back().size() + need > ChunkBytes) {
        entries->chunks.emplace_back();
        entries->chunks.back().reserve(ChunkBytes);
    }
    std::vector<char>& chunk = entries->chunks.back();
    std::size_t at = chunk.size();
    chunk.resize(at + need);
    std::memcpy(chunk.data() + at, &id, sizeof id);
    std::memcpy(chunk.data() + at + sizeof id, &size, sizeof size);
    std::memcpy(chunk.data() + at + sizeof id + sizeof size, name, length);
}

// Every process under /proc at this moment; /proc lists thread-group
// leaders only.
bool TakeSnapshot(SnapshotEntries* entries) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return false;
    bool complete = true;
    while (dirent* item = readdir(proc)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(item->d_name, &end, 10);
        if (item->d_name[0] < '1' || item->d_name[0] > '9' || *end != '\0' || pid > 0xFFFFFFFFul)
            continue;
        char name[MAX_PATH];
        std::size_t length = 0;
        if (!ReadProcessName(item->d_name, name, sizeof name - 1, &length))
            continue;  // gone before it could be named
        try {
            AddEntry(entries, static_cast<std::uint32_t>(pid), name, length);
        } catch (const std::bad_alloc&) {
            complete = false;
            break;
        }
    }
    closedir(proc);
    return complete;
}

BOOL DeliverEntry(HANDLE snapshot, PROCESSENTRY32* entry, bool first) {
    Slot* slot = SlotOf(snapshot, SlotKind::Snapshot);
    if (slot == nullptr || entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32))
        return FALSE;
    SnapshotEntries& entries = slot->entries;
    if (first)
        entries.chunk = entries.offset = 0;
    if (entries.chunk < entries.chunks.size() && entries.offset >= entries.chunks[entries.chunk].size()) {
        ++entries.chunk;
        entries.offset = 0;
    }
    if (entries.chunk >= entries.chunks.size())
        return FALSE;
    std::uint32_t id;
    std::uint16_t length;
    const char* at = entries.chunks[entries.chunk].data() + entries.offset;
    std::memcpy(&id, at, sizeof id);
    std::memcpy(&length, at + sizeof id, sizeof length);
    entry->th32ProcessID = id;
    CopySafeName({at + sizeof id + sizeof length, length}, entry->szExeFile, sizeof entry->szExeFile);
    entries.offset += sizeof id + sizeof length + length;
    return TRUE;
}

int OpenPidfd(DWORD pid) { return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u)); }

bool StillRunning(int pidfd) {
    pollfd exited = {pidfd, POLLIN, 0};
    return poll(&exited, 1, 0) == 0;
}

// Kernel threads have no user memory and zombies have none left.
bool HasUserMemory(int procDirectory) {
    std::vector<char> stat;
    char state = 0;
    std::uint64_t flags = 0;
    if (!ReadProcFile(procDirectory, "stat", &stat) ||
        !ParseStatStateAndFlags({stat.data(), stat.size()}, &state, &flags))
        return false;
    return (flags & KernelThreadFlag) == 0 && state != 'Z' && state != 'X';
}

// Opening maps makes the kernel apply the same ptrace read-access check that
// process_madvise applies.
bool MayReadMemory(int procDirectory) {
    int maps = openat(procDirectory, "maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0)
        return false;
    close(maps);
    return true;
}

void ReleaseSlot(Slot* slot) {
    if (slot->pidfd >= 0)
        close(slot->pidfd);
    if (slot->procDirectory >= 0)
        close(slot->procDirectory);
    *slot = Slot{};
}

bool ReadMappedRanges(int procDirectory, std::vector<iovec>* ranges) {
    std::vector<char> maps;
    if (!ReadProcFile(procDirectory, "maps", &maps))
        return false;
    std::string_view text(maps.data(), maps.size());
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // The vsyscall page lies outside user space: the kernel refuses a
        // whole batch that names it.
        if (line.ends_with("[vsyscall]"))
            continue;
        std::uintptr_t start = 0, stop = 0;
        if (ParseMapsRange(line, &start, &stop))
            ranges->push_back({reinterpret_cast<void*>(start), stop - start});
    }
    return true;
}

// The kernel stops at the first range it cannot advise (locked, PFN-mapped,
// hugetlb, gone) and says how many bytes it did: that range is skipped and
// the rest submitted again. False when nothing could be advised at all.
bool PageOutRanges(int pidfd, std::vector<iovec>& ranges) {
    bool advisedAny = false;
    std::size_t next = 0;
    while (next < ranges.size()) {
        std::size_t count = ranges.size() - next < BatchRanges ? ranges.size() - next : BatchRanges;
        long done = syscall(SYS_process_madvise, pidfd, &ranges[next], count, MADV_PAGEOUT, 0u);
        if (done < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (errno != EINVAL && errno != ENOMEM && errno != EFAULT)
                return false;  // not allowed, or the process is gone
            ++next;
            continue;
        }
        advisedAny = true;
        auto left = static_cast<std::size_t>(done);
        std::size_t batchEnd = next + count;
        while (next < batchEnd && left >= ranges[next].iov_len) {
            left -= ranges[next].iov_len;
            ++next;
        }
        if (next < batchEnd)
            ++next;  // the range it stopped at
    }
    return advisedAny;
}

}  // namespace

namespace os {

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
    if ((flags & TH32CS_SNAPPROCESS) == 0)
        return INVALID_HANDLE_VALUE;
    std::size_t index = 0;
    Slot* slot = FreeSlot(&index);
    if (slot == nullptr)
        return INVALID_HANDLE_VALUE;
    if (!TakeSnapshot(&slot->entries)) {
        ReleaseSlot(slot);
        return INVALID_HANDLE_VALUE;
    }
    slot->kind = SlotKind::Snapshot;
    return HandleOfSlot(index);
}

BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry) { return DeliverEntry(snapshot, entry, true); }

BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry) { return DeliverEntry(snapshot, entry, false); }

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
    if (processId == 0)
        return nullptr;
    std::size_t index = 0;
    Slot* slot = FreeSlot(&index);
    if (slot == nullptr)
        return nullptr;
    int pidfd = OpenPidfd(processId);
    if (pidfd < 0)
        return nullptr;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u", static_cast<unsigned>(processId));
    int procDirectory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool usable = false;
    try {
        // Still running after /proc/PID was opened: the id was not passed
        // on in between, so both name the same process.
        usable = procDirectory >= 0 && StillRunning(pidfd) && HasUserMemory(procDirectory) &&
                 MayReadMemory(procDirectory);
    } catch (const std::bad_alloc&) {
        usable = false;
    }
    if (!usable) {
        close(pidfd);
        if (procDirectory >= 0)
            close(procDirectory);
        return nullptr;
    }
    slot->kind = SlotKind::Process;
    slot->pidfd = pidfd;
    slot->procDirectory = procDirectory;
    return HandleOfSlot(index);
}

BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb) {
    Slot* slot = SlotOf(process, SlotKind::Process);
    if (slot == nullptr || counters == nullptr || cb < sizeof(PROCESS_MEMORY_COUNTERS))
        return FALSE;
    char statm[256];
    int fd = openat(slot->procDirectory, "statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FALSE;
    ssize_t got = read(fd, statm, sizeof statm);
    close(fd);
    std::uint64_t pages = 0;
    if (got <= 0 || !ParseStatmResidentPages({statm, static_cast<std::size_t>(got)}, &pages))
        return FALSE;
    // A process that ended meanwhile reads as empty: that is no measurement.
    if (!StillRunning(slot->pidfd))
        return FALSE;
    counters->WorkingSetSize = static_cast<SIZE_T>(pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
    return TRUE;
}

BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T minimum, SIZE_T maximum) {
    Slot* slot = SlotOf(process, SlotKind::Process);
    // Emptying the working set is the one request this provider knows.
    if (slot == nullptr || minimum != static_cast<SIZE_T>(-1) || maximum != static_cast<SIZE_T>(-1))
        return FALSE;
    try {
        std::vector<iovec> ranges;
        if (!ReadMappedRanges(slot->procDirectory, &ranges) || !StillRunning(slot->pidfd))
            return FALSE;
        return PageOutRanges(slot->pidfd, ranges) ? TRUE : FALSE;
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
