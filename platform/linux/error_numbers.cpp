#include "platform/linux/error_numbers.h"

#include <cerrno>

#include "platform/win32_base.h"

namespace {
thread_local std::uint32_t LastError;
}  // namespace

// Win32's application-defined bit: an errno without a Win32 counterpart keeps
// its own value under it, so it cannot be taken for a Win32 failure.
constexpr std::uint32_t UnmappedErrnoBit = 0x20000000;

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
    case EINVAL: return 87;       // ERROR_INVALID_PARAMETER
    case ENOSPC: return 112;      // ERROR_DISK_FULL
    case EFBIG: return 223;       // ERROR_FILE_TOO_LARGE
    case EPIPE: return 232;       // ERROR_NO_DATA: the pipe is being closed
    case EDQUOT: return 1295;     // ERROR_DISK_QUOTA_EXCEEDED
    case ENXIO:
    case ENODEV: return 1167;     // ERROR_DEVICE_NOT_CONNECTED
    case ECONNRESET: return 10054;  // WSAECONNRESET
    default: return UnmappedErrnoBit | static_cast<std::uint32_t>(errnoValue);
    }
}

void SetLastErrorOfErrno(int errnoValue) { LastError = Win32ErrorOfErrno(errnoValue); }

void SetLastErrorNumber(std::uint32_t number) { LastError = number; }

DWORD os::GetLastError() { return LastError; }
