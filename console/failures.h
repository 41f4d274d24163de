// The two ways a run breaks off, and the memory that report lines are built
// in, since running out of it is one of them. Failures travel as pointers,
// so raising the one pre-made out-of-memory failure needs no memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32_base.h"

struct EInOutError {
    int number;
    std::uintptr_t raisedAt;
};

struct EOutOfMemory {
    std::uintptr_t raisedAt;
};

// Each hands the failure to a debugger, when one is attached, before any
// clean-up: the debugger gets it as it stands and nothing of ours runs.
// Otherwise it throws. The two that take a number note their own call as
// the failure's place, so that callers only call them.
//
// An I/O failure with the system's number of it.
[[noreturn]] void RaiseInOutError(int number);
// The failure that a system failure number stands for: memory that ran out
// (ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY) as the out-of-memory failure,
// any other as an I/O failure.
[[noreturn]] void RaiseSystemFailure(DWORD number);
[[noreturn]] void RaiseOutOfMemory(std::uintptr_t raisedAt);
// Frees an I/O failure once it has been reported.
void ReleaseInOutError(EInOutError* failure) noexcept;

// Line texts live on the heap through one allocation routine, so that
// running out of memory while a line is built is noticed in one place.
void* AllocateLineMemory(std::size_t bytes);
void ReleaseLineMemory(void* memory) noexcept;

template <typename T>
struct LineAllocator {
    using value_type = T;
    LineAllocator() = default;
    template <typename U>
    LineAllocator(const LineAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(AllocateLineMemory(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { ReleaseLineMemory(p); }
    template <typename U>
    bool operator==(const LineAllocator<U>&) const noexcept { return true; }
};

using Text = std::basic_string<char, std::char_traits<char>, LineAllocator<char>>;
