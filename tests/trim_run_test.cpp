#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "pelmotrine/trim_choice.h"
#include "tests/run_program.h"

namespace {

// The 100 bytes over 612 KB show that the report rounds down: the line still reads 612 KB.
FakeProcess Process(DWORD id, const char* exe) {
    FakeProcess p;
    p.id = id;
    p.exeFile = exe;
    p.readings = {{612 * 1024 + 100}, {96 * 1024}};
    return p;
}

class TrimRunTest : public ::testing::Test {
protected:
    void SetUp() override { Fake = FakeSystem{}; }

    // Every process handle given out was closed once, and before the
    // closing empty line of its block.
    void ExpectEveryProcessHandleClosedOnce() {
        for (HANDLE h : Fake.processHandlesGiven)
            EXPECT_EQ(Fake.closes[h], 1);
        // A refused open gives null or all ones, and neither may be closed as a process handle.
        // The all-ones value is closed just when the snapshot itself was refused. Looking up a
        // handle here adds it to the map with count 0, so a check of closes.size() has to come
        // before such lookups.
        EXPECT_EQ(Fake.closes[nullptr], 0);
        EXPECT_EQ(Fake.closes[INVALID_HANDLE_VALUE], Fake.snapshot == FakeSnapshot::Refused ? 1 : 0);
    }
};

TEST_F(TrimRunTest, WorkedExampleByteForByte) {
    Fake.processes = {Process(508, "C:\\TOOLS\\EDITOR.EXE"), Process(412, "service.exe")};
    Fake.processes[1].openable = false;
    EXPECT_EQ(RunPelmotrine(), 0u);
    EXPECT_EQ(Fake.standardOutput,
              Header + Report({"EDITOR.EXE: 508", "Before: 612 KB", "After : 96 KB", "", "service.exe: 412",
                               "ERROR - PROCEEDING", ""}));
    EXPECT_EQ(Fake.standardError, "");
}

// A notice about the system comes before the first report line; one about
// the snapshot (the Windows provider's self-check) once it is taken, before
// its first entry. Neither changes the report or the exit status.
TEST_F(TrimRunTest, NoticesGoToStandardErrorAndLeaveTheReportAsItIs) {
    Fake.processes = {Process(508, "EDITOR.EXE")};
    EXPECT_EQ(RunPelmotrine(), 0u);
    // Copies, because each row below replaces the fake that holds the originals.
    const std::string report = Fake.standardOutput;
    const std::vector<std::string> plainEvents = Fake.events;
    struct Row {
        const char* system;
        const char* snapshot;
        const char* eventBefore;  // "" where the notice comes first
    } rows[] = {
        {"a line about this system\r\n", "", ""},
        {"", "a line about the snapshot\r\n", "snapshot 2 0"},
    };
    for (const Row& row : rows) {
        SetUp();
        Fake.processes = {Process(508, "EDITOR.EXE")};
        Fake.systemNotice = row.system;
        Fake.snapshotNotice = row.snapshot;
        EXPECT_EQ(RunPelmotrine(), 0u);
        EXPECT_EQ(Fake.standardError, std::string(row.system) + row.snapshot);
        EXPECT_EQ(Fake.standardOutput, report);
        auto notice = std::find(Fake.events.begin(), Fake.events.end(), "stderr");
        // Stops the test if no notice was written, since the next lines step back from this
        // position and erase it.
        ASSERT_NE(notice, Fake.events.end());
        EXPECT_EQ(notice == Fake.events.begin() ? "" : notice[-1], row.eventBefore);
        // With the notice taken out, the remaining events must be those of the plain run, so a
        // notice adds one write and moves nothing else.
        Fake.events.erase(notice);
        EXPECT_EQ(Fake.events, plainEvents);
    }
}

// The two readings and the trim fail independently: a failed step prints its error and the next
// one still runs. A failed reading puts the error behind its own label, while a failed trim gets a
// line of its own between the two.
TEST_F(TrimRunTest, EveryBlockShape) {
    struct Shape {
        bool first, trim, second;
        std::vector<const char*> lines;
    } shapes[] = {
        {true, true, true, {"Before: 612 KB", "After : 96 KB"}},
        {true, false, true, {"Before: 612 KB", "ERROR - PROCEEDING", "After : 96 KB"}},
        {false, true, true, {"Before: ERROR - PROCEEDING", "After : 96 KB"}},
        {true, true, false, {"Before: 612 KB", "After : ERROR - PROCEEDING"}},
        {false, false, false, {"Before: ERROR - PROCEEDING", "ERROR - PROCEEDING", "After : ERROR - PROCEEDING"}},
    };
    for (const Shape& s : shapes) {
        Fake = FakeSystem{};
        // Makes standard output a character device, so each line is written as its own event. The
        // checks below need that to place the close between the After line and the empty line.
        Fake.standardOutputType = FILE_TYPE_CHAR;
        FakeProcess p = Process(7, "a.exe");
        if (!s.first)
            p.readings[0] = FailedReading;
        p.trimWorks = s.trim;
        if (!s.second)
            p.readings[1] = FailedReading;
        Fake.processes = {p};
        EXPECT_EQ(RunPelmotrine(), 0u);
        std::string expected = Header + "a.exe: 7\r\n";
        for (const char* line : s.lines)
            expected += std::string(line) + "\r\n";
        expected += "\r\n";
        EXPECT_EQ(Fake.standardOutput, expected);
        ExpectEveryProcessHandleClosedOnce();
        // The handle is closed after the After line and before the empty line.
        auto close = std::find(Fake.events.begin(), Fake.events.end(), "close process 7");
        ASSERT_NE(close, Fake.events.end());
        EXPECT_EQ(*(close - 1), "write " + std::string(s.lines.back()) + "\r\n");
        EXPECT_EQ(*(close + 1), "write \r\n");
        // The trim is tried once, also when the first reading failed, and is not repeated when it
        // fails itself.
        EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), "trim process 7"), 1);
    }
}

