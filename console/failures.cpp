#include "console/failures.h"

#include <new>

#include "console/console_api.h"

namespace {

// The one out-of-memory failure, there from the start.
EOutOfMemory OutOfMemoryStorage;

bool FilterDeclines(std::uintptr_t raisedAt) {
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = FailureExceptionCode;
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.ExceptionAddress = reinterpret_cast<void*>(raisedAt);
    EXCEPTION_POINTERS pointers = {&record, nullptr};
    return os::UnhandledExceptionFilter(&pointers) == EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

// Kept out of line so that a failure raised here names one place.
__attribute__((noinline)) void* AllocateLineMemory(std::size_t bytes) {
    void* memory = ::operator new(bytes, std::nothrow);
    if (memory == nullptr)
        RaiseOutOfMemory(reinterpret_cast<std::uintptr_t>(&AllocateLineMemory));
    return memory;
}

void ReleaseLineMemory(void* memory) noexcept { ::operator delete(memory); }

void RaiseInOutError(int number, std::uintptr_t raisedAt) {
    void* memory = AllocateLineMemory(sizeof(EInOutError));
    if (FilterDeclines(raisedAt)) {
        ReleaseLineMemory(memory);
        os::RaiseToDebugger(FailureExceptionCode);
    }
    throw new (memory) EInOutError{number, raisedAt};
}

void RaiseOutOfMemory(std::uintptr_t raisedAt) {
    if (FilterDeclines(raisedAt))
        os::RaiseToDebugger(FailureExceptionCode);
    OutOfMemoryStorage.raisedAt = raisedAt;
    throw &OutOfMemoryStorage;
}

void ReleaseInOutError(EInOutError* failure) noexcept {
    failure->~EInOutError();
    ReleaseLineMemory(failure);
}
