// The trusted folder and the run's own files on Linux: entries judged by
// their owner and mode, never through a link that someone else could have
// put on the way; outputs written to a new file beside the old one and
// renamed over it, relative to the folder reached once, so that a reader
// finds the old file or the new one, never half of one.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/folder_api.h"
#include "platform/linux/win32_base_linux.h"

namespace {

using os::FolderTrust;
using os::FolderVerdict;

constexpr unsigned MostLinks = 40;  // as the kernel's own walk

bool OwnerIsTrusted(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

FolderVerdict VerdictOf(FolderTrust trust, DWORD error = 0) {
    FolderVerdict verdict;
    verdict.trust = trust;
    verdict.error = error;
    return verdict;
}

void NameOwner(uid_t owner, FolderVerdict* verdict) {
    std::snprintf(verdict->who, sizeof verdict->who, "uid %u", static_cast<unsigned>(owner));
}

void NameMode(mode_t mode, FolderVerdict* verdict) {
    std::snprintf(verdict->who, sizeof verdict->who, "its group or others (mode %04o)",
                  static_cast<unsigned>(mode & 07777));
}

// A folder by its own entry. A group that may write could hold anyone; the
// sticky bit keeps others' entries, not the folder, from being changed, so
// it counts only where `stickyCounts` (the caller then holds each entry it
// uses to be its own).
FolderVerdict JudgeFolder(const struct stat& entry, bool stickyCounts) {
    FolderVerdict verdict = VerdictOf(FolderTrust::Trusted);
    bool othersWrite = (entry.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!S_ISDIR(entry.st_mode)) {
        verdict.trust = FolderTrust::NoFolder;
    } else if (!OwnerIsTrusted(entry.st_uid)) {
        verdict.trust = FolderTrust::ForeignOwner;
        NameOwner(entry.st_uid, &verdict);
    } else if (othersWrite && !(stickyCounts && (entry.st_mode & S_ISVTX) != 0)) {
        verdict.trust = FolderTrust::OthersMayChange;
        NameMode(entry.st_mode, &verdict);
    }
    return verdict;
}

// A file whose text a privileged run takes, by its own entry.
FolderVerdict JudgeFile(const struct stat& entry) {
    FolderVerdict verdict = VerdictOf(FolderTrust::Trusted);
    if (S_ISLNK(entry.st_mode)) {
        verdict.trust = FolderTrust::Link;
    } else if (!S_ISREG(entry.st_mode)) {
        verdict.trust = FolderTrust::NoFile;
    } else if (!OwnerIsTrusted(entry.st_uid)) {
        verdict.trust = FolderTrust::ForeignOwner;
        NameOwner(entry.st_uid, &verdict);
    } else if ((entry.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        verdict.trust = FolderTrust::OthersMayChange;
        NameMode(entry.st_mode, &verdict);
    }
    return verdict;
}

// Whether the link `name` in the open folder `holder` may be followed: only
// where no one but root and the asker could have put it there.
bool LinkMayBeFollowed(int holder, const struct stat& link) {
    struct stat folder;
    if (::fstat(holder, &folder) != 0)
        return false;
    if (JudgeFolder(folder, false).trust == FolderTrust::Trusted)
        return true;
    return (folder.st_mode & S_ISVTX) != 0 && OwnerIsTrusted(folder.st_uid) && OwnerIsTrusted(link.st_uid);
}

// Opens the folder `path` (O_PATH) one name at a time, never following a
// link that stands in a folder someone else may change; -1 with `verdict`
// saying why not.
int OpenFolderOnTrustedWay(const char* path, FolderVerdict* verdict) {
    char pending[2 * PATH_MAX];
    if (std::snprintf(pending, sizeof pending, "%s", path) >= static_cast<int>(sizeof pending)) {
        *verdict = VerdictOf(FolderTrust::Unreadable, ENAMETOOLONG);
        return -1;
    }
    int current = ::open(pending[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) {
        *verdict = VerdictOf(FolderTrust::Unreadable, static_cast<DWORD>(errno));
        return -1;
    }
    char* rest = pending;
    unsigned links = 0;
    while (*rest != '\0') {
        char* name = rest;
        while (*rest != '\0' && *rest != '/')
            ++rest;
        bool last = *rest == '\0';
        *rest = '\0';
        rest = last ? rest : rest + 1;
        if (name[0] == '\0' || std::strcmp(name, ".") == 0)
            continue;
        int next = ::openat(current, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0) {
            ::close(current);
            current = next;
            continue;
        }
        int failure = errno;
        struct stat entry;
        char target[PATH_MAX];
        ssize_t length = -1;
        if (::fstatat(current, name, &entry, AT_SYMLINK_NOFOLLOW) != 0)
            *verdict = VerdictOf(errno == ENOENT ? FolderTrust::Missing : FolderTrust::Unreadable,
                                 static_cast<DWORD>(errno));
        else if (!S_ISLNK(entry.st_mode))
            *verdict = VerdictOf(S_ISDIR(entry.st_mode) ? FolderTrust::Unreadable : FolderTrust::NoFolder,
                                 static_cast<DWORD>(failure));
        else if (!LinkMayBeFollowed(current, entry))
            *verdict = VerdictOf(FolderTrust::Link);
        else if (++links > MostLinks)
            *verdict = VerdictOf(FolderTrust::Unreadable, ELOOP);
        else if ((length = ::readlinkat(current, name, target, sizeof target - 1)) < 0)
            *verdict = VerdictOf(FolderTrust::Unreadable, static_cast<DWORD>(errno));
        if (length < 0) {
            ::close(current);
            return -1;
        }
        // The link's target takes its place; the names after it follow.
        target[length] = '\0';
        char joined[2 * PATH_MAX];
        if (std::snprintf(joined, sizeof joined, "%s/%s", target, rest) >= static_cast<int>(sizeof joined)) {
            *verdict = VerdictOf(FolderTrust::Unreadable, ENAMETOOLONG);
            ::close(current);
            return -1;
        }
        std::memcpy(pending, joined, std::strlen(joined) + 1);
        rest = pending;
        if (target[0] == '/') {
            ::close(current);
            current = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (current < 0) {
                *verdict = VerdictOf(FolderTrust::Unreadable, static_cast<DWORD>(errno));
                return -1;
            }
        }
    }
    return current;
}

// Writes all of `bytes`, over short writes and interruptions.
int WriteAll(int fd, const char* bytes, std::size_t length) {
    while (length > 0) {
        ssize_t written = ::write(fd, bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written < 0 ? errno : EIO;
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return 0;
}

// A name of this call's own beside `name`, made with O_EXCL so that nothing
// already there is written through.
int MakeNewFileBeside(int folder, const char* name, mode_t mode, char* temporary, std::size_t capacity) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(::getpid()) << 20);
    for (int attempt = 0; attempt < 64; ++attempt) {
        mix = mix * 6364136223846793005ul + 1442695040888963407ul;
        std::snprintf(temporary, capacity, "%s.new-%06lx", name, (mix >> 20) & 0xFFFFFFul);
        int fd = ::openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

namespace os {

FolderVerdict TrustOfFolder(const char* path) {
    // "DIR/" and "DIR/." name DIR itself: its own entry is judged, never
    // the folder a link there leads to.
    char own[PATH_MAX];
    std::size_t length = std::strlen(path);
    if (length >= sizeof own)
        return VerdictOf(FolderTrust::Unreadable, ENAMETOOLONG);
    std::memcpy(own, path, length + 1);
    while (length > 1 && (own[length - 1] == '/' || (own[length - 1] == '.' && own[length - 2] == '/')))
        own[--length] = '\0';
    struct stat entry;
    if (::lstat(own, &entry) != 0)
        return VerdictOf(errno == ENOENT ? FolderTrust::Missing : FolderTrust::Unreadable,
                         static_cast<DWORD>(errno));
    return S_ISLNK(entry.st_mode) ? VerdictOf(FolderTrust::Link) : JudgeFolder(entry, false);
}

// The file is judged through a handle that reads nothing (O_PATH), then
// opened again through that handle, so that what is read is the very file
// judged; without /proc, by its name, and only if it is still that file.
FolderVerdict LoadTrustedFile(const char* path, char* buffer, DWORD capacity, DWORD* length) {
    int probe = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (probe < 0)
        return VerdictOf(errno == ENOENT ? FolderTrust::Missing : FolderTrust::Unreadable,
                         static_cast<DWORD>(errno));
    struct stat judged;
    FolderVerdict verdict =
        ::fstat(probe, &judged) != 0 ? VerdictOf(FolderTrust::Unreadable, static_cast<DWORD>(errno)) : JudgeFile(judged);
    if (verdict.trust != FolderTrust::Trusted) {
        ::close(probe);
        return verdict;
    }
    char again[64];
    std::snprintf(again, sizeof again, "/proc/self/fd/%d", probe);
    constexpr int Reading = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = ::open(again, Reading);
    if (fd < 0 && errno == ENOENT)
        fd = ::open(path, Reading | O_NOFOLLOW);
    int failure = fd < 0 ? errno : 0;
    ::close(probe);
    struct stat opened;
    if (failure == 0 && ::fstat(fd, &opened) != 0)
        failure = errno;
    else if (failure == 0 && (opened.st_dev != judged.st_dev || opened.st_ino != judged.st_ino))
        failure = ESTALE;
    std::size_t count = 0;
    while (failure == 0) {
        char extra;
        bool full = count == capacity;
        ssize_t got = full ? ::read(fd, &extra, 1) : ::read(fd, buffer + count, capacity - count);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            failure = errno;
        else if (got == 0)
            break;
        else if (full)
            failure = EFBIG;
        else
            count += static_cast<std::size_t>(got);
    }
    if (fd >= 0)
        ::close(fd);
    if (failure == EFBIG)
        return VerdictOf(FolderTrust::TooLarge);
    if (failure != 0)
        return VerdictOf(FolderTrust::Unreadable, static_cast<DWORD>(failure));
    *length = static_cast<DWORD>(count);
    return verdict;
}

FolderVerdict OpenOutputFile(const char* path, bool ownerOnly, OutputFile* output) {
    *output = OutputFile{};
    char folderPath[PATH_MAX];
    const char* slash = std::strrchr(path, '/');
    const char* name = slash == nullptr ? path : slash + 1;
    std::size_t folderLength = slash == nullptr ? 0 : static_cast<std::size_t>(slash - path);
    // Room for the new file's suffix within the longest name.
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
        std::strlen(name) + 16 > NAME_MAX)
        return VerdictOf(FolderTrust::NoFile);
    if (folderLength >= sizeof folderPath)
        return VerdictOf(FolderTrust::Unreadable, ENAMETOOLONG);
    std::memcpy(folderPath, path, folderLength);
    folderPath[folderLength] = '\0';
    if (slash == path)
        std::strcpy(folderPath, "/");
    else if (slash == nullptr)
        std::strcpy(folderPath, ".");

    FolderVerdict verdict;
    int folder = OpenFolderOnTrustedWay(folderPath, &verdict);
    struct stat holder;
    if (folder >= 0) {
        verdict = ::fstat(folder, &holder) != 0 ? VerdictOf(FolderTrust::Unreadable, static_cast<DWORD>(errno))
                                                : JudgeFolder(holder, true);
    }
    if (verdict.trust != FolderTrust::Trusted) {
        verdict.inFolder = true;
        if (folder >= 0)
            ::close(folder);
        return verdict;
    }
    struct stat existing;
    if (::fstatat(folder, name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        bool othersWrite = (holder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (S_ISLNK(existing.st_mode)) {
            verdict = VerdictOf(FolderTrust::Link);
        } else if (!S_ISREG(existing.st_mode)) {
            verdict = VerdictOf(FolderTrust::NoFile);
        } else if (othersWrite && existing.st_uid != ::geteuid()) {
            // In a sticky folder only the asker's own file is its to replace.
            verdict = VerdictOf(FolderTrust::ForeignOwner);
            NameOwner(existing.st_uid, &verdict);
        }
    } else if (errno != ENOENT) {
        verdict = VerdictOf(FolderTrust::Unreadable, static_cast<DWORD>(errno));
    }
    int fd = -1;
    if (verdict.trust == FolderTrust::Trusted) {
        fd = MakeNewFileBeside(folder, name, ownerOnly ? 0600 : 0666, output->temporary, sizeof output->temporary);
        if (fd < 0)
            verdict = VerdictOf(FolderTrust::Unwritable, static_cast<DWORD>(errno));
    }
    if (fd < 0) {
        ::close(folder);
        *output = OutputFile{};
        return verdict;
    }
    output->file = fd;
    output->folder = folder;
    std::snprintf(output->name, sizeof output->name, "%s", name);
    return verdict;
}

BOOL WriteOutputFile(OutputFile* output, const char* bytes, DWORD length) {
    int failure = WriteAll(static_cast<int>(output->file), bytes, length);
    output->failedCall = failure != 0 ? "write" : nullptr;
    if (failure != 0)
        SetLastErrorOfErrno(failure);
    return failure == 0;
}

BOOL StoreOutputFile(OutputFile* output, const char* bytes, DWORD length) {
    int fd = static_cast<int>(output->file);
    int folder = static_cast<int>(output->folder);
    int failure = WriteAll(fd, bytes, length);
    output->failedCall = failure != 0 ? "write" : nullptr;
    if (failure == 0 && ::fsync(fd) != 0) {
        failure = errno;
        output->failedCall = "fsync";
    }
    if (::close(fd) != 0 && failure == 0) {
        failure = errno;
        output->failedCall = "close";
    }
    output->file = -1;
    if (failure == 0 && ::renameat(folder, output->temporary, folder, output->name) != 0) {
        failure = errno;
        output->failedCall = "renameat";
    }
    if (failure != 0) {
        ::unlinkat(folder, output->temporary, 0);
    } else {
        // The rename lasts only once the folder is on the disk too.
        int flushed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (flushed >= 0) {
            ::fsync(flushed);
            ::close(flushed);
        }
    }
    ::close(folder);
    output->folder = -1;
    if (failure != 0) {
        SetLastErrorOfErrno(failure);
        return FALSE;
    }
    return TRUE;
}

void AbandonOutputFile(OutputFile* output) {
    if (output->file >= 0) {
        ::close(static_cast<int>(output->file));
        ::unlinkat(static_cast<int>(output->folder), output->temporary, 0);
    }
    if (output->folder >= 0)
        ::close(static_cast<int>(output->folder));
    output->file = -1;
    output->folder = -1;
}

}  // namespace os
