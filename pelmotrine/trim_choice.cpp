/*
 * Settles how one process is trimmed, the first matching test deciding.
 */
#include "pelmotrine/trim_choice.h"

TrimChoice TrimChoiceOf(const IdleFinding& finding) {
    // Asked first, since without --idle no process has a mark.
    if (!finding.idleRun)
        return TrimChoice::Whole;
    if (!finding.marked)
        return TrimChoice::NotMarked;
    if (finding.activityRead && finding.activityUnchanged && !finding.pageUseKept)
        return TrimChoice::Whole;
    return TrimChoice::UnusedRanges;
}