// The walk is empty in two ways: the call for the first entry is missing although a process is
// scripted, or it is there and finds none. Both give the bare heading and status 0.
TEST_F(TrimRunTest, EmptyWalksStillCloseTheSnapshotValueOnce) {
    struct {
        bool firstMissing;
    } cases[] = {{true}, {false}};
    for (auto& c : cases) {
        Fake = FakeSystem{};
        Fake.process32FirstMissing = c.firstMissing;
        if (c.firstMissing)
            Fake.processes = {Process(1, "x.exe")};
        EXPECT_EQ(RunPelmotrine(), 0u);
        EXPECT_EQ(Fake.standardOutput, Header);
        EXPECT_EQ(Fake.closes.size(), 1u);
        EXPECT_EQ(Fake.closes[reinterpret_cast<HANDLE>(0x5000)], 1);
        EXPECT_EQ(Fake.events.front(), "snapshot 2 0");
        // One write-out of 48 bytes at the very end.
        EXPECT_EQ(Fake.writeOuts, std::vector<std::string>{Header});
    }
}

TEST_F(TrimRunTest, ASnapshotNotTakenEndsTheRunAbnormally) {
    // Never an empty walk passed off as complete: the snapshot call's own
    // failure number, or the out-of-memory report where memory ran out.
    struct {
        FakeSnapshot snapshot;
        DWORD number;
        // The value the failed snapshot call gave back, null or all ones. The run still closes it
        // once before it ends.
        HANDLE closed;
        const char* report;
    } cases[] = {
        {FakeSnapshot::Unavailable, 127, nullptr, "EInOutError in Modul pelmotrine.exe bei XXXXXXXX.\r\nE/A-Fehler 127."},
        {FakeSnapshot::Refused, 5, INVALID_HANDLE_VALUE,
         "EInOutError in Modul pelmotrine.exe bei XXXXXXXX.\r\nDateizugriff verweigert."},
        {FakeSnapshot::Refused, 8, INVALID_HANDLE_VALUE,
         "EOutOfMemory in Modul pelmotrine.exe bei XXXXXXXX.\r\nZu wenig Arbeitsspeicher."},
        {FakeSnapshot::Refused, 14, INVALID_HANDLE_VALUE,
         "EOutOfMemory in Modul pelmotrine.exe bei XXXXXXXX.\r\nZu wenig Arbeitsspeicher."},
    };
    for (auto& c : cases) {
        Fake = FakeSystem{};
        Fake.snapshot = c.snapshot;
        Fake.snapshotFailureNumber = c.number;
        Fake.processes = {Process(1, "x.exe")};
        EXPECT_EQ(RunPelmotrine(), 1u) << c.number;
        // The heading went out before the report; no process was visited.
        EXPECT_EQ(Fake.standardOutput, Header);
        // The address in the message depends on the build, so its eight hex digits are masked
        // before the comparison.
        EXPECT_EQ(std::regex_replace(Fake.standardError, std::regex(" bei [0-9A-F]{8}\\."), " bei XXXXXXXX."),
                  std::string("Exception ") + c.report + "\r\n\r\n");
        EXPECT_EQ(Fake.closes.size(), 1u);
        EXPECT_EQ(Fake.closes[c.closed], 1);
        EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), "open 1 1296 0"), 0);
    }
}

