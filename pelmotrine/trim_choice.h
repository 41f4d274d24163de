// What a run does with one opened process, chosen from what the idle test
// found: a pure function, so that its rows read as a table.
#pragma once

enum class TrimChoice {
    Whole,         // empty the working set
    UnusedRanges,  // page out only the ranges not touched since the mark
    NotMarked,     // leave it as it is: there is no mark to test it against
};

// What the idle test knows of one process at the walk.
struct IdleFinding {
    bool idleRun;            // the run waits and tests for idleness at all
    bool marked;             // its mark was set before the wait
    bool activityRead;       // its activity could be read again now
    bool activityUnchanged;  // and equals the reading at the mark
    bool pageUseKept;        // the system records which pages were used
};

// A process that ran, or whose activity cannot be read again, is left to
// the test of each range. One that did not run is too where the system
// records page use: others may have used its memory meanwhile (a file it
// maps that they read, an address space it shares), and what anyone used
// stays. Only where the system keeps no such record does a process that did
// not run go whole. One without a mark was never tested, and is never
// trimmed whole.
TrimChoice TrimChoiceOf(const IdleFinding& finding);
