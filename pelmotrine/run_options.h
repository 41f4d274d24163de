// What the command line asks of a run; the plain run is all zeros.
#pragma once

#include <string_view>

#include "pelmotrine/process_choice.h"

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
    // A totals block after the last one.
    bool totals = false;
    // One line on standard error with the totals and the options.
    bool summary = false;
    // The files of the receipt, the document and the metrics; empty for
    // none. Each points into the command line or the settings text.
    std::string_view statePath;
    std::string_view jsonPath;
    std::string_view metricsPath;
};

