// The program's one pass: banner, heading, and one block per process.
#pragma once

#include "pelmotrine/process_choice.h"
#include "platform/process_api.h"

// What the command line asks of a run; the plain run is all zeros.
struct RunOptions {
    // Mark every process, wait this long, and trim only what lay idle.
    unsigned idleSeconds = 0;
    // Everything but the trim: each block says what the run would do.
    bool dryRun = false;
    // Run only where available memory is below this share of physical
    // memory, in percent; 0 for always.
    unsigned availableBelowPercent = 0;
    // Which processes the run takes; all of them when it is empty.
    ProcessChoice choice;
};

// The entry point: start-up, the walk, and the exit status.
[[noreturn]] void TrimRun(const RunOptions& options);
