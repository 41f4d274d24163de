#include "console/failures.h"

#include <new>

#include "console/console_api.h"

namespace {

// The one out-of-memory failure, there from the start.
EOutOfMemory OutOfMemoryStorage;

// A debugger that is attached gets the failure as it stands. Only that is
// asked: the platform's unhandled-exception filter may be called from inside
// an exception filter alone, and a shim may have replaced the top-level one.
bool DebuggerWantsIt() { return os::DebuggerIsPresent(); }

// The system's two numbers for memory that ran out.
constexpr DWORD NotEnoughMemoryNumber = 8;  // ERROR_NOT_ENOUGH_MEMORY
constexpr DWORD OutOfMemoryNumber = 14;     // ERROR_OUTOFMEMORY

bool IsOutOfMemory(DWORD number) { return number == NotEnoughMemoryNumber || number == OutOfMemoryNumber; }

[[noreturn]] void RaiseInOutErrorAt(int number, std::uintptr_t raisedAt) {
    void* memory = AllocateLineMemory(sizeof(EInOutError));
    if (DebuggerWantsIt()) {
        ReleaseLineMemory(memory);
        os::RaiseToDebugger(FailureExceptionCode);
    }
    throw new (memory) EInOutError{number, raisedAt};
}

std::uintptr_t AddressOf(void* code) { return reinterpret_cast<std::uintptr_t>(code); }

}  // namespace

// Kept out of line so that a failure raised here names one place.
__attribute__((noinline)) void* AllocateLineMemory(std::size_t bytes) {
    void* memory = ::operator new(bytes, std::nothrow);
    if (memory == nullptr)
        RaiseOutOfMemory(reinterpret_cast<std::uintptr_t>(&AllocateLineMemory));
    return memory;
}

void ReleaseLineMemory(void* memory) noexcept { ::operator delete(memory); }

// Kept out of line, so that the address they return to is their caller's.
__attribute__((noinline)) void RaiseInOutError(int number) {
    RaiseInOutErrorAt(number, AddressOf(__builtin_return_address(0)));
}

__attribute__((noinline)) void RaiseSystemFailure(DWORD number) {
    std::uintptr_t raisedAt = AddressOf(__builtin_return_address(0));
    if (IsOutOfMemory(number))
        RaiseOutOfMemory(raisedAt);
    RaiseInOutErrorAt(static_cast<int>(number), raisedAt);
}

void RaiseOutOfMemory(std::uintptr_t raisedAt) {
    if (DebuggerWantsIt())
        os::RaiseToDebugger(FailureExceptionCode);
    OutOfMemoryStorage.raisedAt = raisedAt;
    throw &OutOfMemoryStorage;
}

void ReleaseInOutError(EInOutError* failure) noexcept {
    failure->~EInOutError();
    ReleaseLineMemory(failure);
}
