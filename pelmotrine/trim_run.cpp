#include "pelmotrine/trim_run.h"

#include "console/console_api.h"
#include "console/failures.h"
#include "console/output_stream.h"
#include "console/program_end.h"
#include "pelmotrine/report_lines.h"
#include "platform/double_byte.h"

HANDLE ProcessHandle;
PROCESSENTRY32 ProcessEntry;
PROCESS_MEMORY_COUNTERS MemoryCounters;
HANDLE SnapshotHandle;

namespace {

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

// All ones is where a record too narrow for the working set saturates (a
// 32-bit exe on 64-bit Windows): no size, so no figure.
constexpr SIZE_T SaturatedSize = static_cast<SIZE_T>(-1);

void WriteMeasurement(std::string_view prefix, std::string_view failureLine) {
    if (os::GetProcessMemoryInfo(ProcessHandle, &MemoryCounters, sizeof MemoryCounters) &&
        MemoryCounters.WorkingSetSize != SaturatedSize)
        WriteReportLine(MeasurementLine(prefix, MemoryCounters.WorkingSetSize));
    else
        WriteReportLine(failureLine);
}

void MeasureTrimMeasure() {
    ProcessGuard guard;
    WriteMeasurement(texts::BeforePrefix, texts::BeforeFailure);
    if (!os::SetProcessWorkingSetSize(ProcessHandle, EmptyWorkingSet, EmptyWorkingSet))
        WriteReportLine(texts::StepFailure);
    WriteMeasurement(texts::AfterPrefix, texts::AfterFailure);
}

void ReportAndTrimEntry() {
    WriteReportLine(NameLine(ProcessEntry));
    ProcessHandle = os::OpenProcess(TrimAccess, FALSE, ProcessEntry.th32ProcessID);
    if (IsNoHandle(ProcessHandle))
        WriteReportLine(texts::StepFailure);
    else
        MeasureTrimMeasure();
    WriteReportLine(texts::Empty);
}

void WalkAllProcesses() {
    if (std::string_view notice = os::SystemNotice(); !notice.empty())
        WritePlainText(notice, true);
    WriteReportLine(texts::BannerTitle);
    WriteReportLine(texts::BannerSubtitle);
    WriteReportLine(texts::Empty);
    WriteReportLine(texts::Heading);

    ProcessEntry.dwSize = sizeof ProcessEntry;
    MemoryCounters.cb = sizeof MemoryCounters;
    {
        SnapshotHandle = os::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        DWORD failureNumber = IsNoHandle(SnapshotHandle) ? os::GetLastError() : 0;
        SnapshotGuard guard;
        CheckSnapshot(failureNumber);
        for (BOOL delivered = os::Process32First(SnapshotHandle, &ProcessEntry); delivered;
             delivered = os::Process32Next(SnapshotHandle, &ProcessEntry))
            ReportAndTrimEntry();
    }
    // The report is complete only once its last bytes are written out and
    // standard output is closed without a failure.
    FinishStandardOutput();
    CheckWriteFailure();
}

}  // namespace

void TrimRun() {
    StartConsoleAndFailureHandling();
    DoubleByteSetup();
    RunUnderOutermostHandler(WalkAllProcesses);
    ExitProgram(0);
}
