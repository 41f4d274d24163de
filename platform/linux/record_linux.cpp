// A run's own files on Linux: read whole with a bound, written to a new
// file beside the old one and renamed over it, so that a reader finds the
// old file or the new one, never half of one.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/proc_files.h"
#include "platform/linux/win32_base_linux.h"
#include "platform/record_api.h"

namespace {

BOOL FailWith(int errnoValue) {
    SetLastErrorOfErrno(errnoValue);
    return FALSE;
}

// Writes all of `bytes`, over short writes and interruptions.
int WriteAll(int fd, const char* bytes, std::size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written < 0 ? errno : EIO;
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return 0;
}

// The folder of `path`, opened to flush the rename into it.
int OpenFolderOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr)
        return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char folder[4096];
    std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (length >= sizeof folder)
        return -1;
    std::memcpy(folder, path, length);
    folder[length] = '\0';
    return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Read once: the same for the whole run.
char BootId[40];
char Host[sizeof(utsname::nodename)];

}  // namespace

namespace os {

// O_NONBLOCK keeps a FIFO put in the file's place from holding the run;
// only a regular file is read.
BOOL LoadFileWhole(const char* path, char* buffer, DWORD capacity, DWORD* length) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return FailWith(errno);
    struct stat file;
    int failure = fstat(fd, &file) != 0 ? errno : (!S_ISREG(file.st_mode) ? EINVAL : 0);
    std::size_t count = 0;
    while (failure == 0) {
        char extra;
        bool full = count == capacity;
        ssize_t got = full ? read(fd, &extra, 1) : read(fd, buffer + count, capacity - count);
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
    close(fd);
    if (failure != 0)
        return FailWith(failure);
    *length = static_cast<DWORD>(count);
    return TRUE;
}

// The new file is made with O_EXCL under a name of this call's own, so
// that nothing already there (a link someone put in its place) is written
// through; it is readable by all, as a report is, whatever the umask.
BOOL StoreFileWhole(const char* path, const char* bytes, DWORD length) {
    char temporary[4096 + 32];
    if (std::snprintf(temporary, sizeof temporary, "%s.new-XXXXXX", path) >= static_cast<int>(sizeof temporary))
        return FailWith(ENAMETOOLONG);
    int fd = mkostemp(temporary, O_CLOEXEC);
    if (fd < 0)
        return FailWith(errno);
    int failure = fchmod(fd, 0644) != 0 ? errno : WriteAll(fd, bytes, length);
    if (failure == 0 && fsync(fd) != 0)
        failure = errno;
    if (close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure == 0 && rename(temporary, path) != 0)
        failure = errno;
    if (failure != 0) {
        unlink(temporary);
        return FailWith(failure);
    }
    int folder = OpenFolderOf(path);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return TRUE;
}

std::uint64_t SecondsSinceEpoch() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(now.tv_sec);
}

std::string_view HostName() {
    if (Host[0] == '\0') {
        utsname names{};
        if (uname(&names) == 0)
            std::memcpy(Host, names.nodename, sizeof Host);
        Host[sizeof Host - 1] = '\0';
    }
    return Host;
}

std::string_view BootIdentity() {
    if (BootId[0] == '\0') {
        RecordBuffer record;
        std::string_view text;
        if (ReadProcRecord(AT_FDCWD, "/proc/sys/kernel/random/boot_id", record, &text) == 0) {
            text = text.substr(0, text.find('\n'));
            if (text.size() < sizeof BootId)
                std::memcpy(BootId, text.data(), text.size());
        }
    }
    return BootId;
}

}  // namespace os
