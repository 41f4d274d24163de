#include "tests/fake_os.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/double_byte.h"
#include "platform/control_bytes.h"

// Nothing here resets it as a whole: log, counters and open handles carry over until a test
// assigns a fresh FakeSystem.
FakeSystem Fake;

namespace {

// Must differ from every process handle. Those start at 0x100 in steps of 4, so they would reach
// 0x5000 only at index 5056.
HANDLE const SnapshotValue = reinterpret_cast<HANDLE>(0x5000);
HANDLE const StandardOutputValue = reinterpret_cast<HANDLE>(0x7001);
HANDLE const StandardErrorValue = reinterpret_cast<HANDLE>(0x7002);

// Index 0 gives 0x100, index 2 gives 0x108. The handle depends on the position alone, so
// reordering Fake.processes during a run changes which process an open handle names.
HANDLE ProcessHandleFor(std::size_t index) { return reinterpret_cast<HANDLE>(0x100 + index * 4); }

// Finds the process whether or not the handle is open, so that HandleName can still name a closed
// one in the log.
const FakeProcess* ProcessOf(HANDLE handle) {
    for (std::size_t i = 0; i < Fake.processes.size(); ++i) {
        if (ProcessHandleFor(i) == handle)
            return &Fake.processes[i];
    }
    return nullptr;
}

// As both providers do, a closed handle names no process any more.
const FakeProcess* OpenProcessOf(HANDLE handle) { return Fake.openProcesses.count(handle) ? ProcessOf(handle) : nullptr; }

std::string HandleName(HANDLE handle) {
    if (handle == SnapshotValue)
        return "snapshot";
    if (handle == nullptr)
        return "0";
    if (handle == INVALID_HANDLE_VALUE)
        return "all-ones";
    if (const FakeProcess* p = ProcessOf(handle))
        return "process " + std::to_string(p->id);
    return "other";
}

// Logs a call on a process handle as "what handle", and gives the process
// behind it, or none.
const FakeProcess* LoggedCall(const char* what, HANDLE process) {
    // Logged before the lookup, so a call on a closed handle shows up in the events too.
    Fake.events.push_back(std::string(what) + " " + HandleName(process));
    return OpenProcessOf(process);
}

BOOL Deliver(PROCESSENTRY32* entry) {
    Fake.dwSizeSeen.push_back(entry->dwSize);
    // Cleared first, so that after the end of the list no process can be opened. With three
    // processes the third delivery leaves 3 here, the fourth call leaves 0.
    Fake.delivered = 0;
    if (Fake.cursor >= Fake.processes.size())
        return FALSE;
    const FakeProcess& p = Fake.processes[Fake.cursor++];
    Fake.delivered = Fake.cursor;
    entry->th32ProcessID = p.id;
    // As the Windows provider does: the exe name of the image path.
    std::string_view name = ImageFileNameOf({p.exeFile.data(), std::min(p.exeFile.size(), sizeof entry->szExeFile)});
    // Clears what the previous, perhaps longer, name left behind. A name as long as the whole
    // field gets no zero byte after it, so readers must stop at the field's size.
    std::memset(entry->szExeFile, 0, sizeof entry->szExeFile);
    std::memcpy(entry->szExeFile, name.data(), name.size());
    return TRUE;
}

}  // namespace

void DoubleByteSetup() {
    DoubleBytes.on = Fake.doubleByteMode;
    // Without this, lead bytes from an earlier setup would stay marked. Later changes to
    // Fake.leadBytes count only after another call.
    std::memset(DoubleBytes.leadBytes, 0, sizeof DoubleBytes.leadBytes);
    for (unsigned char b : Fake.leadBytes)
        DoubleBytes.leadBytes[b] = true;
}

namespace os {

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
    Fake.events.push_back("snapshot " + std::to_string(flags) + " " + std::to_string(processId));
    Fake.cursor = 0;
    Fake.delivered = 0;
    // Only a failed snapshot sets the last error; a normal one leaves the old number in place.
    if (Fake.snapshot != FakeSnapshot::Normal)
        Fake.lastError = Fake.snapshotFailureNumber;
    switch (Fake.snapshot) {
    case FakeSnapshot::Unavailable: return nullptr;
    case FakeSnapshot::Refused: return INVALID_HANDLE_VALUE;
    default: Fake.snapshotOpen = true; return SnapshotValue;
    }
}

BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry) {
    if (snapshot != SnapshotValue || !Fake.snapshotOpen || Fake.process32FirstMissing)
        return FALSE;
    Fake.cursor = 0;  // a walk may be made again from the first entry
    return Deliver(entry);
}

