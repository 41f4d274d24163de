// Runs under --idle and --dry-run against the scripted fake: which process
// is trimmed whole, by its unused ranges or not at all, and the line each
// block says it with.
#include <gtest/gtest.h>

#include <algorithm>

#include "pelmotrine/trim_choice.h"
#include "tests/run_program.h"

namespace {

FakeProcess Process(DWORD id, std::vector<std::uint64_t> activity, DWORD unusedRanges = 0) {
    FakeProcess p;
    p.id = id;
    p.exeFile = "p" + std::to_string(id);
    p.readings = {{612 * 1024}, {96 * 1024}};
    p.activity = std::move(activity);
    p.unusedRanges = unusedRanges;
    p.estimateBytes = 500 * 1024;
    return p;
}

std::size_t Count(const std::string& event) { return std::count(Fake.events.begin(), Fake.events.end(), event); }

bool AnyEventStarts(const char* prefix) {
    return std::any_of(Fake.events.begin(), Fake.events.end(),
                       [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}

TEST(TrimChoice, Rows) {
    using C = TrimChoice;
    struct {
        IdleFinding finding;
        TrimChoice choice;
    } rows[] = {
        // idle run, nothing could leave, marked, activity read, unchanged, page use kept
        {{false, false, false, false, false, false}, C::Whole},
        {{false, false, true, true, false, true}, C::Whole},
        {{true, false, false, true, true, false}, C::NotMarked},
        {{true, false, false, false, false, true}, C::NotMarked},
        {{true, false, true, true, true, false}, C::Whole},
        {{true, false, true, true, true, true}, C::UnusedRanges},  // others may have used it
        {{true, false, true, true, false, false}, C::UnusedRanges},
        {{true, false, true, true, false, true}, C::UnusedRanges},
        {{true, false, true, false, false, false}, C::UnusedRanges},
        {{true, false, true, false, true, true}, C::UnusedRanges},
        {{true, true, false, false, false, true}, C::NothingToTake},  // neither marked nor read
        {{true, true, false, false, false, false}, C::NothingToTake},
        {{false, true, false, false, false, true}, C::Whole},         // no idle run marks nothing
    };
    for (auto& row : rows)
        EXPECT_EQ(TrimChoiceOf(row.finding), row.choice);
}

// One process of each kind the idle test tells apart, in snapshot order.
void ScriptEveryKind() {
    Fake = FakeSystem{};
    Fake.processes = {
        Process(1, {100, 100}),     // did not run: trimmed whole
        Process(2, {100, 250}, 3),  // ran, three ranges unused: those alone
        Process(3, {100, 250}, 0),  // ran, every range used: left
        Process(4, {100, 100}),     // its page use could not be reset: left
        Process(5, {}),             // its activity could not be read: left
        Process(6, {100}, 1),       // activity gone at the walk: ranges decide
        Process(7, {100, 250}, 1),  // the ranges cannot be found
        Process(8, {100, 250}, 1),  // their page-out is refused
        Process(9, {100, 100}),     // cannot be opened
    };
    Fake.processes[3].pageUseResets = false;
    Fake.processes[6].findWorks = false;
    Fake.processes[7].emptyUnusedWorks = false;
    Fake.processes[8].openable = false;
    // What the blocks say beside the step: in use, and a dry run's estimate.
    Fake.processes[1].inUseBytes = 112 * 1024;
    Fake.processes[2].inUseBytes = 612 * 1024;
    Fake.processes[5].estimateBytes = 0;
    Fake.processes[7].estimateBytes = std::nullopt;
}

TEST(IdleRun, EachProcessGetsTheStepItsMarkAllows) {
    ScriptEveryKind();
    EXPECT_EQ(RunPelmotrineWith({"--idle", "2"}), 0u);
    EXPECT_EQ(Fake.standardOutput,
              Header + Report({"p1: 1", "Before: 612 KB", "After : 96 KB", "",
                               "p2: 2", "Before: 612 KB", "In use: 112 KB", "After : 96 KB", "",
                               "p3: 3", "Before: 612 KB", "IN USE - LEFT AS IT IS", "In use: 612 KB", "After : 96 KB", "",
                               "p4: 4", "Before: 612 KB", "NOT MARKED - LEFT AS IT IS", "After : 96 KB", "",
                               "p5: 5", "Before: 612 KB", "NOT MARKED - LEFT AS IT IS", "After : 96 KB", "",
                               "p6: 6", "Before: 612 KB", "After : 96 KB", "",
                               "p7: 7", "Before: 612 KB", "ERROR - PROCEEDING", "After : 96 KB", "",
                               "p8: 8", "Before: 612 KB", "ERROR - PROCEEDING", "After : 96 KB", "",
                               "p9: 9", "ERROR - PROCEEDING", ""}));
    // Every mark is set before the one wait, and nothing is trimmed before it.
    auto wait = std::find(Fake.events.begin(), Fake.events.end(), "sleep 2000");
    ASSERT_NE(wait, Fake.events.end());
    EXPECT_EQ(Count("sleep 2000"), 1u);
    for (auto e = Fake.events.begin(); e != wait; ++e) {
        EXPECT_NE(e->rfind("trim", 0), 0u) << *e;
        EXPECT_NE(e->rfind("write", 0), 0u) << *e;  // the heading waits in the buffer
        EXPECT_NE(e->rfind("find", 0), 0u) << *e;
    }
    EXPECT_EQ(std::count_if(Fake.events.begin(), wait, [](const std::string& e) { return e.rfind("reset", 0) == 0; }),
              7);  // all but the one whose activity could not be read, and the one that cannot be opened
    // The whole trim for the idle process alone; the ranges for those that ran.
    EXPECT_EQ(Count("trim process 1"), 1u);
    EXPECT_EQ(Count("trim unused process 2"), 1u);
    EXPECT_EQ(Count("trim unused process 6"), 1u);
    EXPECT_EQ(Count("trim unused process 8"), 1u);
    for (DWORD left : {3, 4, 5, 7}) {
        EXPECT_EQ(Count("trim process " + std::to_string(left)), 0u) << left;
        EXPECT_EQ(Count("trim unused process " + std::to_string(left)), 0u) << left;
    }
    EXPECT_EQ(Count("find process 4"), 0u);  // never tested, so never looked at
    for (HANDLE h : Fake.processHandlesGiven)
        EXPECT_EQ(Fake.closes[h], 2);  // once after its mark, once after its block
}

TEST(IdleRun, WherePageUseIsRecordedAProcessThatDidNotRunIsTestedByItsRanges) {
    ScriptEveryKind();
    Fake.keepsPageUse = true;
    Fake.processes[0].unusedRanges = 0;  // others used all of its memory
    EXPECT_EQ(RunPelmotrineWith({"--idle", "2"}), 0u);
    EXPECT_NE(Fake.standardOutput.find(Report({"p1: 1", "Before: 612 KB", "IN USE - LEFT AS IT IS", "After : 96 KB"})),
              std::string::npos);
    EXPECT_EQ(Count("find process 1"), 1u);
    for (int id = 1; id <= 9; ++id)
        EXPECT_EQ(Count("trim process " + std::to_string(id)), 0u) << id;
}

// A process whose ranges hold nothing that could leave is neither marked nor
// read: its block says it had nothing to take, in a dry run too. A test that
// fails tests nothing: that process is marked and read as any other.
TEST(IdleRun, AProcessWithNothingThatCouldLeaveIsNeitherMarkedNorRead) {
    for (bool dry : {false, true}) {
        SCOPED_TRACE(dry ? "dry run" : "run");
        ScriptEveryKind();
        Fake.keepsPageUse = true;
        Fake.processes[1].nothingCouldLeave = true;
        Fake.processes[2].leaveTestWorks = false;
        std::vector<const char*> arguments = {"--idle", "2"};
        if (dry)
            arguments.push_back("--dry-run");
        EXPECT_EQ(RunPelmotrineWith(arguments), 0u);
        EXPECT_NE(Fake.standardOutput.find(Report({"p2: 2", "Before: 612 KB", "NOTHING TO TAKE - LEFT AS IT IS",
                                                   "After : 96 KB", ""})),
                  std::string::npos)
            << Fake.standardOutput;
        EXPECT_NE(Fake.standardOutput.find(Report({"p3: 3", "Before: 612 KB", "IN USE - LEFT AS IT IS"})),
                  std::string::npos);
        EXPECT_EQ(Count("could leave process 2"), 1u);
        for (const char* call : {"activity process 2", "reset process 2", "find process 2", "trim unused process 2"})
            EXPECT_EQ(Count(call), 0u) << call;
        EXPECT_EQ(Count("reset process 3"), 1u);
        EXPECT_EQ(Count("find process 3"), 1u);
    }
}

TEST(IdleRun, ADryRunSaysWhatItWouldDoAndTrimsNothing) {
    ScriptEveryKind();
    EXPECT_EQ(RunPelmotrineWith({"--dry-run", "--idle", "2"}), 0u);
    EXPECT_EQ(Fake.standardOutput,
              Header + Report({"p1: 1", "Before: 612 KB", "DRY RUN - WOULD TRIM", "Estimate: 500 KB", "After : 96 KB", "",
                               "p2: 2", "Before: 612 KB", "DRY RUN - WOULD TRIM UNUSED RANGES", "Estimate: 500 KB",
                               "In use: 112 KB", "After : 96 KB", "",
                               "p3: 3", "Before: 612 KB", "IN USE - LEFT AS IT IS", "In use: 612 KB", "After : 96 KB", "",
                               "p4: 4", "Before: 612 KB", "NOT MARKED - LEFT AS IT IS", "After : 96 KB", "",
                               "p5: 5", "Before: 612 KB", "NOT MARKED - LEFT AS IT IS", "After : 96 KB", "",
                               // Its estimate is nothing: it says so.
                               "p6: 6", "Before: 612 KB", "NOTHING TO TAKE - LEFT AS IT IS", "Estimate: 0 KB",
                               "After : 96 KB", "",
                               "p7: 7", "Before: 612 KB", "ERROR - PROCEEDING", "After : 96 KB", "",
                               "p8: 8", "Before: 612 KB", "DRY RUN - WOULD TRIM UNUSED RANGES",
                               "Estimate: ERROR - PROCEEDING", "After : 96 KB", "",
                               "p9: 9", "ERROR - PROCEEDING", ""}));
    EXPECT_FALSE(AnyEventStarts("trim"));
    EXPECT_EQ(Count("sleep 2000"), 1u);
}

TEST(IdleRun, APlainDryRunMarksNothingAndWaitsForNothing) {
    ScriptEveryKind();
    EXPECT_EQ(RunPelmotrineWith({"--dry-run"}), 0u);
    std::string expected = Header;
    for (int id = 1; id <= 8; ++id) {
        const char* estimate = id == 6 ? "Estimate: 0 KB" : id == 8 ? "Estimate: ERROR - PROCEEDING" : "Estimate: 500 KB";
        expected += Report({("p" + std::to_string(id) + ": " + std::to_string(id)).c_str(), "Before: 612 KB",
                            id == 6 ? "NOTHING TO TAKE - LEFT AS IT IS" : "DRY RUN - WOULD TRIM", estimate,
                            "After : 96 KB", ""});
    }
    expected += Report({"p9: 9", "ERROR - PROCEEDING", ""});
    EXPECT_EQ(Fake.standardOutput, expected);
    for (const char* call : {"trim", "sleep", "activity", "reset", "find"})
        EXPECT_FALSE(AnyEventStarts(call)) << call;
}

// On a terminal the wait shows the seconds left on one line that it
// rewrites, and clears it; the report is as it would be anywhere.
TEST(IdleRun, AWaitOnATerminalShowsItself) {
    ScriptEveryKind();
    EXPECT_EQ(RunPelmotrineWith({"--idle", "2"}), 0u);
    std::string report = Fake.standardOutput;
    EXPECT_EQ(Fake.standardError, "");
    ScriptEveryKind();
    Fake.standardErrorIsTerminal = true;
    EXPECT_EQ(RunPelmotrineWith({"--idle", "2"}), 0u);
    EXPECT_EQ(Fake.standardOutput, report);
    std::string first = "\rpelmotrine.exe: waiting 2 s to see what each process uses (--idle)";
    EXPECT_EQ(Fake.standardError, first + "\rpelmotrine.exe: waiting 1 s to see what each process uses (--idle)" +
                                      "\r" + std::string(first.size() - 1, ' ') + "\r");
    EXPECT_EQ(Count("sleep 1000"), 2u);
}

TEST(IdleRun, APlainRunAsksNothingOfTheIdleTest) {
    ScriptEveryKind();
    EXPECT_EQ(RunPelmotrine(), 0u);
    for (const char* call : {"sleep", "activity", "reset", "find", "trim unused"})
        EXPECT_FALSE(AnyEventStarts(call)) << call;
    EXPECT_EQ(Count("trim process 3"), 1u);
}

}  // namespace
