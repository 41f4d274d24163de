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
#include "pelmotrine/trim_choice.h"
#include "platform/double_byte.h"
#include "platform/record_api.h"

namespace {

// The run's state, once for the whole run.
HANDLE ProcessHandle;
PROCESSENTRY32 ProcessEntry;
PROCESS_MEMORY_COUNTERS MemoryCounters;
HANDLE SnapshotHandle;
RunOptions Options;
unsigned ExitStatus = 0;
// Where --if-available-below finds memory not short: nothing is touched.
constexpr unsigned MemoryNotShortStatus = 3;

// The activity each process of the snapshot showed at its mark, by its
// place in the snapshot; NoMark where the mark could not be set. Held in
// line memory, so that running out of it ends the run before any trim.
constexpr std::uint64_t NoMark = ~std::uint64_t{0};
std::vector<std::uint64_t, LineAllocator<std::uint64_t>> ActivityMarks;

// What the run records of itself for its totals, receipt, document and
// summary, where an option asks for any of them; the plain run records
// nothing and reads nothing more than it did.
bool Recording = false;
RunRecord Run;
ProcessRecord Current;
// The last run's receipt, where --state names a usable one; it points into
// its file's bytes, held for the run.
constexpr DWORD MostReceiptBytes = 16u << 20;
constexpr DWORD NoSuchFile = 2;  // ERROR_FILE_NOT_FOUND
char* ReceiptBytes = nullptr;
Receipt LastReceipt;
bool ReceiptUsable = false;

constexpr DWORD TrimAccess = PROCESS_QUERY_INFORMATION | PROCESS_SET_QUOTA | PROCESS_VM_READ;
// All ones asks the system to take as many pages as it can.
constexpr SIZE_T EmptyWorkingSet = static_cast<SIZE_T>(-1);

// Closes the snapshot on every way out of the walk.
struct SnapshotGuard {
    ~SnapshotGuard() { os::CloseHandle(SnapshotHandle); }
};

// Closes the open process on every way out of its memory steps.
struct ProcessGuard {
    ~ProcessGuard() { os::CloseHandle(ProcessHandle); }
};

bool IsNoHandle(HANDLE handle) { return handle == 0 || handle == INVALID_HANDLE_VALUE; }

// A snapshot that could not be taken is no walk: reporting it as an empty
// one would pass an incomplete report off as complete.
void CheckSnapshot(DWORD failureNumber) {
    if (IsNoHandle(SnapshotHandle))
        RaiseSystemFailure(failureNumber);
}

Figure WriteMeasurement(std::string_view prefix, std::string_view failureLine) {
    if (!os::GetProcessMemoryInfo(ProcessHandle, &MemoryCounters, sizeof MemoryCounters)) {
        WriteReportLine(failureLine);
        return {};
    }
    WriteReportLine(MeasurementLine(prefix, MemoryCounters.WorkingSetSize));
    return {MemoryCounters.WorkingSetSize, true};
}

// A figure of the open process that one of the calls gives, or none.
Figure FigureOf(BOOL (*call)(HANDLE, std::uint64_t*)) {
    Figure figure;
    figure.known = call(ProcessHandle, &figure.value) != FALSE;
    return figure;
}

// A "prefix N KB" line of a figure that could be read, else nothing.
void WriteFigureLine(std::string_view prefix, const Figure& figure) {
    if (figure.known)
        WriteReportLine(MeasurementLine(prefix, figure.value));
}

// Whether the entry just delivered is one the run takes. A choice by unit
// reads the process's cgroup path, which opens no process.
bool EntryIsChosen() {
    const ProcessChoice& choice = Options.choice;
    char unit[4096];
    DWORD unitLength = 0;
    bool unitKnown = ChoosesByUnit(choice) &&
                     os::GetProcessUnitPath(ProcessEntry.th32ProcessID, unit, sizeof unit, &unitLength);
    NameRule rule{os::NameCaseTable(), DoubleByteMode ? LeadByteSet : nullptr};
    return IsChosen(choice, FixedFieldText(ProcessEntry.szExeFile, sizeof ProcessEntry.szExeFile), unitKnown,
                    {unit, unitKnown ? unitLength : 0}, rule);
}

// The activity is read before the page use is reset: whatever the process
// does between the two counts as activity, never as idleness.
void MarkOpenedProcess() {
    ProcessGuard guard;
    std::uint64_t activity = 0;
    if (os::GetProcessActivity(ProcessHandle, &activity) && activity != NoMark && os::ResetPageUse(ProcessHandle))
        ActivityMarks.back() = activity;
}

// Each place is taken before its process is opened, so that memory running
// out never leaves a mark unrecorded.
void MarkEveryProcess() {
    for (BOOL delivered = os::Process32First(SnapshotHandle, &ProcessEntry); delivered;
         delivered = os::Process32Next(SnapshotHandle, &ProcessEntry)) {
        ActivityMarks.push_back(NoMark);
        if (!EntryIsChosen())
            continue;
        ProcessHandle = os::OpenProcess(TrimAccess, FALSE, ProcessEntry.th32ProcessID);
        if (!IsNoHandle(ProcessHandle))
            MarkOpenedProcess();
    }
}

// A dry run's estimate: what the trim it names would take.
void WriteEstimate(bool unusedOnly) {
    Current.estimate.known = os::EstimateTrimBytes(ProcessHandle, unusedOnly, &Current.estimate.value) != FALSE;
    WriteFigureLine(texts::EstimatePrefix, Current.estimate);
    if (!Current.estimate.known)
        WriteReportLine(texts::EstimateFailure);
}

void TrimWhole() {
    Current.outcome = Outcome::Trimmed;
    if (Options.dryRun) {
        Current.outcome = Outcome::WouldTrim;
        WriteReportLine(texts::WouldTrim);
        WriteEstimate(false);
    } else if (!os::SetProcessWorkingSetSize(ProcessHandle, EmptyWorkingSet, EmptyWorkingSet)) {
        Current.outcome = Outcome::Failed;
        WriteReportLine(texts::StepFailure);
    }
}

// Under --idle every block whose ranges were tested says how much of them
// lay in use, and so was kept.
void TrimUnusedRanges() {
    DWORD unused = 0;
    Current.outcome = Outcome::Failed;
    if (!os::FindUnusedRanges(ProcessHandle, &unused)) {
        WriteReportLine(texts::StepFailure);
        return;
    }
    Current.inUse = FigureOf(os::GetInUseBytes);
    if (unused == 0) {
        Current.outcome = Outcome::InUse;
        WriteReportLine(texts::InUse);
    } else if (Options.dryRun) {
        Current.outcome = Outcome::WouldTrimInPart;
        WriteReportLine(texts::WouldTrimUnused);
        WriteEstimate(true);
    } else if (!os::EmptyUnusedWorkingSet(ProcessHandle)) {
        WriteReportLine(texts::StepFailure);
    } else {
        Current.outcome = Outcome::TrimmedInPart;
    }
    WriteFigureLine(texts::InUsePrefix, Current.inUse);
}

void TrimStep(std::uint64_t mark) {
    IdleFinding finding{Options.idleSeconds != 0, mark != NoMark, false, false, os::SystemKeepsPageUse()};
    if (finding.marked) {
        std::uint64_t activity = 0;
        finding.activityRead = os::GetProcessActivity(ProcessHandle, &activity);
        finding.activityUnchanged = activity == mark;
    }
    switch (TrimChoiceOf(finding)) {
    case TrimChoice::Whole: TrimWhole(); break;
    case TrimChoice::UnusedRanges: TrimUnusedRanges(); break;
    case TrimChoice::NotMarked:
        Current.outcome = Outcome::NotMarked;
        WriteReportLine(texts::NotMarked);
        break;
    }
}

// "Came back: 300 KB of 4000 KB in 60 s, 75 faults"
Text CameBackLine(const ProcessRecord& record) {
    Text line(texts::CameBackPrefix);
    line += DecimalText(record.cameBack.value >> 10);
    line += " KB of ";
    line += DecimalText(record.givenLast.value >> 10);
    line += " KB in ";
    line += DecimalText(record.secondsSince.value);
    line += " s";
    if (record.faultsSince.known) {
        line += ", ";
        line += DecimalText(record.faultsSince.value);
        line += " faults";
    }
    return line;
}

// With a usable receipt, a process it names is the same one only where its
// start time is the same in the same boot. What came back of its last trim
// is told, and decides whether it is spared this run.
bool SparedAfterReceipt() {
    const ReceiptEntry* entry = ReceiptUsable ? ReceiptEntryOf(LastReceipt, ProcessEntry.th32ProcessID) : nullptr;
    if (entry == nullptr || !Current.start.known || entry->start != Current.start.value || !Current.before.known)
        return false;
    std::uint64_t takenAt = LastReceipt.time > entry->age ? LastReceipt.time - entry->age : 0;
    std::uint64_t cameBackKb = CameBackKb(Current.before.value >> 10, entry->afterKb, entry->givenKb);
    Current.cameBack = {cameBackKb << 10, true};
    Current.givenLast = {entry->givenKb << 10, true};
    Current.secondsSince = {Run.startedAt > takenAt ? Run.startedAt - takenAt : 0, true};
    const Figure& faultsNow = Current.faults;
    Current.faultsSince = {faultsNow.value - entry->faults, faultsNow.known && faultsNow.value >= entry->faults};
    WriteReportLine(CameBackLine(Current));
    SpareFinding finding{true, entry->spared, entry->givenKb != 0 && cameBackKb * 2 >= entry->givenKb,
                         entry->spareLevel, entry->sparedRunsLeft};
    SpareStep step = SpareStepOf(finding);
    Current.spareLevel = step.level;
    Current.sparedRunsLeft = step.runsLeft;
    if (!step.spare)
        return false;
    Current.keptGivenKb = entry->givenKb;
    Current.keptAfterKb = entry->afterKb;
    Current.keptFaults = entry->faults;
    Current.keptTakenAt = takenAt;
    Current.outcome = Outcome::Spared;
    WriteReportLine(texts::Spared);
    return true;
}

// The faults are read once, with Before: the faults since the last run for
// its line, and the count the next run compares with (a trim itself takes
// none).
void MeasureTrimMeasure(std::uint64_t mark) {
    ProcessGuard guard;
    bool withReceipt = !Options.statePath.empty();
    if (withReceipt)
        Current.start = FigureOf(os::GetProcessStartTime);
    Current.before = WriteMeasurement(texts::BeforePrefix, texts::BeforeFailure);
    if (withReceipt)
        Current.faults = FigureOf(os::GetProcessPageFaults);
    if (!(withReceipt && SparedAfterReceipt()))
        TrimStep(mark);
    Current.after = WriteMeasurement(texts::AfterPrefix, texts::AfterFailure);
}

void ReportAndTrimEntry(std::size_t place) {
    WriteReportLine(NameLine(ProcessEntry));
    Current = ProcessRecord{};
    Current.pid = ProcessEntry.th32ProcessID;
    if (!EntryIsChosen()) {
        WriteReportLine(texts::NotChosen);
    } else {
        ProcessHandle = os::OpenProcess(TrimAccess, FALSE, ProcessEntry.th32ProcessID);
        if (IsNoHandle(ProcessHandle)) {
            Current.outcome = Outcome::Refused;
            WriteReportLine(texts::StepFailure);
        } else {
            MeasureTrimMeasure(place < ActivityMarks.size() ? ActivityMarks[place] : NoMark);
        }
    }
    WriteReportLine(texts::Empty);
    if (!Recording)
        return;
    if (!Options.jsonPath.empty()) {
        std::string_view name = FixedFieldText(ProcessEntry.szExeFile, sizeof ProcessEntry.szExeFile);
        Current.nameOffset = static_cast<std::uint32_t>(Run.names.size());
        Current.nameLength = static_cast<std::uint32_t>(name.size());
        Run.names += name;
    }
    Run.processes.push_back(Current);
}

// Where a notice of the run's own files goes to the journal, it says how
// much it matters: a first run's missing receipt is news (info), a receipt
// that cannot be used or kept a warning; neither is the error that a
// failed run logs. It starts with the program's name, as a refused command
// line does.
constexpr std::string_view Information = "<6>";
constexpr std::string_view Warning = "<4>";

Text NoticeStart(std::string_view level) {
    char path[MAX_PATH + 1];
    Text start(os::StandardErrorIsJournal() ? level : std::string_view());
    start += ProgramModuleName(path, sizeof path);
    start += ": ";
    return start;
}

void WriteReceiptNotice(std::string_view why, DWORD number, std::string_view level = Warning) {
    Text line = NoticeStart(level);
    line += "--state ";
    line += Options.statePath;
    line += ": ";
    line += why;
    if (number != 0) {
        line += " (error ";
        line += DecimalText(number);
        line += ')';
    }
    line += "; this run compares with no last run";
    line += os::TextLineEnd();
    WriteNotice(line);
}

// A receipt that is missing, unreadable or no receipt of this program is a
// notice and counts as none; one of another boot names no process of this
// one. Nothing about it fails the run.
void ReadLastReceipt() {
    Text path(Options.statePath);
    ReceiptBytes = static_cast<char*>(AllocateLineMemory(MostReceiptBytes));
    DWORD length = 0;
    if (!os::LoadFileWhole(path.c_str(), ReceiptBytes, MostReceiptBytes, &length)) {
        DWORD number = os::GetLastError();
        if (number == NoSuchFile)
            WriteReceiptNotice("no receipt there yet", 0, Information);
        else
            WriteReceiptNotice("cannot be read", number);
        return;
    }
    unsigned line = 0;
    switch (ReadReceipt({ReceiptBytes, length}, &LastReceipt, &line)) {
    case ReceiptFault::Usable: break;
    case ReceiptFault::Empty: WriteReceiptNotice("is empty", 0); return;
    case ReceiptFault::Foreign: WriteReceiptNotice("is no receipt of this program", 0); return;
    case ReceiptFault::OtherVersion: WriteReceiptNotice("is a receipt of another version", 0); return;
    case ReceiptFault::Corrupt: {
        Text why(line == 0 ? "names a process twice" : "is damaged at line ");
        if (line != 0)
            why += DecimalText(line);
        WriteReceiptNotice(why, 0);
        return;
    }
    }
    std::string_view boot = os::BootIdentity();
    Run.receiptRead = true;
    Run.receiptTime = LastReceipt.time;
    Run.receiptGivenBytes = LastReceipt.givenKb << 10;
    ReceiptUsable = LastReceipt.boot == (boot.empty() ? std::string_view("-") : boot);
}

void ReadSystemFigures(os::MemoryFigures* figures, bool* read) {
    *read = os::GetMemoryFigures(figures) != FALSE;
}

// Under --if-available-below: whether memory is short enough for a run.
// Where it is not, one line says so with both figures, and the run ends
// with its own status before anything is touched.
bool MemoryIsShortEnough() {
    if (Options.availableBelowPercent == 0)
        return true;
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!os::GlobalMemoryStatusEx(&status))
        RaiseSystemFailure(os::GetLastError());
    if (status.ullAvailPhys * 100 < status.ullTotalPhys * Options.availableBelowPercent)
        return true;
    WriteAnswer(MemoryNotShortLine(status.ullAvailPhys, status.ullTotalPhys, Options.availableBelowPercent));
    ExitStatus = MemoryNotShortStatus;
    return false;
}

