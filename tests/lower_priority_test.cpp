// Runs under --lower-priority against the scripted fake, as on Windows 8 and
// later (a memory priority per process, no record of page use): which
// process is lowered instead of emptied, which one a later run sets back by
// the receipt, and the calls, blocks and records of each.
#include <gtest/gtest.h>

#include <algorithm>

#include "pelmotrine/trim_choice.h"
#include "tests/run_program.h"

namespace {

constexpr const char* StatePath = "C:\\ProgramData\\Pelmotrine\\receipt.txt";
// Windows 8 and later measure with the limited right; the trim adds
// PROCESS_SET_QUOTA, a priority PROCESS_SET_INFORMATION.
constexpr DWORD MeasureAccess = PROCESS_QUERY_LIMITED_INFORMATION;
constexpr DWORD PriorityAccess = MeasureAccess | PROCESS_SET_QUOTA | PROCESS_SET_INFORMATION;

TEST(PriorityStep, Rows) {
    using C = TrimChoice;
    struct {
        PriorityFinding finding;
        bool setBack, lower;
    } rows[] = {
        // lower asked, low earlier, trim choice
        {{false, false, C::Whole}, false, false},
        {{false, false, C::UnusedRanges}, false, false},
        {{false, true, C::Whole}, true, false},         // no longer asked: set back, then trimmed
        {{false, true, C::NotMarked}, true, false},
        {{true, false, C::Whole}, false, true},
        {{true, true, C::Whole}, false, true},          // still idle: lowered again
        {{true, true, C::UnusedRanges}, true, false},   // busy again
        {{true, false, C::UnusedRanges}, false, false}, // busy, never lowered: the ranges decide
        {{true, true, C::NotMarked}, false, false},     // not tested: stays low
        {{true, false, C::NotMarked}, false, false},
    };
    for (auto& row : rows) {
        PriorityStep step = PriorityStepOf(row.finding);
        EXPECT_EQ(step.setBack, row.setBack);
        EXPECT_EQ(step.lower, row.lower);
    }
}

FakeProcess Process(DWORD id, std::vector<std::uint64_t> activity) {
    FakeProcess p;
    p.id = id;
    p.exeFile = "p" + std::to_string(id) + ".exe";
    p.readings = {{612 * 1024}, {600 * 1024}};
    p.activity = std::move(activity);
    p.inUseBytes = 612 * 1024;
    return p;
}

// Windows 8 and later: idle p1 and p3, busy p2, p3 refuses the priority.
void ScriptWindows(std::uint64_t p1Activity = 100) {
    Fake = FakeSystem{};
    Fake.hasUnits = false;
    Fake.hasMemoryPriority = true;
    Fake.measurementAccess = MeasureAccess;
    Fake.trimLeavesSharedPages = false;
    Fake.processes = {Process(1, {100, p1Activity}), Process(2, {100, 250}), Process(3, {100, 100})};
    Fake.processes[2].priorityWorks = false;
}

std::size_t Count(const std::string& event) { return std::count(Fake.events.begin(), Fake.events.end(), event); }

// The opens of process `id` that ask for the right to set its priority.
std::size_t OpensToSetPriority(DWORD id) {
    std::string prefix = "open " + std::to_string(id) + " ";
    return std::count_if(Fake.events.begin(), Fake.events.end(), [&](const std::string& e) {
        return e.rfind(prefix, 0) == 0 && (std::stoul(e.substr(prefix.size())) & PROCESS_SET_INFORMATION) != 0;
    });
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(LowerPriority, AnIdleProcessIsLoweredInsteadOfEmptiedAndTheReceiptKeepsIt) {
    ScriptWindows();
    EXPECT_EQ(RunPelmotrineWith({"--lower-priority", "--idle", "5", "--state", StatePath, "--totals", "--json",
                                 "C:\\run.json"}),
              0u);
    const std::string& out = Fake.standardOutput;
    EXPECT_TRUE(Contains(out, Report({"p1.exe: 1", "Before: 612 KB", "MEMORY PRIORITY VERY LOW - TAKEN FIRST WHEN NEEDED",
                                      "After : 600 KB", ""})))
        << out;
    EXPECT_TRUE(Contains(out, Report({"p2.exe: 2", "Before: 612 KB", "IN USE - LEFT AS IT IS", "In use: 612 KB",
                                      "After : 600 KB", ""})));
    EXPECT_TRUE(Contains(out, Report({"p3.exe: 3", "Before: 612 KB", "ERROR - PROCEEDING", "After : 600 KB", ""})));
    EXPECT_TRUE(Contains(out, Report({"Lowered in memory priority: 1", "Would lower: 0"})));
    // The very-low priority, by the one class, on a handle with the right to
    // set it; no working set is emptied and none but the busy one is tested.
    EXPECT_EQ(Count("priority process 1 0 1"), 1u);
    EXPECT_EQ(Count("priority process 3 0 1"), 1u);
    EXPECT_FALSE(std::any_of(Fake.events.begin(), Fake.events.end(), [](const std::string& e) {
        return e.rfind("trim ", 0) == 0 || e.rfind("priority process 2", 0) == 0;
    }));
    EXPECT_EQ(Count("open 1 " + std::to_string(PriorityAccess) + " 0"), 1u);
    EXPECT_EQ(Fake.files[StatePath], "pelmotrine receipt 2\nboot boot-a\ntime 1766660005\ngiven 0\n"
                                     "1 1000 0 600 50 - L 0 0 0\n");
    const std::string& json = Fake.files["C:\\run.json"];
    EXPECT_TRUE(Contains(json, "\"pid\": 1, \"outcome\": \"lowered\", \"memory_priority\": \"lowered\"")) << json;
    EXPECT_TRUE(Contains(json, "\"pid\": 2, \"outcome\": \"in-use\", \"memory_priority\": null"));
    EXPECT_TRUE(Contains(json, "\"pid\": 3, \"outcome\": \"failed\", \"memory_priority\": null"));
}

// The second run after the one above, with p1 as `p1Activity` says and
// `arguments` of its own.
void RunAgain(std::uint64_t p1Activity, std::vector<const char*> arguments) {
    ScriptWindows(p1Activity);
    Fake.processes.resize(1);
    Fake.files[StatePath] = "pelmotrine receipt 1\nboot boot-a\ntime 1766660005\ngiven 0\n1 1000 0 600 50 L 0 0 0\n";
    Fake.clock += 600;
    EXPECT_EQ(RunPelmotrineWith(std::move(arguments)), 0u);
}

TEST(LowerPriority, ALaterRunSetsBackWhatItLoweredOnceItIsBusyOrNoLongerAsked) {
    struct {
        std::uint64_t activity;
        std::vector<const char*> arguments;
        std::vector<const char*> block;  // between Before and After
        std::vector<std::string> calls;  // of the priority, in order
        bool trimmed;
        const char* receiptLine;  // p1's next line, or none
    } cases[] = {
        // Busy again: set back, and left in use.
        {250, {"--lower-priority", "--idle", "5", "--state", StatePath},
         {"MEMORY PRIORITY BACK TO NORMAL", "IN USE - LEFT AS IT IS", "In use: 612 KB"},
         {"priority process 1 0 5"}, false, nullptr},
        // Still idle: lowered again, and kept.
        {100, {"--lower-priority", "--idle", "5", "--state", StatePath},
         {"MEMORY PRIORITY VERY LOW - TAKEN FIRST WHEN NEEDED"}, {"priority process 1 0 1"}, false,
         "1 1000 0 600 50 - L 0 0 0\n"},
        // No longer asked: set back, then emptied as any run does.
        {100, {"--state", StatePath}, {"MEMORY PRIORITY BACK TO NORMAL"}, {"priority process 1 0 5"}, true,
         "1 1000 12 600 50 - T 0 0 0\n"},
        // A dry run says what it would do and does nothing.
        {250, {"--lower-priority", "--idle", "5", "--state", StatePath, "--dry-run"},
         {"DRY RUN - WOULD SET MEMORY PRIORITY BACK TO NORMAL", "IN USE - LEFT AS IT IS", "In use: 612 KB"}, {},
         false, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] : c.arguments[0]);
        RunAgain(c.activity, c.arguments);
        std::string expected = Report({"p1.exe: 1", "Before: 612 KB"});
        for (const char* line : c.block)
            expected += Report({line});
        expected += Report({"After : 600 KB", ""});
        EXPECT_TRUE(Contains(Fake.standardOutput, expected)) << Fake.standardOutput;
        std::vector<std::string> calls;
        for (const std::string& e : Fake.events) {
            if (e.rfind("priority ", 0) == 0)
                calls.push_back(e);
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(Count("trim process 1"), c.trimmed ? 1u : 0u);
        EXPECT_EQ(OpensToSetPriority(1), 1u);
        // No came-back line: a lowering gave nothing.
        EXPECT_FALSE(Contains(Fake.standardOutput, "Came back"));
        const std::string& receipt = Fake.files[StatePath];
        bool dry = c.arguments.back() == std::string("--dry-run");
        if (dry) {
            EXPECT_TRUE(Contains(receipt, "1 1000 0 600 50 L 0 0 0\n"));  // as it was
        } else {
            EXPECT_EQ(Contains(receipt, "\n1 1000 "), c.receiptLine != nullptr) << receipt;
            if (c.receiptLine != nullptr) {
                EXPECT_TRUE(Contains(receipt, c.receiptLine)) << receipt;
            }
        }
    }
}

// A process left low that the run does not open (the choice leaves it out
// now, or it refuses the open) is not touched, and stays in the receipt for
// a run that can set it back; one that refuses the priority's right is
// refused whole, never opened without it.
TEST(LowerPriority, ALoweredProcessTheRunDoesNotOpenStaysInTheReceipt) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "not chosen");
        ScriptWindows(250);
        Fake.processes.resize(1);
        Fake.processes[0].openable = !refused;
        Fake.files[StatePath] = "pelmotrine receipt 1\nboot boot-a\ntime 1766660005\ngiven 0\n1 1000 0 600 50 L 0 0 0\n";
        Fake.clock += 600;
        std::vector<const char*> arguments = {"--idle", "5", "--state", StatePath};
        if (!refused)
            arguments.push_back("--exclude=p1.exe");
        EXPECT_EQ(RunPelmotrineWith(arguments), 0u);
        EXPECT_EQ(Count("open 1 " + std::to_string(PriorityAccess) + " 0"), refused ? 1u : 0u);
        // The mark's, and the measurement's after the step's was refused.
        EXPECT_EQ(Count("open 1 " + std::to_string(MeasureAccess) + " 0"), refused ? 2u : 0u);
        EXPECT_FALSE(std::any_of(Fake.events.begin(), Fake.events.end(),
                                 [](const std::string& e) { return e.rfind("priority ", 0) == 0; }));
        EXPECT_TRUE(Contains(Fake.files[StatePath], "\n1 1000 0 600 50 - L 0 0 600\n")) << Fake.files[StatePath];
    }
}

// Without --lower-priority and without a receipt that names a process left
// low, no run asks for the right to set a priority.
TEST(LowerPriority, NoOtherRunAsksForTheRightToSetIt) {
    for (std::vector<const char*> arguments :
         {std::vector<const char*>{}, {"--idle", "5", "--state", StatePath}, {"--dry-run", "--totals"}}) {
        ScriptWindows();
        EXPECT_EQ(RunPelmotrineWith(arguments), 0u);
        for (const std::string& e : Fake.events) {
            if (e.rfind("open ", 0) == 0) {
                DWORD access = static_cast<DWORD>(std::stoul(e.substr(e.find(' ', 5) + 1)));
                EXPECT_EQ(access & PROCESS_SET_INFORMATION, 0u) << e;
            }
        }
    }
}

}  // namespace
