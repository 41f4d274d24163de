#include "pelmotrine/trim_choice.h"

TrimChoice TrimChoiceOf(const IdleFinding& finding) {
    if (!finding.idleRun)
        return TrimChoice::Whole;
    if (finding.nothingCouldLeave)
        return TrimChoice::NothingToTake;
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
    case TrimChoice::NotMarked:
    case TrimChoice::NothingToTake: break;
    }
    return {false, false};
}

ProcessRights RightsOf(const RightsFinding& finding) {
    constexpr DWORD PlainAccess = PROCESS_QUERY_INFORMATION | PROCESS_SET_QUOTA | PROCESS_VM_READ;
    if (finding.plainRun)
        return {PlainAccess, 0};
    DWORD measure = finding.measurementAccess;
    DWORD step = measure == 0 ? PlainAccess : measure | PROCESS_SET_QUOTA;
    if (finding.dryRun)
        step |= PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
    if (finding.setsPriority)
        step |= PROCESS_SET_INFORMATION;
    return {step, measure};
}
