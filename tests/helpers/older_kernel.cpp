// Preloaded into the program: a kernel before Linux 6.9 on a newer one. Its
// pidfds are anonymous inodes that all share one inode number (fstatfs and
// fstat of a pidfd answer so), maps knows no PROCMAP_QUERY and a pidfd no
// PIDFD_GET_USER_NAMESPACE (both 6.11).
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdarg>

namespace {

constexpr long PidFilesystemMagic = 0x50494446;    // PID_FS_MAGIC
constexpr long AnonInodeFilesystemMagic = 0x09041934;  // ANON_INODE_FS_MAGIC

bool IsPidfd(int fd) {
    using Real = int (*)(int, struct statfs*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fstatfs"));
    struct statfs filesystem;
    return real(fd, &filesystem) == 0 && filesystem.f_type == PidFilesystemMagic;
}

}  // namespace

extern "C" {

int fstatfs(int fd, struct statfs* filesystem) {
    using Real = int (*)(int, struct statfs*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fstatfs"));
    int result = real(fd, filesystem);
    if (result == 0 && filesystem->f_type == PidFilesystemMagic)
        filesystem->f_type = AnonInodeFilesystemMagic;
    return result;
}

int fstatfs64(int fd, struct statfs64* filesystem) {
    using Real = int (*)(int, struct statfs64*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fstatfs64"));
    int result = real(fd, filesystem);
    if (result == 0 && filesystem->f_type == PidFilesystemMagic)
        filesystem->f_type = AnonInodeFilesystemMagic;
    return result;
}

int ioctl(int fd, unsigned long request, ...) {
    using Real = int (*)(int, unsigned long, void*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ioctl"));
    std::va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    // PROCMAP_QUERY, and PIDFD_GET_USER_NAMESPACE (_IO(0xFF, 9))
    if ((request & 0xFFFF) == (('f' << 8) | 17) || request == ((0xFFu << 8) | 9)) {
        errno = ENOTTY;
        return -1;
    }
    return real(fd, request, argument);
}

int fstat(int fd, struct stat* status) {
    using Real = int (*)(int, struct stat*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fstat"));
    int result = real(fd, status);
    if (result == 0 && IsPidfd(fd))
        status->st_ino = 1;  // one inode for every pidfd
    return result;
}
}