// With process32NextMissing set, this returns before Deliver, so the entry delivered last can
// still be opened.
BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry) {
    if (snapshot != SnapshotValue || !Fake.snapshotOpen || Fake.process32NextMissing)
        return FALSE;
    return Deliver(entry);
}

HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId) {
    Fake.events.push_back("open " + std::to_string(processId) + " " + std::to_string(access) + " " +
                          std::to_string(inherit));
    // Only the process the snapshot has just delivered.
    if (!Fake.snapshotOpen || Fake.delivered == 0 || Fake.processes[Fake.delivered - 1].id != processId)
        return nullptr;
    std::size_t index = Fake.delivered - 1;
    const FakeProcess& p = Fake.processes[index];
    if (p.openGivesAllOnes)
        return INVALID_HANDLE_VALUE;
    if (!p.openable || p.ended || (access & ~p.grants) != 0) {
        Fake.lastError = p.ended ? ProcessEndedError : 5;
        return nullptr;
    }
    Fake.processHandlesGiven.push_back(ProcessHandleFor(index));
    Fake.accessGiven[ProcessHandleFor(index)] = access;
    Fake.openProcesses.insert(ProcessHandleFor(index));
    return ProcessHandleFor(index);
}

BOOL GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS* counters, DWORD cb) {
    // Noted before any check, so a wrong size can be seen in a test even though the call fails.
    Fake.cbSeen.push_back(counters->cb);
    const FakeProcess* p = LoggedCall("read", process);
    if (p == nullptr || cb != sizeof *counters || counters->cb != sizeof *counters)
        return FALSE;
    // Counts by process id, and a failed reading uses up its turn as well. With readings {10,
    // FailedReading} the first read gives 10, the second fails, and so does each one after it. A
    // call with a wrong size takes no turn.
    std::size_t taken = Fake.readingsTaken[p->id]++;
    if (taken >= p->readings.size() || !p->readings[taken].works)
        return FALSE;
    counters->WorkingSetSize = p->readings[taken].workingSet;
    return TRUE;
}

// A page-out under a stall budget: none once it is spent; else the stall
// the process adds, where its page-out stops, and whether that spends it.
bool PageOutUnderBudget(const FakeProcess& p) {
    if (!Fake.stallBudgetUs)
        return true;
    if (Fake.stall.spent)
        return false;
    Fake.stall.addedUs += p.stallUs;
    Fake.stall.lastStop = p.stallStop;
    Fake.stall.spent = p.stallStop == StallStop::BudgetSpent || Fake.stall.addedUs >= *Fake.stallBudgetUs;
    return true;
}

BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T minimum, SIZE_T maximum) {
    const FakeProcess* p = LoggedCall("trim", process);
    return p != nullptr && minimum == static_cast<SIZE_T>(-1) && maximum == static_cast<SIZE_T>(-1) &&
           p->trimWorks && PageOutUnderBudget(*p);
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
    Fake.events.push_back("memory status");
    if (!Fake.memoryStatusWorks || status->dwLength != sizeof *status) {
        Fake.lastError = 87;
        return FALSE;
    }
    status->ullTotalPhys = Fake.totalMemory;
    status->ullAvailPhys = Fake.availableMemory;
    return TRUE;
}

bool SystemHasUnits() { return Fake.hasUnits; }

bool SystemHasMemoryPriority() { return Fake.hasMemoryPriority; }

bool SystemHasMemoryStall() { return Fake.hasMemoryStall; }

bool SystemCanGoWithoutSwap() { return Fake.canGoWithoutSwap; }

BOOL EstimateWhatSwapWouldTake() {
    Fake.events.push_back("estimate swap");
    Fake.swapEstimateAsked = Fake.canGoWithoutSwap;
    return Fake.canGoWithoutSwap ? TRUE : FALSE;
}

BOOL GetSwapWouldTakeBytes(HANDLE process, std::uint64_t* bytes) {
    const FakeProcess* p = OpenProcessOf(process);
    if (p == nullptr || !Fake.swapEstimateAsked || !p->swapWouldTakeBytes)
        return FALSE;
    *bytes = *p->swapWouldTakeBytes;
    return TRUE;
}

