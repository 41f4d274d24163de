// How a run starts and ends: the console's start-up, the outermost failure
// handler with its abort report on standard error, and the program's exit
// at either end.
#pragma once

// Starts the console and puts the failure handling in place, with a closed
// standard output; before the first report line.
void StartConsoleAndFailureHandling();
// Runs `run`; a failure that leaves it ends the program with the abort
// report and exit status 1.
void RunUnderOutermostHandler(void (*run)());
[[noreturn]] void ExitProgram(unsigned status);
