// Linux failures under the Win32 error numbers of the same failures, so that
// a broken run reads the same on both systems, and the last-error number
// that both Linux seams leave for GetLastError.
#pragma once

#include <cstdint>

std::uint32_t Win32ErrorOfErrno(int errnoValue);

// Records the failure of the call that just failed, as GetLastError gives it.
void SetLastErrorOfErrno(int errnoValue);
void SetLastErrorNumber(std::uint32_t number);
