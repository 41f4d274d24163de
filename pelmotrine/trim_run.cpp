#include "pelmotrine/trim_run.h"

#include <cstdint>
#include <vector>

#include "console/console_api.h"
#include "console/failures.h"
#include "console/output_stream.h"
#include "console/program_end.h"
#include "pelmotrine/receipt.h"
#include "pelmotrine/report_lines.h"
#include "pelmotrine/run_document.h"
#include "pelmotrine/run_files.h"
#include "pelmotrine/trim_choice.h"
#include "platform/double_byte.h"
#include "platform/record_api.h"

namespace {

// The run's state, passed to every step of its pass: the options, the
// snapshot and the entry it delivered last, the open process and its last
// measurement, the exit status so far, and what it records of itself.
struct Run {
    RunOptions options;
    bool plainRun = false;
    HANDLE snapshot = 0;
    PROCESSENTRY32 entry{};
    HANDLE process = 0;
    PROCESS_MEMORY_COUNTERS counters{};
    unsigned exitStatus = 0;
    // The activity each process of the snapshot showed at its mark, by its
    // place in the snapshot; NoMark where the mark could not be set. Held
    // in line memory, so that running out of it ends the run before any
    // trim.
    std::vector<std::uint64_t, LineAllocator<std::uint64_t>> activityMarks;
    RunFiles files;
};
constexpr std::uint64_t NoMark = ~std::uint64_t{0};
// In the place of a mark: nothing the process held could leave.
constexpr std::uint64_t NothingCouldLeave = NoMark - 1;
// A file the run was asked to write that it may not: nothing is touched.
constexpr unsigned OutputRefusedStatus = 2;

// All ones asks the system to take as many pages as it can.
constexpr SIZE_T EmptyWorkingSet = static_cast<SIZE_T>(-1);

// Closes a handle of the run on every way out of the steps that use it.
struct HandleGuard {
    HANDLE& handle;
    ~HandleGuard() { os::CloseHandle(handle); }
};

bool IsNoHandle(HANDLE handle) { return handle == 0 || handle == INVALID_HANDLE_VALUE; }

Figure WriteMeasurement(Run& run, std::string_view prefix, std::string_view failureLine) {
    if (!os::GetProcessMemoryInfo(run.process, &run.counters, sizeof run.counters)) {
        WriteReportLine(failureLine);
        return {};
    }
    WriteReportLine(MeasurementLine(prefix, run.counters.WorkingSetSize));
    return {run.counters.WorkingSetSize, true};
}

// A figure of the open process that one of the calls gives, or none.
Figure FigureOf(const Run& run, BOOL (*call)(HANDLE, std::uint64_t*)) {
    std::uint64_t value = 0;
    bool known = call(run.process, &value) != FALSE;
    return {value, known};
}

// A "prefix N KB" line of a figure that could be read, else nothing.
void WriteFigureLine(std::string_view prefix, const Figure& figure) {
    if (figure.known)
        WriteReportLine(MeasurementLine(prefix, figure.value));
}

// The name the entry just delivered goes by of its own, in `buffer`; empty
// where it has none but its exe's.
std::string_view OwnNameOfEntry(const Run& run, char* buffer, DWORD capacity) {
    DWORD length = 0;
    if (!os::GetProcessOwnName(run.entry.th32ProcessID, buffer, capacity, &length))
        return {};
    return {buffer, length};
}

// Whether the entry just delivered is one the run takes, by either of its
// names. A choice by unit reads the process's cgroup path, which opens no
// process. The mark under --idle and the trim after it each ask this of
// the entry before them: a process that changed its name during the wait
// is taken as the trim finds it, and one unmarked is no idle one.
bool EntryIsChosen(const Run& run) {
    const ProcessChoice& choice = run.options.choice;
    char unit[4096];
    DWORD unitLength = 0;
    bool unitKnown = ChoosesByUnit(choice) &&
                     os::GetProcessUnitPath(run.entry.th32ProcessID, unit, sizeof unit, &unitLength);
    char own[MAX_PATH];
    bool byName = choice.only.count != 0 || choice.exclude.count != 0;
    NameRule rule{os::NameCaseTable(), DoubleBytes.on ? DoubleBytes.leadBytes : nullptr, os::NamePatternsHaveSets()};
    return IsChosen(choice, FixedFieldText(run.entry.szExeFile, sizeof run.entry.szExeFile),
                    byName ? OwnNameOfEntry(run, own, sizeof own) : std::string_view(), unitKnown,
                    {unit, unitKnown ? unitLength : 0}, rule);
}

// Appends a name to the run's name store in UTF-8, as the document wants
// it, and says where it lies.
void StoreName(RunRecord& record, std::string_view name, std::uint32_t* offset, std::uint32_t* length) {
    char utf8[4 * MAX_PATH];
    DWORD converted = os::NameAsUtf8(name.data(), static_cast<DWORD>(name.size()), utf8, sizeof utf8);
    *offset = static_cast<std::uint32_t>(record.names.size());
    *length = converted;
    record.names.append(utf8, converted);
}

// The last receipt's entry of the entry just delivered, by its id alone.
const ReceiptEntry* ReceiptEntryOfId(const Run& run) {
    const RunFiles& files = run.files;
    return files.receiptUsable ? ReceiptEntryOf(files.lastReceipt, run.entry.th32ProcessID) : nullptr;
}

// What the opens of the entry just delivered ask for. Setting a memory
// priority takes a right of its own, asked for only where the run may set
// one: under --lower-priority, or to set back a process that the last run
// left low.
ProcessRights RightsFor(const Run& run) {
    const ReceiptEntry* entry = ReceiptEntryOfId(run);
    bool setsPriority = run.options.lowerPriority || (entry != nullptr && entry->lowered);
    return RightsOf({run.plainRun, os::MeasurementAccess(), run.options.dryRun, setsPriority});
}

// A process whose ranges hold nothing that could leave is not marked: its
// record of use is left as it is, and its walk reads nothing more (a test
// that fails tests nothing, and the mark is set). The activity is read
// before the page use is reset: whatever the process does between the two
// counts as activity, never as idleness.
void MarkOpenedProcess(Run& run) {
    HandleGuard guard{run.process};
    BOOL any = TRUE;
    if (os::FindPagesThatCouldLeave(run.process, &any) && !any) {
        run.activityMarks.back() = NothingCouldLeave;
        return;
    }
    std::uint64_t activity = 0;
    if (os::GetProcessActivity(run.process, &activity) && activity < NothingCouldLeave &&
        os::ResetPageUse(run.process))
        run.activityMarks.back() = activity;
}

// Each place is taken before its process is opened, so that memory running
// out never leaves a mark unrecorded.
void MarkEveryProcess(Run& run) {
    for (BOOL delivered = os::Process32First(run.snapshot, &run.entry); delivered;
         delivered = os::Process32Next(run.snapshot, &run.entry)) {
        run.activityMarks.push_back(NoMark);
        if (!EntryIsChosen(run))
            continue;
        ProcessRights rights = RightsFor(run);
        run.process = os::OpenProcess(rights.measure != 0 ? rights.measure : rights.step, FALSE,
                                      run.entry.th32ProcessID);
        if (!IsNoHandle(run.process))
            MarkOpenedProcess(run);
    }
}

// A dry run's line and its estimate, what the trim it names would take;
// where that is nothing, the line says so instead of naming the trim.
void WriteDryRunStep(const Run& run, ProcessRecord& record, bool unusedOnly) {
    std::uint64_t bytes = 0;
    bool known = os::EstimateTrimBytes(run.process, unusedOnly, &bytes) != FALSE;
    Figure& estimate = record.estimate;
    estimate = {bytes, known};
    bool nothing = estimate.known && KbFigure(estimate.value) == 0;
    record.outcome = nothing ? Outcome::NothingToTake : unusedOnly ? Outcome::WouldTrimInPart : Outcome::WouldTrim;
    WriteReportLine(nothing ? texts::NothingToTake : unusedOnly ? texts::WouldTrimUnused : texts::WouldTrim);
    WriteFigureLine(texts::EstimatePrefix, estimate);
    if (!estimate.known)
        WriteReportLine(texts::EstimateFailure);
}

// Under a stall budget: whether it was spent before this process's turn,
// which leaves it as it is.
bool LeftForTheBudget(const Run& run, ProcessRecord& record) {
    os::StallState stall;
    if (run.options.stallBudgetMs == 0 || run.options.dryRun || !os::GetStallState(&stall) || !stall.spent)
        return false;
    record.outcome = Outcome::BudgetSpent;
    WriteReportLine(texts::BudgetSpent);
    return true;
}

// Under a stall budget, a page-out that stopped part of the way says why,
// and the record keeps whether the budget was spent by its end.
void SayWhereThePageOutStopped(const Run& run, ProcessRecord& record) {
    os::StallState stall;
    if (run.options.stallBudgetMs == 0 || run.options.dryRun || !WasTrimmed(record.outcome) ||
        !os::GetStallState(&stall))
        return;
    record.budgetSpentHere = stall.spent;
    record.stallStop = stall.lastStop;
    if (stall.lastStop == os::StallStop::None)
        return;
    record.outcome = Outcome::TrimmedInPart;
    WriteReportLine(stall.lastStop == os::StallStop::PressureRose ? texts::PressureRoseRest : texts::BudgetSpentRest);
}

// The run's stall figures, from its processes' records and the state the
// budget ended in.
void KeepStallFigures(RunRecord& kept, const ProcessRecord& record) {
    if (kept.stallBudgetMs == 0)
        return;
    kept.stallKeptRest += record.stallStop != os::StallStop::None;
    if (record.budgetSpentHere && !kept.stallSpentAtPid.known)
        kept.stallSpentAtPid = {record.pid, true};
    os::StallState stall;
    if (os::GetStallState(&stall))
        kept.stallAddedUs = stall.addedUs;
}

void TrimWhole(const Run& run, ProcessRecord& record) {
    record.outcome = Outcome::Trimmed;
    if (run.options.dryRun) {
        WriteDryRunStep(run, record, false);
    } else if (!os::SetProcessWorkingSetSize(run.process, EmptyWorkingSet, EmptyWorkingSet)) {
        record.outcome = Outcome::Failed;
        WriteReportLine(texts::StepFailure);
    } else {
        SayWhereThePageOutStopped(run, record);
    }
}

// Under --idle every block whose ranges were tested says how much of them
// lay in use, and so was kept.
void TrimUnusedRanges(const Run& run, ProcessRecord& record) {
    DWORD unused = 0;
    record.outcome = Outcome::Failed;
    if (!os::FindUnusedRanges(run.process, &unused)) {
        WriteReportLine(texts::StepFailure);
        return;
    }
    record.inUse = FigureOf(run, os::GetInUseBytes);
    if (unused == 0 && record.inUse.known && record.inUse.value == 0) {
        // No range that a trim could take: nothing was tested, and nothing
        // lay in use.
        record.outcome = Outcome::NothingToTake;
        record.inUse = {};
        WriteReportLine(texts::NothingToTake);
    } else if (unused == 0) {
        record.outcome = Outcome::InUse;
        WriteReportLine(texts::InUse);
    } else if (run.options.dryRun) {
        WriteDryRunStep(run, record, true);
    } else if (!os::EmptyUnusedWorkingSet(run.process)) {
        WriteReportLine(texts::StepFailure);
    } else {
        record.outcome = Outcome::TrimmedInPart;
        SayWhereThePageOutStopped(run, record);
    }
    WriteFigureLine(texts::InUsePrefix, record.inUse);
    if (run.options.swapEstimate) {
        record.wouldSwap = FigureOf(run, os::GetSwapWouldTakeBytes);
        WriteFigureLine(texts::WouldGoWithSwapPrefix, record.wouldSwap);
    }
}

// Sets the open process's memory priority; false where it is refused.
bool SetMemoryPriority(const Run& run, std::uint32_t priority) {
    MEMORY_PRIORITY_INFORMATION information{};
    information.MemoryPriority = priority;
    return os::SetProcessInformation(run.process, ProcessMemoryPriority, &information, sizeof information) != FALSE;
}

// In the place of emptying the working set: the pages stay until the system
// needs memory, and go first then.
void LowerPriority(const Run& run, ProcessRecord& record) {
    if (run.options.dryRun) {
        record.outcome = Outcome::WouldLower;
        WriteReportLine(texts::WouldLower);
    } else if (!SetMemoryPriority(run, MEMORY_PRIORITY_VERY_LOW)) {
        record.outcome = Outcome::Failed;
        WriteReportLine(texts::StepFailure);
    } else {
        record.outcome = Outcome::Lowered;
        record.leftLow = true;
        WriteReportLine(texts::Lowered);
    }
}

void SetPriorityBack(const Run& run, ProcessRecord& record) {
    if (run.options.dryRun) {
        record.priority = PriorityChange::WouldSetBack;
        WriteReportLine(texts::WouldSetBack);
    } else if (!SetMemoryPriority(run, MEMORY_PRIORITY_NORMAL)) {
        WriteReportLine(texts::SetBackFailure);
    } else {
        record.priority = PriorityChange::SetBack;
        record.leftLow = false;
        WriteReportLine(texts::SetBack);
    }
}

void TrimStep(const Run& run, ProcessRecord& record, std::uint64_t mark, bool lowEarlier) {
    IdleFinding finding{run.options.idleSeconds != 0, mark == NothingCouldLeave, mark < NothingCouldLeave, false,
                        false, os::SystemKeepsPageUse()};
    if (finding.marked) {
        std::uint64_t activity = 0;
        finding.activityRead = os::GetProcessActivity(run.process, &activity);
        finding.activityUnchanged = activity == mark;
    }
    TrimChoice choice = TrimChoiceOf(finding);
    PriorityStep priority = PriorityStepOf({run.options.lowerPriority, lowEarlier, choice});
    record.leftLow = lowEarlier;
    if (priority.setBack)
        SetPriorityBack(run, record);
    if (priority.lower) {
        LowerPriority(run, record);
        return;
    }
    bool trims = choice == TrimChoice::Whole || choice == TrimChoice::UnusedRanges;
    if (trims && LeftForTheBudget(run, record))
        return;
    switch (choice) {
    case TrimChoice::Whole: TrimWhole(run, record); break;
    case TrimChoice::UnusedRanges: TrimUnusedRanges(run, record); break;
    case TrimChoice::NotMarked:
        record.outcome = Outcome::NotMarked;
        WriteReportLine(texts::NotMarked);
        break;
    case TrimChoice::NothingToTake:
        record.outcome = Outcome::NothingToTake;
        WriteReportLine(texts::NothingToTake);
        break;
    }
}

// The last receipt's entry of the open process, where it is the same one:
// with a usable receipt, a process it names is the same one only where its
// start time is the same in the same boot.
const ReceiptEntry* ReceiptEntryOfProcess(const Run& run, const ProcessRecord& current) {
    const ReceiptEntry* entry = ReceiptEntryOfId(run);
    return entry != nullptr && current.start.known && entry->start == current.start.value ? entry : nullptr;
}

// What came back of the last trim of the process that `entry` names is
// told, and decides whether it is spared this run; a process the last run
// lowered instead gave nothing, and has no such line.
bool SparedAfterReceipt(const Run& run, ProcessRecord& current, const ReceiptEntry* entry) {
    const RunFiles& files = run.files;
    if (entry == nullptr || entry->lowered || !current.before.known)
        return false;
    // From the last run's Before to this one's.
    std::uint64_t takenAt = files.lastReceipt.time > entry->age ? files.lastReceipt.time - entry->age : 0;
    const Figure& faultsNow = current.faults;
    current.faultsSince = {faultsNow.value - entry->faults, faultsNow.known && faultsNow.value >= entry->faults};
    const Figure& majorNow = current.majorFaults;
    current.majorFaultsSince = {majorNow.value - entry->majorFaults,
                                majorNow.known && entry->majorKnown && majorNow.value >= entry->majorFaults};
    std::uint64_t regainedKb = RegainedKb(current.before.value >> 10, entry->afterKb);
    const Figure& majorSince = current.majorFaultsSince;
    std::uint64_t faultedInKb = majorSince.known ? majorSince.value * os::PageBytes() >> 10 : 0;
    std::uint64_t cameBackKb = CameBackKb(regainedKb, faultedInKb, entry->givenKb);
    current.regained = {regainedKb << 10, true};
    current.cameBack = {cameBackKb << 10, true};
    current.givenLast = {entry->givenKb << 10, true};
    current.secondsSince = {current.measuredAt > takenAt ? current.measuredAt - takenAt : 0, true};
    WriteReportLine(CameBackLine({current.cameBack.value, current.givenLast.value, current.secondsSince.value,
                                  current.faultsSince.known != 0, current.faultsSince.value, majorSince.known != 0,
                                  majorSince.value, current.regained.value}));
    SpareFinding finding{true, entry->spared, entry->givenKb != 0 && cameBackKb * 2 >= entry->givenKb,
                         entry->spareLevel, entry->sparedRunsLeft};
    SpareStep step = SpareStepOf(finding);
    current.spareLevel = step.level;
    current.sparedRunsLeft = step.runsLeft;
    if (!step.spare)
        return false;
    current.keptGivenKb = entry->givenKb;
    current.keptAfterKb = entry->afterKb;
    current.keptFaults = entry->faults;
    current.keptMajorFaults = {entry->majorFaults, entry->majorKnown};
    current.keptTakenAt = takenAt;
    current.outcome = Outcome::Spared;
    WriteReportLine(texts::Spared);
    return true;
}

// A trim that gave back nothing (without swap, a process of anonymous
// memory alone) took nothing: a run that records what it did says so, in
// its block too; the plain run's block stays Before and After.
void LeftWithNothingTaken(const Run& run, ProcessRecord& record) {
    if (!run.files.on || !WasTrimmed(record.outcome) || !record.before.known || !record.after.known ||
        KbFigure(GivenBytesOf(record)) != 0)
        return;
    record.outcome = Outcome::NothingToTake;
    WriteReportLine(texts::NothingTaken);
}

// The faults are read once, with Before: the faults since the last run for
// its line, and the count the next run compares with (a trim itself takes
// none).
void MeasureTrimMeasure(Run& run, ProcessRecord& record, std::uint64_t mark) {
    HandleGuard guard{run.process};
    bool withReceipt = !run.options.statePath.empty();
    if (withReceipt)
        record.start = FigureOf(run, os::GetProcessStartTime);
    record.before = WriteMeasurement(run, texts::BeforePrefix, texts::BeforeFailure);
    if (withReceipt) {
        record.measuredAt = os::SecondsSinceEpoch();
        record.faults = FigureOf(run, os::GetProcessPageFaults);
        record.majorFaults = FigureOf(run, os::GetProcessMajorFaults);
    }
    const ReceiptEntry* last = withReceipt ? ReceiptEntryOfProcess(run, record) : nullptr;
    if (!SparedAfterReceipt(run, record, last))
        TrimStep(run, record, mark, last != nullptr && last->lowered);
    record.after = WriteMeasurement(run, texts::AfterPrefix, texts::AfterFailure);
    LeftWithNothingTaken(run, record);
}

// A process the last run left low that this one does not open (one the
// choice leaves out now, or that refused the open) stays in the receipt, so
// that a later run that opens it can still set it back.
void KeepLowFromReceipt(const Run& run, ProcessRecord& record) {
    const ReceiptEntry* entry = ReceiptEntryOfId(run);
    if (entry == nullptr || !entry->lowered)
        return;
    record.start = {entry->start, true};
    record.keptAfterKb = entry->afterKb;
    record.keptFaults = entry->faults;
    record.keptMajorFaults = {entry->majorFaults, entry->majorKnown};
    record.leftLow = true;
    const std::uint64_t time = run.files.lastReceipt.time;
    record.measuredAt = time > entry->age ? time - entry->age : 0;
}

// A process that refused the step's rights and granted the measurement's:
// its Before and After, with the step's failure between them.
void MeasureAroundRefusal(Run& run, ProcessRecord& record) {
    HandleGuard guard{run.process};
    record.before = WriteMeasurement(run, texts::BeforePrefix, texts::BeforeFailure);
    record.outcome = Outcome::Failed;
    WriteReportLine(texts::StepFailure);
    record.after = WriteMeasurement(run, texts::AfterPrefix, texts::AfterFailure);
}

// The block of the entry just delivered, written whole, and what the run
// did to its process.
ProcessRecord ReportAndTrimEntry(Run& run, std::size_t place) {
    WriteReportLine(NameLine(run.entry));
    ProcessRecord record;
    record.pid = run.entry.th32ProcessID;
    if (!EntryIsChosen(run)) {
        WriteReportLine(texts::NotChosen);
        KeepLowFromReceipt(run, record);
    } else {
        ProcessRights rights = RightsFor(run);
        run.process = os::OpenProcess(rights.step, FALSE, run.entry.th32ProcessID);
        bool ended = IsNoHandle(run.process) && os::GetLastError() == os::ProcessEndedError;
        if (IsNoHandle(run.process) && !ended && rights.measure != 0) {
            run.process = os::OpenProcess(rights.measure, FALSE, run.entry.th32ProcessID);
            if (!IsNoHandle(run.process)) {
                MeasureAroundRefusal(run, record);
            } else {
                record.outcome = Outcome::Refused;
                WriteReportLine(texts::StepFailure);
            }
            KeepLowFromReceipt(run, record);
        } else if (IsNoHandle(run.process)) {
            record.outcome = ended ? Outcome::Ended : Outcome::Refused;
            WriteReportLine(texts::StepFailure);
            if (!ended)
                KeepLowFromReceipt(run, record);
        } else {
            MeasureTrimMeasure(run, record, place < run.activityMarks.size() ? run.activityMarks[place] : NoMark);
        }
    }
    WriteReportLine(texts::Empty);
    return record;
}

// Keeps a block's record, with its names where the document shows them.
void RecordEntry(Run& run, ProcessRecord record) {
    RunRecord& kept = run.files.run;
    if (!run.options.jsonPath.empty()) {
        char own[MAX_PATH];
        StoreName(kept, FixedFieldText(run.entry.szExeFile, sizeof run.entry.szExeFile), &record.nameOffset,
                  &record.nameLength);
        StoreName(kept, OwnNameOfEntry(run, own, sizeof own), &record.ownNameOffset, &record.ownNameLength);
    }
    kept.processes.push_back(record);
}

// A wait on a terminal shows itself: the seconds left, on one line that
// each second rewrites, gone at its end. Elsewhere (a pipe, a file, the
// journal) the wait is one sleep and says nothing.
void WaitForUse(unsigned seconds) {
    if (!os::StandardErrorIsTerminal()) {
        os::Sleep(seconds * 1000);
        return;
    }
    char path[MAX_PATH + 1];
    std::size_t longest = 0;
    for (unsigned left = seconds; left > 0; --left) {
        Text line("\r");
        line += ProgramModuleName(path, sizeof path);
        line += ": waiting ";
        line += DecimalText(left);
        line += " s to see what each process uses (--idle)";
        longest = longest > line.size() ? longest : line.size();
        line.append(longest - line.size(), ' ');
        WriteNotice(line);
        os::Sleep(1000);
    }
    Text blank(longest, ' ');  // the CR that starts each line, then blanks
    blank.front() = '\r';
    blank += '\r';
    WriteNotice(blank);
}

void ReadSystemFigures(os::MemoryFigures* figures, bool* read) {
    *read = os::GetMemoryFigures(figures) != FALSE;
}

// What the system showed before the walk: its memory, and what else
// reclaims on it.
void ReadSystemBefore(RunRecord& kept) {
    ReadSystemFigures(&kept.systemBefore, &kept.systemBeforeRead);
    kept.reclaimersRead = os::GetReclaimers(&kept.reclaimers) != FALSE;
}

// Under --if-available-below: whether memory is short enough for a run.
// Where it is not, one line says so with both figures, and the run ends
// with its own status before anything is touched.
bool MemoryIsShortEnough(Run& run) {
    unsigned percent = run.options.availableBelowPercent;
    if (percent == 0)
        return true;
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!os::GlobalMemoryStatusEx(&status))
        RaiseSystemFailure(os::GetLastError());
    if (status.ullAvailPhys * 100 < status.ullTotalPhys * percent)
        return true;
    WriteAnswer(MemoryNotShortLine(status.ullAvailPhys, status.ullTotalPhys, percent));
    run.exitStatus = MemoryNotShortStatus;
    // The record of a run that touched nothing still shows what it found.
    RunRecord& kept = run.files.run;
    if (run.files.on && !kept.systemBeforeRead)
        ReadSystemBefore(kept);
    return false;
}