BOOL SetStallBudget(std::uint32_t budgetMs) {
    Fake.events.push_back("stall budget " + std::to_string(budgetMs));
    if (!Fake.hasMemoryStall || !Fake.stallBudgetWorks) {
        Fake.lastError = 50;
        return FALSE;
    }
    Fake.stallBudgetUs = std::uint64_t{budgetMs} * 1000;
    Fake.stall = {};
    return TRUE;
}

BOOL GetStallState(StallState* state) {
    if (!Fake.stallBudgetUs)
        return FALSE;
    *state = Fake.stall;
    return TRUE;
}

DWORD MeasurementAccess() { return Fake.measurementAccess; }

// Logged as "priority HANDLE CLASS VALUE"; refused, as Windows does, without
// the right to set it.
BOOL SetProcessInformation(HANDLE process, PROCESS_INFORMATION_CLASS informationClass, void* information,
                           DWORD size) {
    auto* priority = static_cast<const MEMORY_PRIORITY_INFORMATION*>(information);
    bool fits = size == sizeof *priority && priority != nullptr;
    Fake.events.push_back("priority " + HandleName(process) + " " + std::to_string(informationClass) + " " +
                          (fits ? std::to_string(priority->MemoryPriority) : "size " + std::to_string(size)));
    const FakeProcess* p = OpenProcessOf(process);
    if (!Fake.hasMemoryPriority || p == nullptr || !fits || informationClass != ProcessMemoryPriority ||
        (Fake.accessGiven[process] & PROCESS_SET_INFORMATION) == 0 || !p->priorityWorks) {
        Fake.lastError = 5;
        return FALSE;
    }
    return TRUE;
}

const unsigned char* NameCaseTable() {
    // Static, so the pointer stays valid after the return. Only ASCII letters change: 'q' (0x71)
    // becomes 'Q' (0x51), and bytes from 0x80 up map to themselves.
    static unsigned char ascii[256];
    for (unsigned b = 0; b < 256; ++b)
        ascii[b] = static_cast<unsigned char>(b >= 'a' && b <= 'z' ? b - 'a' + 'A' : b);
    return Fake.namesIgnoreCase ? ascii : nullptr;
}

bool CommandLineIsExact() { return Fake.commandLineExact; }

BOOL GetProcessUnitPath(DWORD processId, CHAR* path, DWORD capacity, DWORD* length) {
    Fake.events.push_back("unit " + std::to_string(processId));
    // Only for the process the snapshot has just delivered.
    if (!Fake.snapshotOpen || Fake.delivered == 0 || Fake.processes[Fake.delivered - 1].id != processId)
        return FALSE;
    const std::string& unit = Fake.processes[Fake.delivered - 1].unitPath;
    // A path of exactly `capacity` bytes still fits, because no zero byte is added; the caller has
    // only `*length` to find the end.
    if (unit.empty() || unit.size() > capacity)
        return FALSE;
    std::memcpy(path, unit.data(), unit.size());
    *length = static_cast<DWORD>(unit.size());
    return TRUE;
}

BOOL GetProcessOwnName(DWORD processId, CHAR* name, DWORD capacity, DWORD* length) {
    if (!Fake.snapshotOpen || Fake.delivered == 0 || Fake.processes[Fake.delivered - 1].id != processId)
        return FALSE;
    const std::string& own = Fake.processes[Fake.delivered - 1].ownName;
    if (own.empty() || own.size() >= capacity)
        return FALSE;
    std::memcpy(name, own.c_str(), own.size() + 1);
    *length = static_cast<DWORD>(own.size());
    return TRUE;
}

bool NamePatternsHaveSets() { return Fake.namePatternsHaveSets; }

// As Windows would under a code page of one byte a character: Latin-1 alone,
// anything past it refused.
BOOL Utf8ToNameCodePage(CHAR* text, DWORD* length) {
    if (!Fake.namesInLatin1)
        return TRUE;
    DWORD out = 0;
    for (DWORD i = 0; i < *length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            text[out++] = text[i];
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < *length) {
            text[out++] = static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
        } else {
            return FALSE;
        }
    }
    *length = out;
    return TRUE;
}

