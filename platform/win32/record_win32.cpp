// A run's own files on Windows: read whole with a bound, written to a new
// file beside the old one and moved over it, so that a reader finds the old
// file or the new one, never half of one.
#include <cstring>

#include "platform/record_api.h"

namespace {

// Where a step fails, its own failure is the one kept, whatever the
// clean-up after it leaves in the last error.
BOOL FailKeeping(DWORD number) {
    ::SetLastError(number);
    return FALSE;
}

char Host[MAX_COMPUTERNAME_LENGTH + 1];

// Appends `separator` and the digits of `number` at `used`: the stdio
// formatter would bring the whole of mingw's printf into the exe.
std::size_t AppendNumber(char* text, std::size_t used, const char* separator, DWORD number) {
    while (*separator != '\0')
        text[used++] = *separator++;
    char digits[10];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    while (count > 0)
        text[used++] = digits[--count];
    return used;
}

}  // namespace

namespace os {

BOOL LoadFileWhole(const char* path, char* buffer, DWORD capacity, DWORD* length) {
    HANDLE file = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    DWORD failure = ::GetFileType(file) == FILE_TYPE_DISK ? 0 : ERROR_INVALID_PARAMETER;
    DWORD count = 0;
    while (failure == 0) {
        char extra;
        bool full = count == capacity;
        DWORD got = 0;
        if (!::ReadFile(file, full ? &extra : buffer + count, full ? 1 : capacity - count, &got, nullptr))
            failure = ::GetLastError();
        else if (got == 0)
            break;
        else if (full)
            failure = ERROR_FILE_TOO_LARGE;
        else
            count += got;
    }
    ::CloseHandle(file);
    if (failure != 0)
        return FailKeeping(failure);
    *length = count;
    return TRUE;
}

// The new file's name is this process's and this moment's, and it is made
// with CREATE_NEW, so nothing already there is written through.
BOOL StoreFileWhole(const char* path, const char* bytes, DWORD length) {
    char temporary[MAX_PATH + 64];
    std::size_t used = std::strlen(path);
    if (used > MAX_PATH)
        return FailKeeping(ERROR_FILENAME_EXCED_RANGE);
    std::memcpy(temporary, path, used);
    used = AppendNumber(temporary, AppendNumber(temporary, used, ".new-", ::GetCurrentProcessId()), "-",
                        ::GetTickCount());
    temporary[used] = '\0';
    HANDLE file = ::CreateFileA(temporary, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    DWORD failure = 0;
    for (DWORD done = 0; failure == 0 && done < length;) {
        DWORD written = 0;
        if (!::WriteFile(file, bytes + done, length - done, &written, nullptr))
            failure = ::GetLastError();
        else if (written == 0)
            failure = ERROR_WRITE_FAULT;
        done += written;
    }
    if (failure == 0 && !::FlushFileBuffers(file))
        failure = ::GetLastError();
    if (!::CloseHandle(file) && failure == 0)
        failure = ::GetLastError();
    if (failure == 0 && !::MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        failure = ::GetLastError();
    if (failure != 0) {
        ::DeleteFileA(temporary);
        return FailKeeping(failure);
    }
    return TRUE;
}

std::uint64_t SecondsSinceEpoch() {
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // From 1601 in 100 ns ticks to 1970 in seconds.
    constexpr std::uint64_t TicksTo1970 = 116444736000000000ull;
    return ticks < TicksTo1970 ? 0 : (ticks - TicksTo1970) / 10000000u;
}

std::string_view HostName() {
    DWORD size = sizeof Host;
    if (Host[0] == '\0' && !::GetComputerNameA(Host, &size))
        Host[0] = '\0';
    return Host;
}

std::string_view BootIdentity() { return {}; }

}  // namespace os
