// The Linux side of the shared Win32 base: the handles both Linux seams give
// out, each kind in a value range of its own, and the last-error number they
// leave for GetLastError, with Linux failures under the Win32 error numbers
// of the same failures, so that a broken run reads the same on both systems.
#pragma once

#include <cstdint>

#include "platform/win32_base.h"

// The provider's objects. The program holds at most one of each at a time:
// the snapshot it walks and the process it has just opened from it.
enum class ObjectKind { Snapshot, Process };

// Takes the one handle of `kind`, with the routine that releases its object
// when it is closed; all ones when that handle is in use already.
HANDLE OpenObjectHandle(ObjectKind kind, void (*release)());
// Whether `handle` is the open handle of `kind`.
bool IsOpenObjectHandle(HANDLE handle, ObjectKind kind);

// The standard handles: descriptor 0, 1 or 2 as a handle, and back (-1 for
// any handle that is none of them).
HANDLE StandardHandleOf(int fd);
int DescriptorOfStandardHandle(HANDLE handle);

std::uint32_t Win32ErrorOfErrno(int errnoValue);

// Records the failure of the call that just failed, as GetLastError gives it.
void SetLastErrorOfErrno(int errnoValue);
void SetLastErrorNumber(std::uint32_t number);