void WriteBanner() {
    WriteReportLine(texts::BannerTitle);
    WriteReportLine(texts::BannerSubtitle);
    WriteReportLine(texts::Empty);
    WriteReportLine(texts::Heading);
}

// A run that keeps its records keeps one for each entry of the snapshot:
// room for all of them is taken at once, so that the list never grows by
// copying itself, which at ten thousand processes held twice its size.
void ReserveRecords(Run& run) {
    std::size_t entries = 0;
    for (BOOL delivered = os::Process32First(run.snapshot, &run.entry); delivered;
         delivered = os::Process32Next(run.snapshot, &run.entry))
        ++entries;
    run.files.run.processes.reserve(entries);
}

// The snapshot's walk: the marks and the wait where --idle asks, then one
// block per process. A snapshot that could not be taken is no walk:
// reporting it as an empty one would pass an incomplete report off as
// complete.
void WalkSnapshot(Run& run, bool askAgain) {
    run.snapshot = os::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    DWORD failureNumber = IsNoHandle(run.snapshot) ? os::GetLastError() : 0;
    HandleGuard guard{run.snapshot};
    if (IsNoHandle(run.snapshot))
        RaiseSystemFailure(failureNumber);
    WriteNotice(os::SnapshotNotice());
    if (run.options.idleSeconds != 0) {
        if (run.options.swapEstimate) {
            if (!os::EstimateWhatSwapWouldTake())
                RaiseSystemFailure(os::GetLastError());
            run.files.run.swapEstimated = true;
        }
        MarkEveryProcess(run);
        WaitForUse(run.options.idleSeconds);
    }
    if (askAgain) {
        if (!MemoryIsShortEnough(run))
            return;
        WriteBanner();
    }
    RunRecord& kept = run.files.run;
    if (run.files.on) {
        ReserveRecords(run);
        ReadSystemBefore(kept);
    }
    // The budget counts from the first page-out's walk, after any wait.
    if (run.options.stallBudgetMs != 0) {
        if (!os::SetStallBudget(run.options.stallBudgetMs))
            RaiseSystemFailure(os::GetLastError());
        kept.stallBudgetMs = run.options.stallBudgetMs;
    }
    std::size_t place = 0;
    for (BOOL delivered = os::Process32First(run.snapshot, &run.entry); delivered;
         delivered = os::Process32Next(run.snapshot, &run.entry)) {
        ProcessRecord record = ReportAndTrimEntry(run, place++);
        if (run.files.on) {
            KeepStallFigures(kept, record);
            RecordEntry(run, record);
        }
    }
    if (run.files.on)
        ReadSystemFigures(&kept.systemAfter, &kept.systemAfterRead);
}