DWORD NameAsUtf8(const CHAR* name, DWORD length, CHAR* buffer, DWORD capacity) {
    DWORD out = 0;
    for (DWORD i = 0; i < length && out + 2 <= capacity; ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (!Fake.namesInLatin1 || c < 0x80) {
            buffer[out++] = name[i];
        } else {
            buffer[out++] = static_cast<char>(0xC0 | (c >> 6));
            buffer[out++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void Sleep(DWORD milliseconds) {
    Fake.events.push_back("sleep " + std::to_string(milliseconds));
    Fake.clock += milliseconds / 1000;
    Fake.availableMemory = Fake.availableMemoryAfterSleep.value_or(Fake.availableMemory);
}

BOOL GetProcessActivity(HANDLE process, std::uint64_t* activity) {
    const FakeProcess* p = LoggedCall("activity", process);
    if (p == nullptr)
        return FALSE;
    std::size_t taken = Fake.activityTaken[p->id]++;
    if (taken >= p->activity.size())
        return FALSE;
    *activity = p->activity[taken];
    return TRUE;
}

bool SystemKeepsPageUse() { return Fake.keepsPageUse; }

BOOL FindPagesThatCouldLeave(HANDLE process, BOOL* any) {
    const FakeProcess* p = LoggedCall("could leave", process);
    *any = TRUE;
    if (p == nullptr || !p->leaveTestWorks)
        return FALSE;
    *any = p->nothingCouldLeave ? FALSE : TRUE;
    return TRUE;
}

BOOL ResetPageUse(HANDLE process) {
    const FakeProcess* p = LoggedCall("reset", process);
    return p != nullptr && p->pageUseResets;
}

BOOL FindUnusedRanges(HANDLE process, DWORD* count) {
    const FakeProcess* p = LoggedCall("find", process);
    if (p == nullptr || !p->findWorks)
        return FALSE;
    *count = p->unusedRanges;
    return TRUE;
}

BOOL EmptyUnusedWorkingSet(HANDLE process) {
    const FakeProcess* p = LoggedCall("trim unused", process);
    return p != nullptr && p->emptyUnusedWorks && PageOutUnderBudget(*p);
}

FolderVerdict TrustOfFolder(const char* path) {
    Fake.events.push_back(std::string("check folder ") + path);
    return Fake.folderVerdict;
}

BOOL CloseHandle(HANDLE handle) {
    Fake.events.push_back("close " + HandleName(handle));
    ++Fake.closes[handle];
    // Worked out before snapshotOpen is cleared below, or each close of the snapshot would look
    // like a second one. For a process, erase gives 1 only if the handle was still in the set.
    bool open = handle == SnapshotValue ? Fake.snapshotOpen : Fake.openProcesses.erase(handle) == 1;
    if (handle == SnapshotValue)
        Fake.snapshotOpen = false;
    if (!open)
        Fake.lastError = 6;  // ERROR_INVALID_HANDLE
    return open ? TRUE : FALSE;
}

HANDLE GetStdHandle(DWORD which) {
    if (which == STD_OUTPUT_HANDLE)
        return Fake.standardOutputMissing ? INVALID_HANDLE_VALUE
               : Fake.standardOutputNull  ? nullptr
                                          : StandardOutputValue;
    return which == STD_ERROR_HANDLE ? StandardErrorValue : INVALID_HANDLE_VALUE;
}

DWORD GetFileType(HANDLE file) {
    ++Fake.fileTypeCalls;
    return file == StandardOutputValue ? Fake.standardOutputType : FILE_TYPE_UNKNOWN;
}

// Any handle other than standard error counts as standard output. Writes to standard error are not
// numbered, so they do not shift the positions in failingWriteOuts.
BOOL WriteFile(HANDLE file, const void* bytes, DWORD count, DWORD* written, void*) {
    std::string piece(static_cast<const char*>(bytes), count);
    if (file == StandardErrorValue) {
        Fake.events.push_back("stderr");
        Fake.standardError += piece;
        return TRUE;
    }
    Fake.writeOuts.push_back(piece);
    ++Fake.writeOutCount;
    // With failingWriteOuts {2}, the first and third pieces reach standardOutput; the second
    // appears only in writeOuts.
    for (int failing : Fake.failingWriteOuts) {
        if (failing == Fake.writeOutCount) {
            Fake.events.push_back("failed write");
            Fake.lastError = Fake.writeFailureNumber;
            return FALSE;
        }
    }
    Fake.events.push_back("write " + piece);
    Fake.standardOutput += piece;
    *written = count;
    return TRUE;
}

BOOL FinishStandardHandle(HANDLE file) {
    Fake.events.push_back(file == StandardOutputValue ? "standard output closed" : "other standard handle closed");
    if (Fake.closeFailureNumber == 0)
        return TRUE;
    Fake.lastError = Fake.closeFailureNumber;
    return FALSE;
}

// Successful calls do not clear the number, so it is meaningful only right after a failure that
// sets one.
DWORD GetLastError() { return Fake.lastError; }

// Stands for a code page conversion: the two umlauts as code page 850 has them.
std::size_t ConvertReportToConsole(char* text, std::size_t length, std::size_t) {
    // Swaps one byte for one byte, so the length stays the same and the capacity is not needed.
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '\xFC')
            text[i] = '\x81';
        else if (text[i] == '\xF6')
            text[i] = '\x94';
    }
    return length;
}

// As on Windows: a file name goes through the same conversion.
std::size_t ConvertFileNameToConsole(char* text, std::size_t length, std::size_t capacity) {
    return ConvertReportToConsole(text, length, capacity);
}

bool DebuggerIsPresent() {
    ++Fake.debuggerChecks;
    Fake.events.push_back("debugger?");
    return Fake.debuggerPresent;
}

void RaiseToDebugger(DWORD) {
    Fake.events.push_back("raise");
    // Thrown so that control does not return to the caller; the status tells this exit from one
    // through ExitProcess.
    throw FakeProcessExit{0xDEB0};
}

// The test must catch this. Unlike a real process exit it unwinds the stack, so destructors run,
// and a noexcept function on the way would end the test program.
void ExitProcess(unsigned status) { throw FakeProcessExit{status}; }

std::size_t ProgramFilePath(char* buffer, std::size_t capacity) {
    // The capacity must be at least 1, to leave room for the zero byte. The full path has 23
    // characters; a capacity of 8 gives the first 7, "C:\Tool".
    std::size_t length = std::min(capacity - 1, sizeof FakeModulePath - 1);
    std::memcpy(buffer, FakeModulePath, length);
    buffer[length] = '\0';
    return length;
}

std::uintptr_t ImageBase() { return 0; }

std::string_view ProgramFileNameOf(std::string_view path) { return NameAfterLastSeparator(path, "\\"); }

// The view points into Fake's own string, so it holds only until that string or the whole of Fake
// is assigned again.
std::string_view SystemNotice() { return Fake.systemNotice; }

std::string_view SnapshotNotice() { return Fake.snapshotNotice; }

bool StandardErrorIsJournal() { return Fake.standardErrorIsJournal; }

bool StandardErrorIsTerminal() { return Fake.standardErrorIsTerminal; }

// A UTF-8 terminal's rule: C0, DEL and C2 80 to C2 9F.
std::size_t ShowControlsAsMarks(char* text, std::size_t length) {
    return MaskControlBytes(text, length, ControlCharsetOf(true, false, false, nullptr));
}

std::string_view TextLineEnd() { return "\r\n"; }

std::string_view ManualPointer() { return "See the manual."; }

void StartConsole() {}

void ReportCrashesWith(CrashReport) {}
void StopConsole() {}

// The figures beside the trim are read-only and not logged, so that the
// logs of runs without the options that ask for them stay as they were.
BOOL GetProcessStartTime(HANDLE process, std::uint64_t* start) {
    const FakeProcess* p = OpenProcessOf(process);
    if (p == nullptr || !p->startTime)
        return FALSE;
    *start = *p->startTime;
    return TRUE;
}

BOOL GetProcessPageFaults(HANDLE process, std::uint64_t* faults) {
    const FakeProcess* p = OpenProcessOf(process);
    // An empty list has to fail here, as size() - 1 below would wrap round. With faults {50, 80}
    // the reads give 50, 80, 80 and so on.
    if (p == nullptr || p->faults.empty())
        return FALSE;
    std::size_t taken = Fake.faultsTaken[p->id]++;
    *faults = p->faults[std::min(taken, p->faults.size() - 1)];
    return TRUE;
}

BOOL GetProcessMajorFaults(HANDLE process, std::uint64_t* faults) {
    const FakeProcess* p = OpenProcessOf(process);
    if (p == nullptr || p->majorFaults.empty()) {
        Fake.lastError = 50;  // ERROR_NOT_SUPPORTED
        return FALSE;
    }
    std::size_t taken = Fake.majorFaultsTaken[p->id]++;
    *faults = p->majorFaults[std::min(taken, p->majorFaults.size() - 1)];
    return TRUE;
}

std::uint64_t PageBytes() { return 4096; }

namespace {

BOOL Given(const FakeProcess* p, const std::optional<std::uint64_t>& figure, std::uint64_t* bytes) {
    if (p == nullptr || !figure)
        return FALSE;
    *bytes = *figure;
    return TRUE;
}

}  // namespace

bool TrimLeavesSharedPages() { return Fake.trimLeavesSharedPages; }

BOOL GetInUseBytes(HANDLE process, std::uint64_t* bytes) {
    const FakeProcess* p = OpenProcessOf(process);
    // The null test is needed here as well as in Given, because the argument is evaluated before
    // Given runs.
    return Given(p, p == nullptr ? std::nullopt : p->inUseBytes, bytes);
}

// The BOOL is ignored: the script holds one estimate for either value.
BOOL EstimateTrimBytes(HANDLE process, BOOL, std::uint64_t* bytes) {
    const FakeProcess* p = OpenProcessOf(process);
    return Given(p, p == nullptr ? std::nullopt : p->estimateBytes, bytes);
}

BOOL GetReclaimers(Reclaimers* reclaimers) {
    if (!Fake.reclaimers) {
        Fake.lastError = 50;  // ERROR_NOT_SUPPORTED
        return FALSE;
    }
    *reclaimers = *Fake.reclaimers;
    return TRUE;
}

BOOL GetMemoryFigures(MemoryFigures* figures) {
    if (!Fake.memoryFiguresWork || Fake.memoryFigures.empty())
        return FALSE;
    std::size_t taken = Fake.memoryFiguresTaken++;
    *figures = Fake.memoryFigures[std::min(taken, Fake.memoryFigures.size() - 1)];
    return TRUE;
}

FolderVerdict LoadTrustedFile(const char* path, char* buffer, DWORD capacity, DWORD* length) {
    Fake.events.push_back(std::string("load ") + path);
    FolderVerdict verdict{FolderTrust::Trusted, {}, 0, false};
    auto refused = Fake.refusedFiles.find(path);
    if (refused != Fake.refusedFiles.end())
        return refused->second;
    if (Fake.unreadable.count(path) != 0)
        return {FolderTrust::Unreadable, {}, 5, false};
    std::string text;
    auto file = Fake.files.find(path);
    if (file != Fake.files.end()) {
        text = file->second;
    } else {
        std::FILE* disk = std::fopen(path, "rb");
        if (disk == nullptr)
            return {FolderTrust::Missing, {}, 2, false};
        char piece[4096];
        for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, disk)) > 0;)
            text.append(piece, got);
        bool failed = std::ferror(disk) != 0;
        std::fclose(disk);
        if (failed)
            return {FolderTrust::NoFile, {}, 0, false};
    }
    if (text.size() > capacity)
        return {FolderTrust::TooLarge, {}, 0, false};
    std::memcpy(buffer, text.data(), text.size());
    *length = static_cast<DWORD>(text.size());
    return verdict;
}

