// What a run did to each process and what the system showed around it: the
// record that the totals, the receipt and the document are made from. The
// plain run keeps none of it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "console/failures.h"
#include "platform/process_api.h"

// What happened to one process, as the document names it.
enum class Outcome : std::uint8_t {
    Trimmed,          // its working set was emptied
    TrimmedInPart,    // its unused ranges were paged out
    InUse,            // every range it has lay in use
    NothingToTake,    // its trim gave back nothing, or it had nothing a trim could take
    NotMarked,        // no mark to test it against
    NotChosen,        // the choice leaves it out
    Spared,           // its last trim came back
    WouldTrim,        // a dry run's trim
    WouldTrimInPart,  // a dry run's trim of unused ranges
    Lowered,          // its memory priority was set very low instead
    WouldLower,       // a dry run's lowering
    BudgetSpent,      // the stall budget was spent before its turn
    Refused,          // it could not be opened
    Ended,            // it ended before it could be opened
    Failed,           // a step was refused
};
constexpr std::size_t OutcomeCount = 15;
// "trimmed", "trimmed-in-part", ... for the document and the metrics; and
// the words of the totals block.
std::string_view OutcomeWord(Outcome outcome);
// Whether the outcome is a trim that gave something back: whole or in part.
bool WasTrimmed(Outcome outcome);
std::string_view OutcomeLabel(Outcome outcome);

// What a run did with a process's memory priority beside its outcome.
enum class PriorityChange : std::uint8_t {
    None,
    SetBack,       // set back to normal
    WouldSetBack,  // a dry run's
};
// "set-back", "would-set-back", or none, for the document.
std::string_view PriorityChangeWord(PriorityChange change);

// A figure of one process that may not have been read, in one word: a run
// keeps a dozen of them for each process, and no figure of bytes, faults,
// seconds or clock ticks comes near 2^63.
struct Figure {
    std::uint64_t value : 63 = 0;
    std::uint64_t known : 1 = 0;
};
static_assert(sizeof(Figure) == 8);

struct ProcessRecord {
    DWORD pid = 0;
    Outcome outcome = Outcome::NotChosen;
    // Where the name lies in the run's name store (with --json only).
    std::uint32_t nameOffset = 0;
    std::uint32_t nameLength = 0;
    // The name it goes by of its own, where that is another (Linux).
    std::uint32_t ownNameOffset = 0;
    std::uint32_t ownNameLength = 0;
    // Working sets, in bytes, as the block shows them.
    Figure before, after;
    Figure inUse, estimate;
    // Under --swap-estimate: what of its unused ranges only swap would take.
    Figure wouldSwap;
    // From the last run's receipt, for the same process: what came back of
    // what it gave, the growth of its working set and its page faults (all
    // and major) since, and the seconds since.
    Figure cameBack, regained, faultsSince, majorFaultsSince, givenLast, secondsSince;
    // For the next receipt: its start time, its faults (all and major) after
    // the trim, when its Before was read (seconds since 1970), and where it
    // stands in the sparing.
    Figure start, faults, majorFaults;
    std::uint64_t measuredAt = 0;
    std::uint8_t spareLevel = 0;
    std::uint8_t sparedRunsLeft = 0;
    // Kept from the last receipt for a process spared this run: its last
    // trim's figures, in KB, and when they were taken.
    std::uint64_t keptGivenKb = 0, keptAfterKb = 0, keptFaults = 0, keptTakenAt = 0;
    Figure keptMajorFaults;
    // Its memory priority: what this run did with it, and whether the
    // program leaves it very low (lowered now, or earlier and not set back),
    // which the next receipt keeps.
    PriorityChange priority = PriorityChange::None;
    bool leftLow = false;
    // Under a stall budget: where its page-out stopped, and whether the
    // budget was spent by its end.
    os::StallStop stallStop = os::StallStop::None;
    bool budgetSpentHere = false;
};

// The totals of a run, by its records.
struct RunTotals {
    std::uint64_t count[OutcomeCount] = {};
    std::uint64_t processes = 0;
    // By working set, of the processes with both readings; given back of
    // the trimmed ones alone.
    std::uint64_t beforeBytes = 0, afterBytes = 0, givenBytes = 0;
    // Of the last run's processes found again.
    std::uint64_t cameBackBytes = 0, lastGivenBytes = 0, sameProcesses = 0;
    // Under --swap-estimate: what only swap would have let the trims take.
    std::uint64_t wouldSwapBytes = 0;
};

// The bytes a block gave back: Before less After, never below 0.
std::uint64_t GivenBytesOf(const ProcessRecord& record);
RunTotals TotalsOf(const std::vector<ProcessRecord, LineAllocator<ProcessRecord>>& records);

// Where a file made from the run's record goes as it is made, a piece of
// some 64 KiB at a time (PieceBytes), so that a run of ten thousand
// processes never holds it whole.
struct TextSink {
    void (*take)(void* context, std::string_view piece);
    void* context;
};
constexpr std::size_t PieceBytes = 64u << 10;
// A sink that keeps every piece in `whole`.
inline TextSink WholeTextSink(Text* whole) {
    return {[](void* context, std::string_view piece) { *static_cast<Text*>(context) += piece; }, whole};
}
// Hands `text` on and empties it once it holds a piece.
inline void HandOnWhenFull(Text* text, TextSink sink) {
    if (text->size() >= PieceBytes) {
        sink.take(sink.context, *text);
        text->clear();
    }
}

// The whole run, for its totals, receipt and document.
struct RunRecord {
    std::vector<ProcessRecord, LineAllocator<ProcessRecord>> processes;
    Text names;
    os::MemoryFigures systemBefore, systemAfter;
    bool systemBeforeRead = false, systemAfterRead = false;
    // What else reclaims on the system, read before the walk.
    os::Reclaimers reclaimers;
    bool reclaimersRead = false;
    std::uint64_t startedAt = 0, endedAt = 0;
    // The last run's receipt: when it was written and what it gave in all.
    bool receiptRead = false;
    std::uint64_t receiptTime = 0, receiptGivenBytes = 0;
    unsigned exitStatus = 0;
    // The trims take only pages that no other process maps, so that what
    // they gave back sums every page once.
    bool givenBackOnce = false;
    // The system keeps a memory priority per process, which a run may lower.
    bool priorityKept = false;
    // Under --stall-budget: the budget, the stall the run added, the
    // processes whose rest was kept for the pressure, and the process during
    // or after whose page-out the budget was spent.
    std::uint32_t stallBudgetMs = 0;
    // The run said what swap would free (--swap-estimate under --idle).
    bool swapEstimated = false;
    std::uint64_t stallAddedUs = 0;
    std::uint64_t stallKeptRest = 0;
    Figure stallSpentAtPid;
};
