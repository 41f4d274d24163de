// How a run starts and ends: the console's start-up, the outermost failure
// handler with its abort report on standard error, and the program's exit
// at either end.
#pragma once

#include <cstddef>
#include <string_view>

// Starts the console and puts the failure handling in place, with a closed
// standard output; before the first report line. An exception that leaves
// every handler, and any other std::terminate, ends with the abort report
// and status 1 too.
void StartConsoleAndFailureHandling();
// Runs `run` on `context`; a failure that leaves it ends the program with
// the abort report and exit status 1.
void RunUnderOutermostHandler(void (*run)(const void* context), const void* context);
[[noreturn]] void ExitProgram(unsigned status);

// The running program's file name, without its directory, held in `buffer`.
std::string_view ProgramModuleName(char* buffer, std::size_t capacity);
