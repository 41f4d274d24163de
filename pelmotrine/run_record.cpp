#include "pelmotrine/run_record.h"

namespace {

struct OutcomeNames {
    std::string_view word;
    std::string_view label;
};

// By the order of Outcome.
constexpr OutcomeNames Names[OutcomeCount] = {
    {"trimmed", "Trimmed"},
    {"trimmed-in-part", "Trimmed in part"},
    {"in-use", "Left in use"},
    {"nothing-to-take", "Left with nothing to take"},
    {"not-marked", "Left not marked"},
    {"not-chosen", "Left not chosen"},
    {"spared", "Spared"},
    {"would-trim", "Would trim"},
    {"would-trim-in-part", "Would trim in part"},
    {"lowered", "Lowered in memory priority"},
    {"would-lower", "Would lower"},
    {"budget-spent", "Left for the stall budget"},
    {"refused", "Refused"},
    {"ended", "Ended"},
    {"failed", "Failed"},
};

}  // namespace

std::string_view OutcomeWord(Outcome outcome) { return Names[static_cast<std::size_t>(outcome)].word; }

std::string_view OutcomeLabel(Outcome outcome) { return Names[static_cast<std::size_t>(outcome)].label; }

std::string_view PriorityChangeWord(PriorityChange change) {
    switch (change) {
    case PriorityChange::None: break;
    case PriorityChange::SetBack: return "set-back";
    case PriorityChange::WouldSetBack: return "would-set-back";
    }
    return {};
}

bool WasTrimmed(Outcome outcome) { return outcome == Outcome::Trimmed || outcome == Outcome::TrimmedInPart; }

std::uint64_t GivenBytesOf(const ProcessRecord& record) {
    // The subtraction is unsigned: growth from 4000 to 4100 would wrap to a huge figure, so it
    // gives 0.
    if (!record.before.known || !record.after.known || record.after.value >= record.before.value)
        return 0;
    return record.before.value - record.after.value;
}

// A process without both readings adds nothing. Only a trim gives back: a
// process left as it was that shrank meanwhile adds nothing to it.
RunTotals TotalsOf(const std::vector<ProcessRecord, LineAllocator<ProcessRecord>>& records) {
    RunTotals totals;
    for (const ProcessRecord& record : records) {
        ++totals.processes;
        ++totals.count[static_cast<std::size_t>(record.outcome)];
        if (record.cameBack.known) {
            ++totals.sameProcesses;
            totals.cameBackBytes += record.cameBack.value;
            totals.lastGivenBytes += record.givenLast.value;
        }
        totals.wouldSwapBytes += record.wouldSwap.known ? record.wouldSwap.value : 0;
        if (!record.before.known || !record.after.known)
            continue;
        totals.beforeBytes += record.before.value;
        totals.afterBytes += record.after.value;
        totals.givenBytes += WasTrimmed(record.outcome) ? GivenBytesOf(record) : 0;
    }
    return totals;
}