FolderVerdict OpenOutputFile(const char* path, bool ownerOnly, OutputFile* output) {
    Fake.events.push_back(std::string(ownerOnly ? "ready private " : "ready ") + path);
    *output = OutputFile{};
    auto refused = Fake.refusedOutputs.find(path);
    if (refused != Fake.refusedOutputs.end())
        return refused->second;
    std::snprintf(output->name, sizeof output->name, "%s", path);
    output->file = 1;
    return {FolderTrust::Trusted, {}, 0, false};
}

// A piece is kept until the store; one to a path of `failingWrites` fails.
BOOL WriteOutputFile(OutputFile* output, const char* bytes, DWORD length) {
    std::string path = output->name;
    Fake.events.push_back("write piece " + path);
    if (Fake.failingWrites.count(path) != 0) {
        output->failedCall = "write";
        Fake.lastError = Fake.storeFailureNumber;
        return FALSE;
    }
    Fake.pieces[path].append(bytes, length);
    return TRUE;
}

BOOL StoreOutputFile(OutputFile* output, const char* bytes, DWORD length) {
    std::string path = output->name;
    Fake.events.push_back("store " + path);
    output->file = -1;
    std::string whole = Fake.pieces[path] + std::string(bytes, length);
    Fake.pieces.erase(path);
    if (Fake.failingStores.count(path) != 0) {
        output->failedCall = "rename";
        Fake.lastError = Fake.storeFailureNumber;
        return FALSE;
    }
    Fake.files[path] = whole;
    return TRUE;
}

void AbandonOutputFile(OutputFile* output) {
    if (output->file != -1)
        Fake.events.push_back(std::string("abandon ") + output->name);
    Fake.pieces.erase(output->name);
    output->file = -1;
}

std::uint64_t SecondsSinceEpoch() { return Fake.clock; }

std::string_view HostName() { return Fake.hostName; }

std::string_view BootIdentity() { return Fake.bootId; }

}  // namespace os