void WriteBanner() {
    WriteReportLine(texts::BannerTitle);
    WriteReportLine(texts::BannerSubtitle);
    WriteReportLine(texts::Empty);
    WriteReportLine(texts::Heading);
}

void WalkAndReport() {
    // A line about the system or the snapshot goes to standard error, beside
    // the report, which it leaves as it is.
    WriteNotice(os::SystemNotice());
    if (!MemoryIsShortEnough())
        return;
    // A run that waits asks about memory again after the wait, which may
    // have changed its answer: its report starts only then.
    bool askAgain = Options.idleSeconds != 0 && Options.availableBelowPercent != 0;
    if (!askAgain)
        WriteBanner();

    ProcessEntry.dwSize = sizeof ProcessEntry;
    MemoryCounters.cb = sizeof MemoryCounters;
    {
        SnapshotHandle = os::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        DWORD failureNumber = IsNoHandle(SnapshotHandle) ? os::GetLastError() : 0;
        SnapshotGuard guard;
        CheckSnapshot(failureNumber);
        WriteNotice(os::SnapshotNotice());
        if (Options.idleSeconds != 0) {
            MarkEveryProcess();
            os::Sleep(Options.idleSeconds * 1000);
        }
        if (askAgain) {
            if (!MemoryIsShortEnough())
                return;
            WriteBanner();
        }
        if (Recording)
            ReadSystemFigures(&Run.systemBefore, &Run.systemBeforeRead);
        std::size_t place = 0;
        for (BOOL delivered = os::Process32First(SnapshotHandle, &ProcessEntry); delivered;
             delivered = os::Process32Next(SnapshotHandle, &ProcessEntry))
            ReportAndTrimEntry(place++);
    }
    if (Recording)
        ReadSystemFigures(&Run.systemAfter, &Run.systemAfterRead);
    if (Options.totals) {
        RunTotals totals = TotalsOf(Run.processes);
        for (const Text& line : TotalsLines(Run, totals))
            WriteReportLine(line);
        WriteReportLine(texts::Empty);
    }
    // The report is complete only once its last bytes are written out and
    // standard output is closed without a failure.
    FinishStandardOutput();
    CheckWriteFailure();
}

