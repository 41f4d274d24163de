// The program's one pass: banner, heading, and one block per process.
#pragma once

#include "platform/process_api.h"

// The run's state, once for the whole run.
extern HANDLE ProcessHandle;
extern PROCESSENTRY32 ProcessEntry;
extern PROCESS_MEMORY_COUNTERS MemoryCounters;
extern HANDLE SnapshotHandle;

// The entry point: start-up, the walk, and the exit status.
[[noreturn]] void TrimRun();