void WalkAndReport(Run& run) {
    // A line about the system or the snapshot goes to standard error, beside
    // the report, which it leaves as it is.
    WriteNotice(os::SystemNotice());
    if (!MemoryIsShortEnough(run))
        return;
    // A run that waits asks about memory again after the wait, which may
    // have changed its answer: its report starts only then.
    bool askAgain = run.options.idleSeconds != 0 && run.options.availableBelowPercent != 0;
    if (!askAgain)
        WriteBanner();
    run.entry.dwSize = sizeof run.entry;
    run.counters.cb = sizeof run.counters;
    WalkSnapshot(run, askAgain);
    if (run.exitStatus == MemoryNotShortStatus)
        return;
    if (run.options.totals) {
        const RunRecord& kept = run.files.run;
        for (const Text& line : TotalsLines(kept, TotalsOf(kept.processes)))
            WriteReportLine(line);
        WriteReportLine(texts::Empty);
    }
    // The report is complete only once its last bytes are written out and
    // standard output is closed without a failure.
    FinishStandardOutput();
    CheckWriteFailure();
}

// Lets go of the run's files on every way out of it.
struct FilesGuard {
    RunFiles& files;
    ~FilesGuard() { CloseRunFiles(&files); }
};

void WalkAllProcesses(const void* context) {
    Run& run = **static_cast<Run* const*>(context);
    FilesGuard guard{run.files};
    if (!OpenRunOutputs(run.options, &run.files)) {
        run.exitStatus = OutputRefusedStatus;
        return;
    }
    run.files.on = RecordIsAsked(run.options);
    if (run.files.on) {
        run.files.run.startedAt = os::SecondsSinceEpoch();
        run.files.run.givenBackOnce = os::TrimLeavesSharedPages();
        run.files.run.priorityKept = os::SystemHasMemoryPriority();
    }
    if (!run.options.statePath.empty())
        ReadLastReceipt(run.options.statePath, &run.files);
    WalkAndReport(run);
    if (run.files.on) {
        run.files.run.exitStatus = run.exitStatus;
        WriteRunFiles(run.options, &run.files);
    }
}

}  // namespace

void TrimRun(const RunOptions& options) {
    Run run;
    run.options = options;
    run.plainRun = IsPlainRun(options);
    StartConsoleAndFailureHandling();
    DoubleByteSetup();
    Run* self = &run;
    RunUnderOutermostHandler(WalkAllProcesses, &self);
    ExitProgram(run.exitStatus);
}
