// The Win32 vocabulary that both boundaries to the system share: the basic
// types and handles, and the two calls on them that every caller may make.
// The Windows build takes them from the platform's headers; elsewhere they
// are this small set of our own, only what the program uses.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)

#include <windows.h>

#else

using BYTE = std::uint8_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using BOOL = int;
using CHAR = char;
using HANDLE = void*;
// As wide as the machine's sizes, so a 64-bit build never wraps a large
// working set.
using SIZE_T = std::size_t;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;
constexpr DWORD MAX_PATH = 260;

#endif

namespace os {

BOOL CloseHandle(HANDLE handle);
// The number of the failure that the last failed call of either boundary met.
DWORD GetLastError();

}  // namespace os
