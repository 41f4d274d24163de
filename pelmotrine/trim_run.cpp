#include "pelmotrine/trim_run.h"

#include <cstdint>
#include <vector>

#include "console/console_api.h"
#include "console/failures.h"
#include "console/output_stream.h"
#include "console/program_end.h"
#include "pelmotrine/report_lines.h"
#include "pelmotrine/trim_choice.h"
#include "platform/double_byte.h"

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

void WriteMeasurement(std::string_view prefix, std::string_view failureLine) {
    if (os::GetProcessMemoryInfo(ProcessHandle, &MemoryCounters, sizeof MemoryCounters))
        WriteReportLine(MeasurementLine(prefix, MemoryCounters.WorkingSetSize));
    else
        WriteReportLine(failureLine);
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

void TrimWhole() {
    if (Options.dryRun)
        WriteReportLine(texts::WouldTrim);
    else if (!os::SetProcessWorkingSetSize(ProcessHandle, EmptyWorkingSet, EmptyWorkingSet))
        WriteReportLine(texts::StepFailure);
}

void TrimUnusedRanges() {
    DWORD unused = 0;
    if (!os::FindUnusedRanges(ProcessHandle, &unused))
        WriteReportLine(texts::StepFailure);
    else if (unused == 0)
        WriteReportLine(texts::InUse);
    else if (Options.dryRun)
        WriteReportLine(texts::WouldTrimUnused);
    else if (!os::EmptyUnusedWorkingSet(ProcessHandle))
        WriteReportLine(texts::StepFailure);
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
    case TrimChoice::NotMarked: WriteReportLine(texts::NotMarked); break;
    }
}

void MeasureTrimMeasure(std::uint64_t mark) {
    ProcessGuard guard;
    WriteMeasurement(texts::BeforePrefix, texts::BeforeFailure);
    TrimStep(mark);
    WriteMeasurement(texts::AfterPrefix, texts::AfterFailure);
}

void ReportAndTrimEntry(std::size_t place) {
    WriteReportLine(NameLine(ProcessEntry));
    if (!EntryIsChosen()) {
        WriteReportLine(texts::NotChosen);
        WriteReportLine(texts::Empty);
        return;
    }
    ProcessHandle = os::OpenProcess(TrimAccess, FALSE, ProcessEntry.th32ProcessID);
    if (IsNoHandle(ProcessHandle))
        WriteReportLine(texts::StepFailure);
    else
        MeasureTrimMeasure(place < ActivityMarks.size() ? ActivityMarks[place] : NoMark);
    WriteReportLine(texts::Empty);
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

void WalkAllProcesses(const void* options) {
    Options = *static_cast<const RunOptions*>(options);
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
        std::size_t place = 0;
        for (BOOL delivered = os::Process32First(SnapshotHandle, &ProcessEntry); delivered;
             delivered = os::Process32Next(SnapshotHandle, &ProcessEntry))
            ReportAndTrimEntry(place++);
    }
    // The report is complete only once its last bytes are written out and
    // standard output is closed without a failure.
    FinishStandardOutput();
    CheckWriteFailure();
}

}  // namespace

void TrimRun(const RunOptions& options) {
    ExitStatus = 0;
    ActivityMarks.clear();
    ActivityMarks.shrink_to_fit();
    StartConsoleAndFailureHandling();
    DoubleByteSetup();
    RunUnderOutermostHandler(WalkAllProcesses, &options);
    ExitProgram(ExitStatus);
}
