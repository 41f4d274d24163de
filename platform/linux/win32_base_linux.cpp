#include "platform/linux/win32_base_linux.h"

#include <cerrno>

namespace {

thread_local std::uint32_t LastError;

// The two handle spaces: the provider's objects are 4 and 8, standard
// handles from StandardHandleBase on, so that no value is both.
constexpr std::uintptr_t ObjectHandleStep = 4;
constexpr std::uintptr_t StandardHandleBase = 0x10000;

// The release routine of each open object, none where it is closed.
void (*ObjectRelease[2])();

HANDLE HandleOfObject(ObjectKind kind) {
    return reinterpret_cast<HANDLE>((static_cast<std::uintptr_t>(kind) + 1) * ObjectHandleStep);
}

}  // namespace

HANDLE OpenObjectHandle(ObjectKind kind, void (*release)()) {
    auto index = static_cast<std::size_t>(kind);
    if (ObjectRelease[index] != nullptr)
        return INVALID_HANDLE_VALUE;
    ObjectRelease[index] = release;
    return HandleOfObject(kind);
}

bool IsOpenObjectHandle(HANDLE handle, ObjectKind kind) {
    return handle == HandleOfObject(kind) && ObjectRelease[static_cast<std::size_t>(kind)] != nullptr;
}

HANDLE StandardHandleOf(int fd) { return reinterpret_cast<HANDLE>(StandardHandleBase + static_cast<std::uintptr_t>(fd)); }

int DescriptorOfStandardHandle(HANDLE handle) {
    auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value < StandardHandleBase || value > StandardHandleBase + 2)
        return -1;
    return static_cast<int>(value - StandardHandleBase);
}

// Win32's application-defined bit: an errno without a Win32 counterpart keeps
// its own value under it, so it cannot be taken for a Win32 failure.
constexpr std::uint32_t UnmappedErrnoBit = 0x20000000;

// Every errno that a write (or the close after it) to a file, pipe, socket
// or terminal can give has its nearest Win32 or Winsock number; the man
// page lists them.
std::uint32_t Win32ErrorOfErrno(int errnoValue) {
    switch (errnoValue) {
    case ENOENT: return 2;        // ERROR_FILE_NOT_FOUND
    case EMFILE: return 4;        // ERROR_TOO_MANY_OPEN_FILES
    case EACCES:
    case EPERM: return 5;         // ERROR_ACCESS_DENIED
    case EBADF: return 6;         // ERROR_INVALID_HANDLE
    case ENOMEM: return 8;        // ERROR_NOT_ENOUGH_MEMORY
    case EROFS: return 19;        // ERROR_WRITE_PROTECT
    case EIO: return 29;          // ERROR_WRITE_FAULT
    case ESTALE: return 64;       // ERROR_NETNAME_DELETED: the file is gone from its server
    case EINVAL: return 87;       // ERROR_INVALID_PARAMETER
    case ENOSPC: return 112;      // ERROR_DISK_FULL
    case EFAULT: return 487;      // ERROR_INVALID_ADDRESS
    case EFBIG: return 223;       // ERROR_FILE_TOO_LARGE
    case EPIPE: return 232;       // ERROR_NO_DATA: the pipe is being closed
    case EDQUOT: return 1295;     // ERROR_DISK_QUOTA_EXCEEDED
    case ENXIO:
    case ENODEV: return 1167;     // ERROR_DEVICE_NOT_CONNECTED
    case EAGAIN: return 10035;    // WSAEWOULDBLOCK
    case ENOTSOCK: return 10038;  // WSAENOTSOCK
    case EDESTADDRREQ: return 10039;  // WSAEDESTADDRREQ
    case EMSGSIZE: return 10040;  // WSAEMSGSIZE
    case EOPNOTSUPP: return 10045;  // WSAEOPNOTSUPP
    case ENETDOWN: return 10050;  // WSAENETDOWN
    case ENETUNREACH: return 10051;  // WSAENETUNREACH
    case ENETRESET: return 10052;  // WSAENETRESET
    case ECONNABORTED: return 10053;  // WSAECONNABORTED
    case ECONNRESET: return 10054;  // WSAECONNRESET
    case ENOBUFS: return 10055;   // WSAENOBUFS
    case ENOTCONN: return 10057;  // WSAENOTCONN
    case ESHUTDOWN: return 10058;  // WSAESHUTDOWN
    case ETIMEDOUT: return 10060;  // WSAETIMEDOUT
    case ECONNREFUSED: return 10061;  // WSAECONNREFUSED
    case EHOSTDOWN: return 10064;  // WSAEHOSTDOWN
    case EHOSTUNREACH: return 10065;  // WSAEHOSTUNREACH
    default: return UnmappedErrnoBit | static_cast<std::uint32_t>(errnoValue);
    }
}

void SetLastErrorOfErrno(int errnoValue) { LastError = Win32ErrorOfErrno(errnoValue); }

void SetLastErrorNumber(std::uint32_t number) { LastError = number; }

DWORD os::GetLastError() { return LastError; }

// Closes one of the provider's objects; a standard handle is closed by
// FinishStandardHandle, after its last write.
BOOL os::CloseHandle(HANDLE handle) {
    for (std::size_t index = 0; index < sizeof ObjectRelease / sizeof ObjectRelease[0]; ++index) {
        if (IsOpenObjectHandle(handle, static_cast<ObjectKind>(index))) {
            void (*release)() = ObjectRelease[index];
            ObjectRelease[index] = nullptr;
            release();
            return TRUE;
        }
    }
    return FALSE;
}
