// What a run does with one opened process, chosen from what the idle test
// found: a pure function, so that its rows read as a table.
#pragma once

#include "platform/process_api.h"

enum class TrimChoice {
    Whole,         // empty the working set
    UnusedRanges,  // page out only the ranges not touched since the mark
    NotMarked,     // leave it as it is: there is no mark to test it against
    NothingToTake, // leave it as it is: when it was to be marked, nothing it held could leave
};

// What the idle test knows of one process at the walk.
struct IdleFinding {
    bool idleRun;            // the run waits and tests for idleness at all
    bool nothingCouldLeave;  // it was not marked: nothing it held could leave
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
// trimmed whole; one left unmarked since nothing it held could leave has
// nothing to take (what it gained in the wait, it used).
TrimChoice TrimChoiceOf(const IdleFinding& finding);

// What a run does with the memory priority of one opened process, beside
// or in the place of its trim.
struct PriorityFinding {
    bool lowerAsked;  // the run lowers instead of emptying (--lower-priority)
    bool lowEarlier;  // the last run's receipt says it left this process low
    TrimChoice choice;
};
struct PriorityStep {
    bool setBack;  // set it back to normal, before any trim
    bool lower;    // set it very low, in the place of emptying it
};
// A process that a run would empty is lowered instead, again where it is
// low already. One left low that a run finds busy (it ran, where the system
// can tell) is set back; so is every one left low once the runs no longer
// ask for it, whose trim then goes on as it would. One that could not be
// tested stays as it is.
PriorityStep PriorityStepOf(const PriorityFinding& finding);

// The rights a run's opens ask for.
struct RightsFinding {
    bool plainRun;            // no option at all
    DWORD measurementAccess;  // what measuring takes on this system; 0 where rights are not weighed
    bool dryRun;              // the estimate reads the working set's page list
    bool setsPriority;        // a memory priority may be set
};
struct ProcessRights {
    DWORD step;     // the open for the run's step on a process
    DWORD measure;  // the open that measures alone: the mark, and a process
                    // that refuses the step's rights; 0 for none
};
// The plain run asks what it always has, once a process. A run with options
// asks only what its steps take: the measurement's rights and, for the
// trim, PROCESS_SET_QUOTA; a dry run the page list's too; the priority's
// where one may be set. A process that refuses those may still be measured.
ProcessRights RightsOf(const RightsFinding& finding);
