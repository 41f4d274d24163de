#include "pelmotrine/trim_choice.h"

TrimChoice TrimChoiceOf(const IdleFinding& finding) {
    if (!finding.idleRun)
        return TrimChoice::Whole;
    if (!finding.marked)
        return TrimChoice::NotMarked;
    if (finding.activityRead && finding.activityUnchanged && !finding.pageUseKept)
        return TrimChoice::Whole;
    return TrimChoice::UnusedRanges;
}

PriorityStep PriorityStepOf(const PriorityFinding& finding) {
    if (!finding.lowerAsked)
        return {finding.lowEarlier, false};
    switch (finding.choice) {
    case TrimChoice::Whole: return {false, true};
    case TrimChoice::UnusedRanges: return {finding.lowEarlier, false};
    case TrimChoice::NotMarked: break;
    }
    return {false, false};
}
