// A scripted stand-in for both seams: processes with chosen results, a
// console with chosen stream types and write failures. Every call that
// matters is logged in order, so tests can check what happened when.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "console/console_api.h"
#include "platform/folder_api.h"
#include "platform/process_api.h"
#include "platform/record_api.h"

// What one memory read gives: a working set, or no reading at all.
struct FakeReading {
    SIZE_T workingSet = 0;
    bool works = true;
};
constexpr FakeReading FailedReading{0, false};

// A process keeps the seam's contract: it can be opened only right after
// the snapshot has delivered it, and while the snapshot is open.
struct FakeProcess {
    DWORD id = 0;
    std::string exeFile;
    bool openable = true;
    bool ended = false;  // it has ended by the open, which fails with 87
    bool openGivesAllOnes = false;
    // What each memory read of the process gives, in turn; a read past the
    // list fails.
    std::vector<FakeReading> readings;
    bool trimWorks = true;
    // What each activity read gives, in turn; a read past the list fails.
    std::vector<std::uint64_t> activity;
    bool pageUseResets = true;
    bool nothingCouldLeave = false;  // what FindPagesThatCouldLeave finds
    bool leaveTestWorks = true;
    bool findWorks = true;
    DWORD unusedRanges = 0;  // what FindUnusedRanges finds
    bool emptyUnusedWorks = true;
    std::string unitPath;  // its cgroup path; none when empty
    std::string ownName;   // the name it goes by of its own; none when empty
    // The figures beside the trim; nullopt where the call fails.
    std::optional<std::uint64_t> startTime = 1000;
    // What each fault read gives, in turn; the last one again past the list.
    std::vector<std::uint64_t> faults = {50};
    // Of those, the major faults in turn; none known where empty.
    std::vector<std::uint64_t> majorFaults = {};
    std::optional<std::uint64_t> inUseBytes;
    // What only swap would take of its unused ranges; the call fails where none.
    std::optional<std::uint64_t> swapWouldTakeBytes;
    std::optional<std::uint64_t> estimateBytes;
    bool priorityWorks = true;  // SetProcessInformation, on a handle with the right to it
    // Under a stall budget: the stall its page-out adds, and where it stops.
    std::uint64_t stallUs = 0;
    os::StallStop stallStop = os::StallStop::None;
    // The rights it grants an open, as Windows weighs them; all by default.
    DWORD grants = ~DWORD{0};
};

enum class FakeSnapshot { Normal, Unavailable, Refused };

struct FakeSystem {
    // Script.
    FakeSnapshot snapshot = FakeSnapshot::Normal;
    DWORD snapshotFailureNumber = 127;  // GetLastError after a failed snapshot
    bool process32FirstMissing = false;
    bool process32NextMissing = false;
    std::vector<FakeProcess> processes;
    DWORD standardOutputType = FILE_TYPE_DISK;
    bool standardOutputMissing = false;  // GetStdHandle gives all ones
    bool standardOutputNull = false;     // GetStdHandle gives 0
    std::vector<int> failingWriteOuts;  // 1-based write-outs to standard output that fail
    DWORD writeFailureNumber = 112;
    DWORD closeFailureNumber = 0;  // FinishStandardHandle fails with it
    bool debuggerPresent = false;
    std::string systemNotice;
    std::string snapshotNotice;
    bool doubleByteMode = false;
    std::vector<unsigned char> leadBytes;
    bool hasUnits = true;
    bool standardErrorIsJournal = false;
    bool standardErrorIsTerminal = false;
    bool namesIgnoreCase = false;
    bool commandLineExact = true;
    bool namePatternsHaveSets = true;  // as on Linux
    // Names in a code page of one byte a character (Latin-1), as on Windows;
    // else bytes, as on Linux.
    bool namesInLatin1 = false;
    bool keepsPageUse = false;  // as on Windows; Linux keeps it
    bool trimLeavesSharedPages = true;  // as on Linux
    bool hasMemoryPriority = false;     // as on Linux and Windows before 8
    bool hasMemoryStall = false;        // as on Windows
    bool canGoWithoutSwap = false;      // as on Windows
    bool swapEstimateAsked = false;
    bool stallBudgetWorks = true;
    // The budget set, and where the page-outs stand against it.
    std::optional<std::uint64_t> stallBudgetUs;
    os::StallState stall;
    DWORD measurementAccess = 0;        // as on Linux
    bool memoryStatusWorks = true;
    std::uint64_t totalMemory = 16ull << 30;
    std::uint64_t availableMemory = 4ull << 30;
    // What a wait leaves available, where it changes.
    std::optional<std::uint64_t> availableMemoryAfterSleep;
    os::FolderVerdict folderVerdict{os::FolderTrust::Trusted, {}, 0};
    // The system's figures for the totals, before and after a run in turn;
    // the last one again past the list.
    std::vector<os::MemoryFigures> memoryFigures = {os::MemoryFigures{}};
    bool memoryFiguresWork = true;
    // What else reclaims; none known where empty (as on Windows).
    std::optional<os::Reclaimers> reclaimers;
    // The run's files, by path: what LoadTrustedFile reads (a path the
    // script does not name is read from the disk, as a test's settings file
    // is) and what StoreOutputFile leaves. A path in `refusedFiles` gets
    // that verdict from LoadTrustedFile, one in `refusedOutputs` from
    // OpenOutputFile; a store to one
    // in `failingStores` fails with `storeFailureNumber`, and a load of one
    // in `unreadable` with 5.
    std::map<std::string, std::string> files;
    std::map<std::string, os::FolderVerdict> refusedFiles;
    std::map<std::string, os::FolderVerdict> refusedOutputs;
    std::set<std::string> failingStores;
    std::set<std::string> failingWrites;  // a piece written before the store fails
    std::map<std::string, std::string> pieces;  // written, not stored yet
    std::set<std::string> unreadable;
    DWORD storeFailureNumber = 112;
    std::uint64_t clock = 1766660000;
    std::string hostName = "host-1";
    std::string bootId = "boot-a";

    // What happened.
    std::vector<std::string> events;
    std::vector<std::string> writeOuts;  // every standard output WriteFile, failed ones included
    std::string standardOutput;          // the bytes that arrived
    std::string standardError;
    std::map<HANDLE, int> closes;
    std::vector<HANDLE> processHandlesGiven;
    std::map<HANDLE, DWORD> accessGiven;  // of the open that gave each handle last
    int debuggerChecks = 0;
    int fileTypeCalls = 0;
    std::vector<DWORD> dwSizeSeen;
    std::vector<DWORD> cbSeen;

    // Internal.
    bool snapshotOpen = false;
    std::set<HANDLE> openProcesses;
    std::size_t cursor = 0;
    std::size_t delivered = 0;  // 1-based; 0 while no entry is just delivered
    std::map<DWORD, std::size_t> readingsTaken;
    std::map<DWORD, std::size_t> activityTaken;
    std::map<DWORD, std::size_t> faultsTaken, majorFaultsTaken;
    std::size_t memoryFiguresTaken = 0;
    int writeOutCount = 0;
    DWORD lastError = 0;
};

extern FakeSystem Fake;

// What the fake's ExitProcess throws, with the exit status.
struct FakeProcessExit {
    unsigned status;
};

constexpr const char FakeModulePath[] = "C:\\Tools\\pelmotrine.exe";
