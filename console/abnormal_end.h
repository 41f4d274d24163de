// The two ways a run breaks off, the outermost failure handler, the abort
// report on standard error and the program's exit.
#pragma once

#include <cstddef>
#include <cstdint>

// Failures travel as pointers, so raising the pre-made out-of-memory
// failure needs no memory of its own.
struct EInOutError {
    int number;
    std::uintptr_t raisedAt;
};

struct EOutOfMemory {
    std::uintptr_t raisedAt;
};

// Puts the failure handling in place: the console's start-up, the one
// out-of-memory failure, a closed standard output.
void StartFailureHandling();
// Runs `run`; a failure that leaves it ends the program with the abort
// report and exit status 1.
void RunUnderOutermostHandler(void (*run)());

[[noreturn]] void RaiseInOutError(int number, std::uintptr_t raisedAt);
[[noreturn]] void RaiseOutOfMemory(std::uintptr_t raisedAt);
[[noreturn]] void ExitProgram(unsigned status);
