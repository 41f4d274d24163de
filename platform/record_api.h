// What a run keeps of itself beyond its report: whole files (the receipt
// the next run reads, the document and the metrics that machines read),
// the wall clock, the host and the boot. The calls are our own; Linux and
// Windows implement them, and the unit tests' fake keeps files in memory.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/win32_base.h"

namespace os {

// The whole of the regular file `path` (NUL-ended), at most `capacity`
// bytes. FALSE, with the reason in GetLastError, where there is no such
// file (ERROR_FILE_NOT_FOUND), it is no regular file, it cannot be read,
// or it holds more than `capacity` bytes (ERROR_FILE_TOO_LARGE).
BOOL LoadFileWhole(const char* path, char* buffer, DWORD capacity, DWORD* length);

// Makes `path` hold `bytes` and nothing else, whole or not at all: they go
// to a new file beside it, made for this call alone, which is flushed to
// the disk and then renamed over `path`. Where any step fails, the new file
// is removed, the old one stays as it was, and the reason is in
// GetLastError.
BOOL StoreFileWhole(const char* path, const char* bytes, DWORD length);

// The wall clock: whole seconds since 1970-01-01 UTC.
std::uint64_t SecondsSinceEpoch();

// The machine's name as the system gives it; empty where it cannot tell.
std::string_view HostName();

// Which boot the processes' start times count from: Linux's boot id, a
// new one each boot. Empty on Windows, whose creation times are dates.
std::string_view BootIdentity();

}  // namespace os
