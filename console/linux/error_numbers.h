// Linux write errors under the Win32 error numbers of the same failures, so
// that a broken run reads the same on both systems.
#pragma once

#include <cstdint>

std::uint32_t Win32ErrorOfErrno(int errnoValue);
