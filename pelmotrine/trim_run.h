// The program's one pass: banner, heading, and one block per process.
#pragma once

#include "pelmotrine/run_options.h"

// The entry point: start-up, the walk, and the exit status.
[[noreturn]] void TrimRun(const RunOptions& options);