// The first entry is already in hand when the call for the next one turns out to be missing, so
// its block is complete and the walk ends there without an error.
TEST_F(TrimRunTest, OnlyNextMissingReportsTheFirstProcessInFull) {
    Fake.process32NextMissing = true;
    Fake.processes = {Process(11, "first.exe"), Process(12, "second.exe")};
    EXPECT_EQ(RunPelmotrine(), 0u);
    EXPECT_EQ(Fake.standardOutput, Header + Report({"first.exe: 11", "Before: 612 KB", "After : 96 KB", ""}));
}

// An open can be refused with null or with an all-ones handle, and both must count as refused.
// Taking all ones for a real handle would lead to readings, a trim and a second close.
TEST_F(TrimRunTest, RefusedOpensGiveThreeLineBlocksAndNoClose) {
    FakeProcess zero = Process(0, "[System Process]");
    zero.openable = false;
    FakeProcess allOnes = Process(4, "System");
    allOnes.openGivesAllOnes = true;
    Fake.processes = {zero, allOnes};
    EXPECT_EQ(RunPelmotrine(), 0u);
    EXPECT_EQ(Fake.standardOutput,
              Header + Report({"[System Process]: 0", "ERROR - PROCEEDING", "", "System: 4", "ERROR - PROCEEDING", ""}));
    EXPECT_EQ(std::count_if(Fake.events.begin(), Fake.events.end(),
                            [](const std::string& e) { return e.rfind("read", 0) == 0 || e.rfind("trim", 0) == 0; }),
              0);
    ExpectEveryProcessHandleClosedOnce();
    EXPECT_EQ(std::count_if(Fake.events.begin(), Fake.events.end(),
                            [](const std::string& e) { return e.rfind("close", 0) == 0; }),
              1);  // the snapshot alone
}

TEST_F(TrimRunTest, OpensByIdWithTheTrimRightsAndKeepsTheSizeFields) {
    Fake.processes = {Process(5, "a"), Process(6, "b"), Process(7, "c")};
    EXPECT_EQ(RunPelmotrine(), 0u);
    EXPECT_NE(std::find(Fake.events.begin(), Fake.events.end(), "open 6 1296 0"), Fake.events.end());
    // Three processes take four walk calls: one for the first entry and three for the next, the
    // last of which finds nothing. The size field must be right at each call, so filling in an
    // entry must not disturb it.
    ASSERT_EQ(Fake.dwSizeSeen.size(), 4u);
    for (DWORD size : Fake.dwSizeSeen)
        EXPECT_EQ(size, sizeof(PROCESSENTRY32));
    for (DWORD cb : Fake.cbSeen)
        EXPECT_EQ(cb, sizeof(PROCESS_MEMORY_COUNTERS));
    ExpectEveryProcessHandleClosedOnce();
}

