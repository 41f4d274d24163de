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
};

// A process that did not run during the wait touched nothing, so all of it
// may go. One that ran, or whose activity cannot be read again, is left to
// the test of each range. One without a mark was never tested, and is never
// trimmed whole.
TrimChoice TrimChoiceOf(const IdleFinding& finding);
