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
#include "platform/folder_api.h"
#include "platform/record_api.h"

namespace {

// The walk's state, once for the whole run: the options, the snapshot and
// the entry it delivered last, the open process and its last measurement,
// and the exit status so far.
struct WalkState {
    RunOptions options;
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
};
WalkState Walk;
constexpr std::uint64_t NoMark = ~std::uint64_t{0};
// Where --if-available-below finds memory not short: nothing is touched.
constexpr unsigned MemoryNotShortStatus = 3;

// What the run records of itself for its totals, receipt, document and
// summary, where an option asks for any of them (the plain run records
// nothing and reads nothing more than it did), and the last run's receipt,
// where --state names a usable one: it points into its file's bytes, held
// in line memory for the run.
struct RecordState {
    bool on = false;
    RunRecord run;
    ProcessRecord current;
    char* receiptBytes = nullptr;
    Receipt lastReceipt;
    bool receiptUsable = false;
    // The files the run writes at its end, each made ready before it
    // touches anything; none where its option is not given.
    os::OutputFile receiptOutput, documentOutput, metricsOutput;
};
RecordState Record;
constexpr DWORD MostReceiptBytes = 16u << 20;
// A file the run was asked to write that it may not: nothing is touched.
constexpr unsigned OutputRefusedStatus = 2;

constexpr DWORD TrimAccess = PROCESS_QUERY_INFORMATION | PROCESS_SET_QUOTA | PROCESS_VM_READ;
// All ones asks the system to take as many pages as it can.
constexpr SIZE_T EmptyWorkingSet = static_cast<SIZE_T>(-1);

// Closes the snapshot on every way out of the walk.
struct SnapshotGuard {
    ~SnapshotGuard() { os::CloseHandle(Walk.snapshot); }
};

// Closes the open process on every way out of its memory steps.
struct ProcessGuard {
    ~ProcessGuard() { os::CloseHandle(Walk.process); }
};

bool IsNoHandle(HANDLE handle) { return handle == 0 || handle == INVALID_HANDLE_VALUE; }

// A snapshot that could not be taken is no walk: reporting it as an empty
// one would pass an incomplete report off as complete.
void CheckSnapshot(DWORD failureNumber) {
    if (IsNoHandle(Walk.snapshot))
        RaiseSystemFailure(failureNumber);
}

Figure WriteMeasurement(std::string_view prefix, std::string_view failureLine) {
    if (!os::GetProcessMemoryInfo(Walk.process, &Walk.counters, sizeof Walk.counters)) {
        WriteReportLine(failureLine);
        return {};
    }
    WriteReportLine(MeasurementLine(prefix, Walk.counters.WorkingSetSize));
    return {Walk.counters.WorkingSetSize, true};
}

// A figure of the open process that one of the calls gives, or none.
Figure FigureOf(BOOL (*call)(HANDLE, std::uint64_t*)) {
    Figure figure;
    figure.known = call(Walk.process, &figure.value) != FALSE;
    return figure;
}

// A "prefix N KB" line of a figure that could be read, else nothing.
void WriteFigureLine(std::string_view prefix, const Figure& figure) {
    if (figure.known)
        WriteReportLine(MeasurementLine(prefix, figure.value));
}

// The name the entry just delivered goes by of its own, in `buffer`; empty
// where it has none but its exe's.
std::string_view OwnNameOfEntry(char* buffer, DWORD capacity) {
    DWORD length = 0;
    if (!os::GetProcessOwnName(Walk.entry.th32ProcessID, buffer, capacity, &length))
        return {};
    return {buffer, length};
}

// Whether the entry just delivered is one the run takes, by either of its
// names. A choice by unit reads the process's cgroup path, which opens no
// process.
bool EntryIsChosen() {
    const ProcessChoice& choice = Walk.options.choice;
    char unit[4096];
    DWORD unitLength = 0;
    bool unitKnown = ChoosesByUnit(choice) &&
                     os::GetProcessUnitPath(Walk.entry.th32ProcessID, unit, sizeof unit, &unitLength);
    char own[MAX_PATH];
    bool byName = choice.only.count != 0 || choice.exclude.count != 0;
    NameRule rule{os::NameCaseTable(), DoubleBytes.on ? DoubleBytes.leadBytes : nullptr, os::NamePatternsHaveSets()};
    return IsChosen(choice, FixedFieldText(Walk.entry.szExeFile, sizeof Walk.entry.szExeFile),
                    byName ? OwnNameOfEntry(own, sizeof own) : std::string_view(), unitKnown,
                    {unit, unitKnown ? unitLength : 0}, rule);
}

// Appends a name to the run's name store in UTF-8, as the document wants
// it, and says where it lies.
void StoreName(std::string_view name, std::uint32_t* offset, std::uint32_t* length) {
    char utf8[4 * MAX_PATH];
    DWORD converted = os::NameAsUtf8(name.data(), static_cast<DWORD>(name.size()), utf8, sizeof utf8);
    *offset = static_cast<std::uint32_t>(Record.run.names.size());
    *length = converted;
    Record.run.names.append(utf8, converted);
}

// The activity is read before the page use is reset: whatever the process
// does between the two counts as activity, never as idleness.
void MarkOpenedProcess() {
    ProcessGuard guard;
    std::uint64_t activity = 0;
    if (os::GetProcessActivity(Walk.process, &activity) && activity != NoMark && os::ResetPageUse(Walk.process))
        Walk.activityMarks.back() = activity;
}

// Each place is taken before its process is opened, so that memory running
// out never leaves a mark unrecorded.
void MarkEveryProcess() {
    for (BOOL delivered = os::Process32First(Walk.snapshot, &Walk.entry); delivered;
         delivered = os::Process32Next(Walk.snapshot, &Walk.entry)) {
        Walk.activityMarks.push_back(NoMark);
        if (!EntryIsChosen())
            continue;
        Walk.process = os::OpenProcess(TrimAccess, FALSE, Walk.entry.th32ProcessID);
        if (!IsNoHandle(Walk.process))
            MarkOpenedProcess();
    }
}

// A dry run's line and its estimate, what the trim it names would take;
// where that is nothing, the line says so instead of naming the trim.
void WriteDryRunStep(bool unusedOnly) {
    Figure& estimate = Record.current.estimate;
    estimate.known = os::EstimateTrimBytes(Walk.process, unusedOnly, &estimate.value) != FALSE;
    bool nothing = estimate.known && KbFigure(estimate.value) == 0;
    Record.current.outcome = nothing ? Outcome::NothingToTake : unusedOnly ? Outcome::WouldTrimInPart : Outcome::WouldTrim;
    WriteReportLine(nothing ? texts::NothingToTake : unusedOnly ? texts::WouldTrimUnused : texts::WouldTrim);
    WriteFigureLine(texts::EstimatePrefix, estimate);
    if (!estimate.known)
        WriteReportLine(texts::EstimateFailure);
}

void TrimWhole() {
    Record.current.outcome = Outcome::Trimmed;
    if (Walk.options.dryRun) {
        WriteDryRunStep(false);
    } else if (!os::SetProcessWorkingSetSize(Walk.process, EmptyWorkingSet, EmptyWorkingSet)) {
        Record.current.outcome = Outcome::Failed;
        WriteReportLine(texts::StepFailure);
    }
}

// Under --idle every block whose ranges were tested says how much of them
// lay in use, and so was kept.
void TrimUnusedRanges() {
    DWORD unused = 0;
    Record.current.outcome = Outcome::Failed;
    if (!os::FindUnusedRanges(Walk.process, &unused)) {
        WriteReportLine(texts::StepFailure);
        return;
    }
    Record.current.inUse = FigureOf(os::GetInUseBytes);
    if (unused == 0 && Record.current.inUse.known && Record.current.inUse.value == 0) {
        // No range that a trim could take: nothing was tested, and nothing
        // lay in use.
        Record.current.outcome = Outcome::NothingToTake;
        Record.current.inUse = {};
        WriteReportLine(texts::NothingToTake);
    } else if (unused == 0) {
        Record.current.outcome = Outcome::InUse;
        WriteReportLine(texts::InUse);
    } else if (Walk.options.dryRun) {
        WriteDryRunStep(true);
    } else if (!os::EmptyUnusedWorkingSet(Walk.process)) {
        WriteReportLine(texts::StepFailure);
    } else {
        Record.current.outcome = Outcome::TrimmedInPart;
    }
    WriteFigureLine(texts::InUsePrefix, Record.current.inUse);
}

void TrimStep(std::uint64_t mark) {
    IdleFinding finding{Walk.options.idleSeconds != 0, mark != NoMark, false, false, os::SystemKeepsPageUse()};
    if (finding.marked) {
        std::uint64_t activity = 0;
        finding.activityRead = os::GetProcessActivity(Walk.process, &activity);
        finding.activityUnchanged = activity == mark;
    }
    switch (TrimChoiceOf(finding)) {
    case TrimChoice::Whole: TrimWhole(); break;
    case TrimChoice::UnusedRanges: TrimUnusedRanges(); break;
    case TrimChoice::NotMarked:
        Record.current.outcome = Outcome::NotMarked;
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
    ProcessRecord& current = Record.current;
    const ReceiptEntry* entry =
        Record.receiptUsable ? ReceiptEntryOf(Record.lastReceipt, Walk.entry.th32ProcessID) : nullptr;
    if (entry == nullptr || !current.start.known || entry->start != current.start.value || !current.before.known)
        return false;
    // From the last run's Before to this one's.
    std::uint64_t takenAt = Record.lastReceipt.time > entry->age ? Record.lastReceipt.time - entry->age : 0;
    std::uint64_t cameBackKb = CameBackKb(current.before.value >> 10, entry->afterKb, entry->givenKb);
    current.cameBack = {cameBackKb << 10, true};
    current.givenLast = {entry->givenKb << 10, true};
    current.secondsSince = {current.measuredAt > takenAt ? current.measuredAt - takenAt : 0, true};
    const Figure& faultsNow = current.faults;
    current.faultsSince = {faultsNow.value - entry->faults, faultsNow.known && faultsNow.value >= entry->faults};
    WriteReportLine(CameBackLine(current));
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
    current.keptTakenAt = takenAt;
    current.outcome = Outcome::Spared;
    WriteReportLine(texts::Spared);
    return true;
}

// A trim that gave back nothing (without swap, a process of anonymous
// memory alone) took nothing: a run that records what it did says so, in
// its block too; the plain run's block stays Before and After.
void LeftWithNothingTaken() {
    ProcessRecord& current = Record.current;
    if (!Record.on || !WasTrimmed(current.outcome) || !current.before.known || !current.after.known ||
        KbFigure(GivenBytesOf(current)) != 0)
        return;
    current.outcome = Outcome::NothingToTake;
    WriteReportLine(texts::NothingTaken);
}

// The faults are read once, with Before: the faults since the last run for
// its line, and the count the next run compares with (a trim itself takes
// none).
void MeasureTrimMeasure(std::uint64_t mark) {
    ProcessGuard guard;
    bool withReceipt = !Walk.options.statePath.empty();
    if (withReceipt)
        Record.current.start = FigureOf(os::GetProcessStartTime);
    Record.current.before = WriteMeasurement(texts::BeforePrefix, texts::BeforeFailure);
    if (withReceipt) {
        Record.current.measuredAt = os::SecondsSinceEpoch();
        Record.current.faults = FigureOf(os::GetProcessPageFaults);
    }
    if (!(withReceipt && SparedAfterReceipt()))
        TrimStep(mark);
    Record.current.after = WriteMeasurement(texts::AfterPrefix, texts::AfterFailure);
    LeftWithNothingTaken();
}

void ReportAndTrimEntry(std::size_t place) {
    WriteReportLine(NameLine(Walk.entry));
    Record.current = ProcessRecord{};
    Record.current.pid = Walk.entry.th32ProcessID;
    if (!EntryIsChosen()) {
        WriteReportLine(texts::NotChosen);
    } else {
        Walk.process = os::OpenProcess(TrimAccess, FALSE, Walk.entry.th32ProcessID);
        if (IsNoHandle(Walk.process)) {
            Record.current.outcome = os::GetLastError() == os::ProcessEndedError ? Outcome::Ended : Outcome::Refused;
            WriteReportLine(texts::StepFailure);
        } else {
            MeasureTrimMeasure(place < Walk.activityMarks.size() ? Walk.activityMarks[place] : NoMark);
        }
    }
    WriteReportLine(texts::Empty);
    if (!Record.on)
        return;
    if (!Walk.options.jsonPath.empty()) {
        char own[MAX_PATH];
        StoreName(FixedFieldText(Walk.entry.szExeFile, sizeof Walk.entry.szExeFile), &Record.current.nameOffset,
                  &Record.current.nameLength);
        StoreName(OwnNameOfEntry(own, sizeof own), &Record.current.ownNameOffset, &Record.current.ownNameLength);
    }
    Record.run.processes.push_back(Record.current);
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

void WriteReceiptNotice(std::string_view why, std::string_view level = Warning) {
    Text line = NoticeStart(level);
    line += "--state ";
    line += ShownText(Walk.options.statePath);
    line += ": ";
    line += why;
    line += "; this run compares with no last run";
    line += os::TextLineEnd();
    WriteNotice(line);
}

// A receipt that is missing, unreadable or no receipt of this program is a
// notice and counts as none; one of another boot names no process of this
// one. Nothing about it fails the run.
void ReadLastReceipt() {
    Text path(Walk.options.statePath);
    Record.receiptBytes = static_cast<char*>(AllocateLineMemory(MostReceiptBytes));
    DWORD length = 0;
    os::FolderVerdict verdict = os::LoadTrustedFile(path.c_str(), Record.receiptBytes, MostReceiptBytes, &length);
    if (verdict.trust == os::FolderTrust::Missing) {
        WriteReceiptNotice("no receipt there yet", Information);
        return;
    }
    if (verdict.trust != os::FolderTrust::Trusted) {
        WriteReceiptNotice(TrustRefusalText(verdict));
        return;
    }
    unsigned line = 0;
    switch (ReadReceipt({Record.receiptBytes, length}, &Record.lastReceipt, &line)) {
    case ReceiptFault::Usable: break;
    case ReceiptFault::Empty: WriteReceiptNotice("is empty"); return;
    case ReceiptFault::Foreign: WriteReceiptNotice("is no receipt of this program"); return;
    case ReceiptFault::OtherVersion: WriteReceiptNotice("is a receipt of another version"); return;
    case ReceiptFault::Corrupt: {
        Text why(line == 0 ? "names a process twice" : "is damaged at line ");
        if (line != 0)
            why += DecimalText(line);
        WriteReceiptNotice(why);
        return;
    }
    }
    std::string_view boot = os::BootIdentity();
    Record.run.receiptRead = true;
    Record.run.receiptTime = Record.lastReceipt.time;
    Record.run.receiptGivenBytes = Record.lastReceipt.givenKb << 10;
    Record.receiptUsable = Record.lastReceipt.boot == (boot.empty() ? std::string_view("-") : boot);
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

// Under --if-available-below: whether memory is short enough for a run.
// Where it is not, one line says so with both figures, and the run ends
// with its own status before anything is touched.
bool MemoryIsShortEnough() {
    if (Walk.options.availableBelowPercent == 0)
        return true;
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!os::GlobalMemoryStatusEx(&status))
        RaiseSystemFailure(os::GetLastError());
    if (status.ullAvailPhys * 100 < status.ullTotalPhys * Walk.options.availableBelowPercent)
        return true;
    WriteAnswer(MemoryNotShortLine(status.ullAvailPhys, status.ullTotalPhys, Walk.options.availableBelowPercent));
    Walk.exitStatus = MemoryNotShortStatus;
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
    bool askAgain = Walk.options.idleSeconds != 0 && Walk.options.availableBelowPercent != 0;
    if (!askAgain)
        WriteBanner();

    Walk.entry.dwSize = sizeof Walk.entry;
    Walk.counters.cb = sizeof Walk.counters;
    {
        Walk.snapshot = os::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        DWORD failureNumber = IsNoHandle(Walk.snapshot) ? os::GetLastError() : 0;
        SnapshotGuard guard;
        CheckSnapshot(failureNumber);
        WriteNotice(os::SnapshotNotice());
        if (Walk.options.idleSeconds != 0) {
            MarkEveryProcess();
            WaitForUse(Walk.options.idleSeconds);
        }
        if (askAgain) {
            if (!MemoryIsShortEnough())
                return;
            WriteBanner();
        }
        if (Record.on)
            ReadSystemFigures(&Record.run.systemBefore, &Record.run.systemBeforeRead);
        std::size_t place = 0;
        for (BOOL delivered = os::Process32First(Walk.snapshot, &Walk.entry); delivered;
             delivered = os::Process32Next(Walk.snapshot, &Walk.entry))
            ReportAndTrimEntry(place++);
    }
    if (Record.on)
        ReadSystemFigures(&Record.run.systemAfter, &Record.run.systemAfterRead);
    if (Walk.options.totals) {
        RunTotals totals = TotalsOf(Record.run.processes);
        for (const Text& line : TotalsLines(Record.run, totals))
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
void StoreOrFail(os::OutputFile* output, const Text& bytes) {
    if (!os::StoreOutputFile(output, bytes.data(), static_cast<DWORD>(bytes.size())))
        RaiseSystemFailure(os::GetLastError());
}

// A receipt that cannot be written is a notice: the next run compares with
// the one before, or none. The failure is read before anything else runs.
void WriteReceipt(const RunTotals& totals) {
    Text receipt = ReceiptTextOf(Record.run, os::BootIdentity(), totals.givenBytes >> 10);
    os::OutputFile& output = Record.receiptOutput;
    if (os::StoreOutputFile(&output, receipt.data(), static_cast<DWORD>(receipt.size())))
        return;
    DWORD number = os::GetLastError();
    Text line = NoticeStart(Warning);
    line += "--state ";
    line += ShownText(Walk.options.statePath);
    line += ": cannot be written (";
    line += output.failedCall != nullptr ? output.failedCall : "error";
    line += ": error ";
    line += DecimalText(number);
    line += "); the next run finds the receipt before this one, if any";
    line += os::TextLineEnd();
    WriteNotice(line);
}

// After a complete report: the receipt (not of a dry run, nor of a run that
// touched nothing), then the document and the metrics, then the summary.
void WriteRunRecords() {
    Record.run.endedAt = os::SecondsSinceEpoch();
    Record.run.exitStatus = Walk.exitStatus;
    RunTotals totals = TotalsOf(Record.run.processes);
    if (Record.receiptOutput.file != -1 && Walk.exitStatus != MemoryNotShortStatus)
        WriteReceipt(totals);
    if (!Walk.options.jsonPath.empty())
        StoreOrFail(&Record.documentOutput, DocumentOf(Record.run, totals, Walk.options,
                                                 {os::HostName(), os::BootIdentity(), texts::BuildVersion}));
    if (!Walk.options.metricsPath.empty())
        StoreOrFail(&Record.metricsOutput, MetricsOf(Record.run, totals));
    if (Walk.options.summary) {
        char path[MAX_PATH + 1];
        Text line(os::StandardErrorIsJournal() ? Information : std::string_view());
        line += SummaryLineOf(Record.run, totals, Walk.options, ProgramModuleName(path, sizeof path));
        line += os::TextLineEnd();
        WriteNotice(line);
    }
}

// Makes ready the file of one output option, if it is given; where it may
// not be written, one line says why and the run touches nothing.
bool OpenOutput(std::string_view option, std::string_view path, bool ownerOnly, os::OutputFile* output) {
    if (path.empty())
        return true;
    Text name(path);
    os::FolderVerdict verdict = os::OpenOutputFile(name.c_str(), ownerOnly, output);
    if (verdict.trust == os::FolderTrust::Trusted)
        return true;
    Text line = NoticeStart(std::string_view());
    line += option;
    line += ' ';
    line += ShownText(path);
    line += ": ";
    // A device or a link in the file's place is what an administrator may
    // name to see the file at once: it is told the way that works.
    bool link = !verdict.inFolder && verdict.trust == os::FolderTrust::Link;
    if (link || (!verdict.inFolder && verdict.trust == os::FolderTrust::NoFile)) {
        line += link ? "is a link" : "is no regular file";
        line += ", which a run never writes through or replaces: name a new file or a regular one, and read that";
    } else {
        line += TrustRefusalText(verdict);
    }
    line += "; nothing was touched";
    line += os::TextLineEnd();
    WriteNotice(line);
    return false;
}

// The receipt only where the run will write one: a dry run leaves it.
bool OpenOutputs() {
    const RunOptions& asked = Walk.options;
    return OpenOutput("--state", asked.dryRun ? std::string_view() : asked.statePath, true, &Record.receiptOutput) &&
           OpenOutput("--json", asked.jsonPath, false, &Record.documentOutput) &&
           OpenOutput("--metrics", asked.metricsPath, false, &Record.metricsOutput);
}

// Removes the new files that a run did not write, on every way out of it.
struct OutputsGuard {
    ~OutputsGuard() {
        os::AbandonOutputFile(&Record.receiptOutput);
        os::AbandonOutputFile(&Record.documentOutput);
        os::AbandonOutputFile(&Record.metricsOutput);
    }
};

void WalkAllProcesses(const void* options) {
    Walk.options = *static_cast<const RunOptions*>(options);
    const RunOptions& asked = Walk.options;
    OutputsGuard guard;
    if (!OpenOutputs()) {
        Walk.exitStatus = OutputRefusedStatus;
        return;
    }
    Record.on = asked.totals || asked.summary || !asked.statePath.empty() || !asked.jsonPath.empty() ||
                !asked.metricsPath.empty();
    if (Record.on) {
        Record.run.startedAt = os::SecondsSinceEpoch();
        Record.run.givenBackOnce = os::TrimLeavesSharedPages();
    }
    if (!Walk.options.statePath.empty())
        ReadLastReceipt();
    WalkAndReport();
    if (Record.on)
        WriteRunRecords();
}

}  // namespace

void TrimRun(const RunOptions& options) {
    // Each run starts from nothing, as a unit test's second run must.
    if (Record.receiptBytes != nullptr)
        ReleaseLineMemory(Record.receiptBytes);
    Walk = WalkState{};
    Record = RecordState{};
    StartConsoleAndFailureHandling();
    DoubleByteSetup();
    RunUnderOutermostHandler(WalkAllProcesses, &options);
    ExitProgram(Walk.exitStatus);
}