// Each system and kind of run asks only what its steps take; the plain run
// what it always has, once a process.
TEST(ProcessRights, Rows) {
    constexpr DWORD Limited = PROCESS_QUERY_LIMITED_INFORMATION, Query = PROCESS_QUERY_INFORMATION,
                    Quota = PROCESS_SET_QUOTA, Read = PROCESS_VM_READ, Priority = PROCESS_SET_INFORMATION;
    struct {
        RightsFinding finding;
        DWORD step, measure;
    } rows[] = {
        // plain run, measurement's rights, dry run, sets a priority
        {{true, Limited, false, false}, Query | Quota | Read, 0},
        {{true, Query | Read, false, false}, Query | Quota | Read, 0},
        {{true, 0, false, false}, Query | Quota | Read, 0},
        {{false, Limited, false, false}, Limited | Quota, Limited},               // Vista and later
        {{false, Limited, true, false}, Limited | Quota | Query | Read, Limited}, // the page list's too
        {{false, Limited, false, true}, Limited | Quota | Priority, Limited},
        {{false, Query | Read, false, false}, Query | Quota | Read, Query | Read}, // XP
        {{false, Query | Read, true, true}, Query | Quota | Read | Priority, Query | Read},
        {{false, 0, false, false}, Query | Quota | Read, 0},                      // Linux weighs none
        {{false, 0, true, false}, Query | Quota | Read, 0},
    };
    for (auto& row : rows) {
        ProcessRights rights = RightsOf(row.finding);
        EXPECT_EQ(rights.step, row.step);
        EXPECT_EQ(rights.measure, row.measure);
    }
}

// With options, on Vista and later: a process that refuses the trim's
// rights still shows its Before and After where it grants the
// measurement's, with the step's failure between them; one that grants
// none gets the refused block. The plain run opens once, as it always has.
TEST_F(TrimRunTest, AProcessThatRefusesTheTrimIsStillMeasuredByARunWithOptions) {
    auto script = [] {
        Fake = FakeSystem{};
        Fake.measurementAccess = PROCESS_QUERY_LIMITED_INFORMATION;
        Fake.processes = {Process(1, "open.exe"), Process(2, "protected.exe"), Process(3, "closed.exe")};
        Fake.processes[1].grants = PROCESS_QUERY_LIMITED_INFORMATION;
        Fake.processes[2].openable = false;
    };
    script();
    EXPECT_EQ(RunPelmotrineWith({"--totals"}), 0u);
    std::string blocks = Header + Report({"open.exe: 1", "Before: 612 KB", "After : 96 KB", "", "protected.exe: 2",
                                          "Before: 612 KB", "ERROR - PROCEEDING", "After : 96 KB", "",
                                          "closed.exe: 3", "ERROR - PROCEEDING", ""});
    EXPECT_EQ(Fake.standardOutput.rfind(blocks, 0), 0u) << Fake.standardOutput;
    EXPECT_TRUE(Fake.standardOutput.find(Report({"Refused: 1", "Ended: 0", "Failed: 1"})) != std::string::npos);
    std::vector<std::string> opens;
    for (const std::string& e : Fake.events) {
        if (e.rfind("open ", 0) == 0)
            opens.push_back(e);
    }
    EXPECT_EQ(opens, (std::vector<std::string>{"open 1 4352 0", "open 2 4352 0", "open 2 4096 0", "open 3 4352 0",
                                               "open 3 4096 0"}));
    EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), "trim process 2"), 0);
    ExpectEveryProcessHandleClosedOnce();
    script();
    EXPECT_EQ(RunPelmotrine(), 0u);
    EXPECT_TRUE(Fake.standardOutput.find(Report({"protected.exe: 2", "ERROR - PROCEEDING", ""})) != std::string::npos);
    EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), "open 2 1296 0"), 1);
    EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), "open 2 4096 0"), 0);
}