// A file that machines read fails the run where it cannot be written, as
// the report does; the old one stays as it was.
void StoreOrFail(std::string_view path, const Text& bytes) {
    Text name(path);
    if (!os::StoreFileWhole(name.c_str(), bytes.data(), static_cast<DWORD>(bytes.size())))
        RaiseSystemFailure(os::GetLastError());
}

// A receipt that cannot be written is a notice: the next run compares with
// the one before, or none.
void WriteReceipt(const RunTotals& totals) {
    Text receipt = ReceiptTextOf(Run, os::BootIdentity(), totals.givenBytes >> 10);
    Text path(Options.statePath);
    if (os::StoreFileWhole(path.c_str(), receipt.data(), static_cast<DWORD>(receipt.size())))
        return;
    Text line = NoticeStart(Warning);
    line += "--state ";
    line += Options.statePath;
    line += ": cannot be written (error ";
    line += DecimalText(os::GetLastError());
    line += "); the next run finds the receipt before this one, if any";
    line += os::TextLineEnd();
    WriteNotice(line);
}

// After a complete report: the receipt (not of a dry run, nor of a run that
// touched nothing), then the document and the metrics, then the summary.
void WriteRunRecords() {
    Run.endedAt = os::SecondsSinceEpoch();
    Run.exitStatus = ExitStatus;
    RunTotals totals = TotalsOf(Run.processes);
    if (!Options.statePath.empty() && !Options.dryRun && ExitStatus != MemoryNotShortStatus)
        WriteReceipt(totals);
    if (!Options.jsonPath.empty())
        StoreOrFail(Options.jsonPath, DocumentOf(Run, totals, Options,
                                                 {os::HostName(), os::BootIdentity(), texts::BuildVersion}));
    if (!Options.metricsPath.empty())
        StoreOrFail(Options.metricsPath, MetricsOf(Run, totals));
    if (Options.summary) {
        char path[MAX_PATH + 1];
        Text line(os::StandardErrorIsJournal() ? Information : std::string_view());
        line += SummaryLineOf(Run, totals, Options, ProgramModuleName(path, sizeof path));
        line += os::TextLineEnd();
        WriteNotice(line);
    }
}

void WalkAllProcesses(const void* options) {
    Options = *static_cast<const RunOptions*>(options);
    Recording = Options.totals || Options.summary || !Options.statePath.empty() || !Options.jsonPath.empty() ||
                !Options.metricsPath.empty();
    if (Recording) {
        Run.startedAt = os::SecondsSinceEpoch();
        Run.givenBackOnce = os::TrimLeavesSharedPages();
    }
    if (!Options.statePath.empty())
        ReadLastReceipt();
    WalkAndReport();
    if (Recording)
        WriteRunRecords();
}

}  // namespace

void TrimRun(const RunOptions& options) {
    ExitStatus = 0;
    ActivityMarks.clear();
    ActivityMarks.shrink_to_fit();
    // Each run starts from nothing, as a unit test's second run must.
    Run = RunRecord{};
    LastReceipt = Receipt{};
    ReceiptUsable = false;
    if (ReceiptBytes != nullptr)
        ReleaseLineMemory(ReceiptBytes);
    ReceiptBytes = nullptr;
    StartConsoleAndFailureHandling();
    DoubleByteSetup();
    RunUnderOutermostHandler(WalkAllProcesses, &options);
    ExitProgram(ExitStatus);
}