// Whether the run asked anything of the process with this id.
bool Touched(DWORD id) {
    std::string handle = "process " + std::to_string(id);
    return std::any_of(Fake.events.begin(), Fake.events.end(), [&](const std::string& e) {
        return e.rfind("open " + std::to_string(id) + " ", 0) == 0 || e.find(handle) != std::string::npos;
    });
}

TEST(MemoryCondition, NothingIsTouchedUnlessMemoryIsShort) {
    struct {
        const char* percent;
        std::uint64_t available;
        unsigned status;
        const char* line;  // or none for a run
    } rows[] = {
        {"25", 4ull << 30, 3, "Memory available: 4194304 KB of 16777216 KB (25 %), not below 25 %: nothing touched\r\n"},
        {"26", 4ull << 30, 0, nullptr},
        {"100", 16ull << 30, 3, "Memory available: 16777216 KB of 16777216 KB (100 %), not below 100 %: nothing touched\r\n"},
        {"100", (16ull << 30) - 1, 0, nullptr},
        {"1", 0, 0, nullptr},
    };
    for (auto& row : rows) {
        Fake = FakeSystem{};
        Fake.availableMemory = row.available;
        Fake.processes = {Process(1, "a")};
        EXPECT_EQ(RunPelmotrineWith({"--if-available-below", row.percent, "--dry-run"}), row.status) << row.percent;
        if (row.line != nullptr) {
            EXPECT_EQ(Fake.standardOutput, row.line);
            EXPECT_FALSE(std::any_of(Fake.events.begin(), Fake.events.end(),
                                     [](const std::string& e) { return e.rfind("snapshot", 0) == 0; }));
        } else {
            EXPECT_EQ(Fake.standardOutput.rfind(Header, 0), 0u);
            EXPECT_TRUE(Touched(1));
        }
    }
    // Where memory cannot be read, nothing is touched and the run fails.
    Fake = FakeSystem{};
    Fake.memoryStatusWorks = false;
    Fake.processes = {Process(1, "a")};
    EXPECT_EQ(RunPelmotrineWith({"--if-available-below", "50"}), 1u);
    EXPECT_NE(Fake.standardError.find("EInOutError"), std::string::npos);
    EXPECT_FALSE(Touched(1));
    // A run that waits asks again after the wait, and only then starts its
    // report: memory that is no longer short ends it with nothing trimmed.
    struct {
        std::uint64_t before, after;
        unsigned status;
        bool waited, trimmed;
    } waits[] = {
        {1ull << 30, 8ull << 30, 3, true, false},
        {1ull << 30, 1ull << 30, 0, true, true},
        {8ull << 30, 1ull << 30, 3, false, false},
    };
    for (auto& w : waits) {
        Fake = FakeSystem{};
        Fake.availableMemory = w.before;
        Fake.availableMemoryAfterSleep = w.after;
        Fake.processes = {Process(1, "a")};
        Fake.processes[0].activity = {5, 5};  // idle through the wait
        EXPECT_EQ(RunPelmotrineWith({"--if-available-below", "20", "--idle", "5"}), w.status) << w.before << w.after;
        EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), "sleep 5000"), w.waited ? 1 : 0);
        EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), "memory status"), w.waited ? 2 : 1);
        EXPECT_EQ(Fake.standardOutput.rfind(Header, 0) == 0, w.trimmed) << Fake.standardOutput;
        EXPECT_EQ(std::any_of(Fake.events.begin(), Fake.events.end(),
                              [](const std::string& e) { return e.rfind("trim", 0) == 0; }),
                  w.trimmed);
        if (!w.trimmed) {
            EXPECT_EQ(Fake.standardOutput.rfind("Memory available: ", 0), 0u) << Fake.standardOutput;
        }
    }
    // And a plain run never asks.
    Fake = FakeSystem{};
    Fake.processes = {Process(1, "a")};
    EXPECT_EQ(RunPelmotrine(), 0u);
    EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), "memory status"), 0);
}

}  // namespace
