// The totals, the receipt and the document of a run against the scripted
// fake: what they say, how the next run reads the receipt, the sparing
// rule, and a receipt or a document that goes wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "pelmotrine/receipt.h"
#include "pelmotrine/run_document.h"
#include "tests/run_program.h"

namespace {

constexpr const char* StatePath = "/var/lib/pelmotrine/state";

// Scripts the two working-set readings a visit takes, Before and then After. They are given in KB
// and stored in bytes, so a test can compare its numbers directly with the KB lines of the report.
FakeProcess Process(DWORD id, SIZE_T beforeKb, SIZE_T afterKb) {
    FakeProcess p;
    p.id = id;
    p.exeFile = "p" + std::to_string(id);
    p.readings = {{beforeKb * 1024}, {afterKb * 1024}};
    return p;
}

std::string Receipt(std::initializer_list<const char*> entries, const char* boot = "boot-a", int version = 2) {
    std::string text = "pelmotrine receipt " + std::to_string(version) + "\nboot " + boot + "\ntime 1766659940\ngiven 2000\n";
    for (const char* entry : entries)
        text += std::string(entry) + "\n";
    return text;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Receipt, ReadsItsOwnTextAndRefusesAnythingElse) {
    struct {
        std::string text;
        ReceiptFault fault;
        unsigned line;
    } rows[] = {
        {Receipt({"7 1000 800 200 50 3 T 0 0 0"}), ReceiptFault::Usable, 5},
        {Receipt({}), ReceiptFault::Usable, 4},
        {"", ReceiptFault::Empty, 1},
        {"{\"version\": 1}\n", ReceiptFault::Foreign, 1},
        {"pelmotrine receipt 3\nboot x\n", ReceiptFault::OtherVersion, 1},
        {"pelmotrine receipt 2\nboot x\ntime 1\n", ReceiptFault::Corrupt, 4},            // no total
        // No major faults known; one of the version before them, which had
        // none, and its line with them, which it never wrote.
        {Receipt({"7 1000 800 200 50 - T 0 0 0"}), ReceiptFault::Usable, 5},
        {Receipt({"7 1000 800 200 50 T 0 0 0"}, "boot-a", 1), ReceiptFault::Usable, 5},
        {Receipt({"7 1000 800 200 50 3 T 0 0 0"}, "boot-a", 1), ReceiptFault::Corrupt, 5},
        {Receipt({"7 1000 800 200 50 x T 0 0 0"}), ReceiptFault::Corrupt, 5},
        {Receipt({"7 1000 800 200 50 3 T 0 0"}), ReceiptFault::Corrupt, 5},                 // a field short
        {Receipt({"7 1000 800 200 50 3 X 0 0 0"}), ReceiptFault::Corrupt, 5},               // no such kind
        {Receipt({"7 1000 0 200 50 3 L 0 0 0"}), ReceiptFault::Usable, 5},                  // left low
        {Receipt({"7 1000 -800 200 50 3 T 0 0 0"}), ReceiptFault::Corrupt, 5},              // no sign
        {Receipt({"7 1000 800 200 50 3 T 9 0 0"}), ReceiptFault::Corrupt, 5},               // level past the cap
        {Receipt({"4294967296 1 1 1 1 3 T 0 0 0"}), ReceiptFault::Corrupt, 5},              // pid past 32 bits
        {Receipt({"7 18446744073709551616 1 1 1 3 T 0 0 0"}), ReceiptFault::Corrupt, 5},    // wraps
        {Receipt({"7 1 1 1 1 3 T 0 0 0", "7 2 1 1 1 3 T 0 0 0"}), ReceiptFault::Corrupt, 0},  // a pid twice
        {Receipt({"7 1 1 1 1 3 T 0 0 0 "}), ReceiptFault::Corrupt, 5},                      // a blank more
        {Receipt({"7 1 1 1 1 3 T 0 0 0"}).substr(0, 65), ReceiptFault::Corrupt, 5},         // cut short
        // Figures past any this program writes.
        {Receipt({"7 1 1 1 1 3 S 5 16 0"}), ReceiptFault::Usable, 5},
        {Receipt({"7 1 1 1 1 3 S 5 17 0"}), ReceiptFault::Corrupt, 5},                      // spared too long
        {Receipt({"7 1 140737488355328 1 1 3 T 0 0 0"}), ReceiptFault::Usable, 5},
        {Receipt({"7 1 140737488355329 1 1 3 T 0 0 0"}), ReceiptFault::Corrupt, 5},         // past any working set
        {Receipt({"7 1 1 18446744073709551615 1 3 T 0 0 0"}), ReceiptFault::Corrupt, 5},
        {"pelmotrine receipt 2\nboot x\ntime 1\ngiven 18446744073709551615\n", ReceiptFault::Corrupt, 4},
    };
    for (auto& row : rows) {
        ::Receipt receipt;
        unsigned line = 0;
        EXPECT_EQ(ReadReceipt(row.text, &receipt, &line), row.fault) << row.text;
        if (row.fault != ReceiptFault::Usable) {
            EXPECT_EQ(line, row.line) << row.text;
        }
    }
    // The major faults as written, and none where a line has none.
    struct {
        std::string text;
        bool known;
        std::uint64_t major;
    } const majorRows[] = {
        {Receipt({"7 1000 800 200 50 3 T 0 0 0"}), true, 3},
        {Receipt({"7 1000 800 200 50 - T 0 0 0"}), false, 0},
        {Receipt({"7 1000 800 200 50 T 0 0 0"}, "boot-a", 1), false, 0},
    };
    for (const auto& row : majorRows) {
        ::Receipt receipt;
        unsigned line = 0;
        ASSERT_EQ(ReadReceipt(row.text, &receipt, &line), ReceiptFault::Usable) << row.text;
        ASSERT_EQ(receipt.entries.size(), 1u);
        EXPECT_EQ(receipt.entries[0].majorKnown, row.known) << row.text;
        EXPECT_EQ(receipt.entries[0].majorFaults, row.major) << row.text;
        EXPECT_EQ(receipt.entries[0].faults, 50u) << row.text;
    }
}

TEST(Receipt, WhatCameBackIsTheLargerOfTheGrowthAndTheFaultsCappedAtWhatWasGiven) {
    EXPECT_EQ(RegainedKb(600, 200), 400u);
    EXPECT_EQ(RegainedKb(100, 200), 0u);  // shrank since
    struct {
        std::uint64_t regained, faultedIn, given, cameBack;
    } const rows[] = {
        {800, 0, 800, 800},
        {400, 0, 800, 400},
        {0, 0, 800, 0},
        {4800, 0, 800, 800},    // grew by more than it gave
        {40, 700, 800, 700},    // paged out again since by another: its faults tell
        {40, 9000, 800, 800},   // faulted in more than it gave, again and again
        {600, 200, 800, 600},   // read ahead: fewer faults than pages
        {0, 100, 0, 0},         // gave nothing
    };
    for (const auto& row : rows)
        EXPECT_EQ(CameBackKb(row.regained, row.faultedIn, row.given), row.cameBack) << row.regained << " " << row.faultedIn;
}

// A process whose trims always come back is trimmed at runs 1, 3 and 6 of
// six; one that stays idle every time.
TEST(Receipt, SparingDoublesEachTimeATrimComesBackAgain) {
    // A finding holds, in order: whether the process is known from the last receipt, whether it
    // was spared then, whether its trim came back, its level, and the runs of sparing still left.
    // Coming back after a trim raises the level by one, up to 5, and spares for 2 to the power
    // (level - 1) runs. The current run is one of them, so level 2 leaves 1 and level 5 leaves 15.
    struct Row {
        SpareFinding finding;
        SpareStep step;
    } rows[] = {
        {{false, false, true, 3, 2}, {false, 0, 0}},  // a new process
        {{true, false, false, 2, 0}, {false, 0, 0}},  // stayed idle: trimmed, and the count starts again
        {{true, false, true, 0, 0}, {true, 1, 0}},    // came back: one run
        {{true, false, true, 1, 0}, {true, 2, 1}},    // again: two runs
        {{true, false, true, 4, 0}, {true, 5, 15}},   // at most sixteen
        {{true, false, true, 5, 0}, {true, 5, 15}},
        {{true, true, true, 2, 1}, {true, 2, 0}},     // still spared
        {{true, true, true, 2, 0}, {false, 2, 0}},    // tried again
    };
    for (auto& row : rows) {
        SpareStep step = SpareStepOf(row.finding);
        EXPECT_EQ(step.spare, row.step.spare);
        EXPECT_EQ(step.level, row.step.level);
        EXPECT_EQ(step.runsLeft, row.step.runsLeft);
    }
    // Feeds each step's result into the next finding, as the receipt does between real runs. Run 1
    // trims an unknown process. Run 2 sees it come back and spares it at level 1 with nothing
    // left, so run 3 tries again. Run 4 goes to level 2 and spares, run 5 uses up the one run
    // left, and run 6 trims.
    std::string trims;
    bool spared = false;
    std::uint8_t level = 0, left = 0;
    for (int run = 1; run <= 6; ++run) {
        SpareStep step = SpareStepOf({run > 1, spared, true, level, left});
        trims += step.spare ? '-' : 'T';
        spared = step.spare;
        level = step.level;
        left = step.runsLeft;
    }
    EXPECT_EQ(trims, "T-T--T");
}

// Quotes and backslashes are escaped with a backslash, control bytes and 0x7F as four hex digits.
// Valid UTF-8 passes through unchanged. Bytes that are not valid UTF-8 become one U+FFFD each, so
// a three-byte surrogate gives three of them and a cut sequence of two bytes gives two.
TEST(RunDocument, JsonStringsAreValidWhateverTheName) {
    struct {
        std::string bytes;
        std::string json;
    } rows[] = {
        {"sshd", "\"sshd\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("t\x01\n\x7f", 4), "\"t\\u0001\\u000a\\u007f\""},
        {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},           // UTF-8 stays
        {"\xe9t\xe9", "\"\\ufffdt\\ufffd\""},                       // Latin-1 does not
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                         // an overlong '/'
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},              // a surrogate
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},                         // cut short
    };
    for (auto& row : rows) {
        Text text;
        AddJsonString(&text, row.bytes);
        EXPECT_EQ(std::string(text), row.json) << row.bytes;
    }
}

// The dates sit on the edges of the leap-year rule: 2000 divides by 400 and has a 29 February,
// while 2100 does not and its February ends on the 28th. 1766660000 is also the fake's starting
// clock, so its text turns up again in the document test.
TEST(RunDocument, UtcTimes) {
    EXPECT_EQ(std::string(UtcTimeText(0)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(std::string(UtcTimeText(951782400)), "2000-02-29T00:00:00Z");
    EXPECT_EQ(std::string(UtcTimeText(1766660000)), "2025-12-25T10:53:20Z");
    EXPECT_EQ(std::string(UtcTimeText(4107542399)), "2100-02-28T23:59:59Z");
}

// Three processes trimmed, one refused, one left by the choice.
void ScriptSmallRun() {
    Fake = FakeSystem{};
    Fake.processes = {Process(1, 612, 96), Process(2, 2048, 48), Process(3, 100, 100), Process(4, 0, 0),
                      Process(5, 800, 8)};
    Fake.processes[3].openable = false;
    Fake.processes[4].exeFile = "keep";
    os::MemoryFigures before{}, after{};
    before.availableBytes = 1000 << 20;
    before.freeBytes = 200 << 20;
    before.freeKnown = true;
    before.memoryPressure = 125;
    before.memoryPressureKnown = true;
    before.freeKept = before.pressureKept = true;  // as Linux keeps them
    after = before;
    after.availableBytes = 1002 << 20;
    Fake.memoryFigures = {before, after};
}

TEST(RunTotals, TheBlockCountsEachOutcomeAndSaysHowPagesWereCounted) {
    ScriptSmallRun();
    EXPECT_EQ(RunPelmotrineWith({"--totals", "--exclude", "keep"}), 0u);
    std::string totals = Fake.standardOutput.substr(Fake.standardOutput.find("Totals:"));
    EXPECT_EQ(totals, Report({"Totals:", "Processes: 5", "Trimmed: 2", "Trimmed in part: 0", "Left in use: 0",
                              "Left with nothing to take: 1", "Left not marked: 0", "Left not chosen: 1", "Spared: 0",
                              "Would trim: 0", "Would trim in part: 0", "Refused: 1", "Ended: 0", "Failed: 0",
                              "Before: 2760 KB", "After : 244 KB", "Given back: 2516 KB",
                              "Counted: by working set: a page that several processes map counts in the Before and "
                              "After of each, and once in Given back, since a trim takes only pages that no other "
                              "process maps",
                              "Available: 1024000 KB before, 1026048 KB after",
                              "Free: 204800 KB before, 204800 KB after", "Swap in use: not known before, not known after",
                              "Committed: not known before, not known after",
                              "Commit limit: not known before, not known after",
                              "Memory pressure: 1.25 % before, 1.25 % after (some, avg10)",
                              "I/O pressure: not known before, not known after (some, avg10)", ""}));
    // The blocks before it are the plain run's.
    EXPECT_EQ(Fake.standardOutput.rfind(Header + Report({"p1: 1", "Before: 612 KB", "After : 96 KB", ""}), 0), 0u);
    EXPECT_TRUE(Fake.standardError.empty()) << Fake.standardError;
    // Where a trim takes shared pages too (Windows), Given back says so.
    ScriptSmallRun();
    Fake.trimLeavesSharedPages = false;
    EXPECT_EQ(RunPelmotrineWith({"--totals"}), 0u);
    EXPECT_TRUE(Contains(Fake.standardOutput, Report({"Counted: by working set: a page that several processes map "
                                                      "counts in the Before, After and Given back of each"})));
}

// Windows' own figures: the page files in use and the commit charge, and no
// line, sample or word of the free memory and pressure it does not keep; a
// run that found memory not short still shows what it read.
TEST(RunTotals, TheSystemsOwnFiguresAndNoneItLacks) {
    ScriptSmallRun();
    for (os::MemoryFigures& f : Fake.memoryFigures) {
        f.freeKnown = f.memoryPressureKnown = f.ioPressureKnown = f.freeKept = f.pressureKept = false;
        f.swapKnown = f.commitKnown = true;
        f.swapUsedBytes = 64ull << 20;
        f.committedBytes = 3ull << 30;
        f.commitLimitBytes = 8ull << 30;
    }
    EXPECT_EQ(RunPelmotrineWith({"--totals", "--json", "/run/doc.json", "--metrics", "/run/m.prom"}), 0u);
    std::string totals = Fake.standardOutput.substr(Fake.standardOutput.find("Available:"));
    EXPECT_EQ(totals, Report({"Available: 1024000 KB before, 1026048 KB after",
                              "Swap in use: 65536 KB before, 65536 KB after",
                              "Committed: 3145728 KB before, 3145728 KB after",
                              "Commit limit: 8388608 KB before, 8388608 KB after", ""}));
    EXPECT_TRUE(Contains(Fake.files["/run/doc.json"], "\"swap_used_bytes\": 67108864, \"committed_bytes\": 3221225472, "
                                                      "\"commit_limit_bytes\": 8589934592, "
                                                      "\"memory_pressure_some_avg10\": null"));
    const std::string& metrics = Fake.files["/run/m.prom"];
    EXPECT_TRUE(Contains(metrics, "pelmotrine_committed_bytes{when=\"before\"} 3221225472\n"));
    EXPECT_FALSE(Contains(metrics, "pressure"));
    ScriptSmallRun();
    Fake.availableMemory = Fake.totalMemory / 2;
    EXPECT_EQ(RunPelmotrineWith({"--if-available-below", "10", "--json", "/run/doc.json"}), 3u);
    EXPECT_TRUE(Contains(Fake.files["/run/doc.json"], "\"system\": {\"before\": {\"available_bytes\": 1048576000"))
        << Fake.files["/run/doc.json"];
}

// What else reclaims is named after the system's figures, each kind in one
// line; a system that keeps none of it (Windows) has no such line, and its
// document says null.
TEST(RunTotals, WhatElseReclaimsIsNamedInTheTotalsAndTheDocument) {
    ScriptSmallRun();
    os::Reclaimers r;
    r.swaps[0] = {os::SwapKind::Zram, "/dev/zram0", 16ull << 30, 1155ull << 20, true, 1155ull << 20, 246ull << 20};
    r.swaps[1] = {os::SwapKind::File, "/var/tmp/a\x1b[2J", 2ull << 30, 0, false, 0, 0};
    r.swapCount = 2;
    r.zswapOn = r.zswapKnown = true;
    r.zswapStoredBytes = 64ull << 20;
    r.zswapCompressedBytes = 16ull << 20;
    r.schemes[0] = {os::SchemeSource::DamonSysfs, 302, 0, 0, 1, "paddr", 60000, 1, 10, true, 128ull << 20, 50, 1000};
    r.schemes[1] = {os::SchemeSource::DamonReclaim, 77, 0, 0, 0, "", 120000, 0, 0, false, 0, 0, 1000};
    r.schemeCount = 2;
    Fake.reclaimers = r;
    EXPECT_EQ(RunPelmotrineWith({"--totals", "--json", "/run/doc.json"}), 0u);
    std::string totals = Fake.standardOutput.substr(Fake.standardOutput.find("I/O pressure:"));
    EXPECT_EQ(totals, Report({"I/O pressure: not known before, not known after (some, avg10)",
                              "Swap: zram /dev/zram0 of 16777216 KB, 1182720 KB in use, holding 1182720 KB in 251904 KB "
                              "of memory; file /var/tmp/a?[2J of 2097152 KB, 0 KB in use",
                              "Zswap: on, holding 65536 KB in 16384 KB of memory",
                              "Also paging out: DAMON kdamond 0 (pid 302) context 0 scheme 1, paddr: what lay idle 60 s "
                              "or more (in use in at most 1 of 10 samples), at most 131072 KB and 50 ms each 1000 ms; "
                              "DAMON_RECLAIM (pid 77): what lay idle 120 s or more, no quota",
                              ""}));
    const std::string& document = Fake.files["/run/doc.json"];
    EXPECT_TRUE(Contains(document, "\"reclaimers\": {\"swap\": [{\"kind\": \"zram\", \"name\": \"/dev/zram0\", "
                                   "\"size_bytes\": 17179869184, \"used_bytes\": 1211105280, \"stored_bytes\": "
                                   "1211105280, \"compressed_bytes\": 257949696}, {\"kind\": \"file\", \"name\": "
                                   "\"/var/tmp/a\\u001b[2J\", \"size_bytes\": 2147483648, \"used_bytes\": 0, "
                                   "\"stored_bytes\": null, \"compressed_bytes\": null}], \"zswap\": {\"stored_bytes\": "
                                   "67108864, \"compressed_bytes\": 16777216}, \"page_out_schemes\": [{\"source\": "
                                   "\"damon-sysfs\", \"kdamond_pid\": 302, \"kdamond\": 0, \"context\": 0, \"scheme\": 1, "
                                   "\"operations\": \"paddr\", \"min_age_ms\": 60000, \"most_accesses\": 1, "
                                   "\"samples\": 10, \"quota_bytes\": 134217728, \"quota_ms\": 50, "
                                   "\"reset_interval_ms\": 1000}, {\"source\": \"damon-reclaim\", \"kdamond_pid\": 77, "
                                   "\"kdamond\": null, \"context\": null, \"scheme\": null, \"operations\": null, "
                                   "\"min_age_ms\": 120000, \"most_accesses\": null, \"samples\": null, "
                                   "\"quota_bytes\": 0, \"quota_ms\": 0, \"reset_interval_ms\": 1000}], "
                                   "\"more_not_listed\": false}"))
        << document;
    // Nothing else on the host; more than the lists hold.
    ScriptSmallRun();
    Fake.reclaimers = os::Reclaimers{};
    EXPECT_EQ(RunPelmotrineWith({"--totals"}), 0u);
    EXPECT_TRUE(Contains(Fake.standardOutput, Report({"Swap: none", "Also paging out: nothing else found", ""})));
    ScriptSmallRun();
    Fake.reclaimers = r;
    Fake.reclaimers->swapCount = 0;
    Fake.reclaimers->moreSwaps = true;
    Fake.reclaimers->zswapOn = false;
    EXPECT_EQ(RunPelmotrineWith({"--totals"}), 0u);
    EXPECT_TRUE(Contains(Fake.standardOutput, Report({"Swap: more than can be listed"}))) << Fake.standardOutput;
    EXPECT_FALSE(Contains(Fake.standardOutput, "Zswap"));
    ScriptSmallRun();
    EXPECT_EQ(RunPelmotrineWith({"--totals", "--json", "/run/doc.json"}), 0u);
    EXPECT_FALSE(Contains(Fake.standardOutput, "Swap:"));
    EXPECT_FALSE(Contains(Fake.standardOutput, "Also paging out"));
    EXPECT_TRUE(Contains(Fake.files["/run/doc.json"], "\"reclaimers\": null}")) << Fake.files["/run/doc.json"];
}

// Under a stall budget each block says where its page-out stopped: whole,
// its rest kept for the pressure it raised, or, once the budget is spent,
// not made at all; the totals, the document and the metrics say where.
TEST(RunTotals, AStallBudgetStopsThePageOutsAndSaysWhere) {
    ScriptSmallRun();
    Fake.hasMemoryStall = true;
    Fake.processes[0].stallUs = 5000;
    Fake.processes[1].stallUs = 2000;
    Fake.processes[1].stallStop = os::StallStop::PressureRose;
    Fake.processes[2].stallUs = 100000;  // spends the rest of it
    Fake.processes[2].readings = {{100 * 1024}, {40 * 1024}};
    Fake.processes[4].readings = {{800 * 1024}, {800 * 1024}};
    EXPECT_EQ(RunPelmotrineWith({"--stall-budget", "100", "--totals", "--json", "/run/doc.json", "--metrics",
                                 "/run/m.prom"}),
              0u);
    const std::string& out = Fake.standardOutput;
    EXPECT_TRUE(Contains(out, Report({"p1: 1", "Before: 612 KB", "After : 96 KB", "", "p2: 2", "Before: 2048 KB",
                                      "PRESSURE ROSE - REST LEFT AS IT IS", "After : 48 KB", "", "p3: 3",
                                      "Before: 100 KB", "After : 40 KB", ""})))
        << out;
    EXPECT_TRUE(Contains(out, Report({"keep: 5", "Before: 800 KB", "STALL BUDGET SPENT - LEFT AS IT IS",
                                      "After : 800 KB", ""})));
    EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), "trim process 5"), 0);
    EXPECT_LT(std::find(Fake.events.begin(), Fake.events.end(), "stall budget 100"),
              std::find(Fake.events.begin(), Fake.events.end(), "trim process 1"));
    EXPECT_TRUE(Contains(out, Report({"Trimmed: 2", "Trimmed in part: 1"})));
    EXPECT_TRUE(Contains(out, Report({"Left for the stall budget: 1", "Refused: 1"})));
    EXPECT_TRUE(Contains(out, Report({"Stall budget: 100 ms, 107 ms added; 1 kept the rest of their memory; spent at "
                                      "pid 3, 1 left as they are",
                                      ""})))
        << out;
    const std::string& document = Fake.files["/run/doc.json"];
    EXPECT_TRUE(Contains(document, "\"stall_budget\": {\"budget_ms\": 100, \"added_us\": 107000, \"kept_the_rest\": 1, "
                                   "\"spent_at_pid\": 3}"))
        << document;
    EXPECT_TRUE(Contains(document, "\"pid\": 5, \"outcome\": \"budget-spent\""));
    EXPECT_TRUE(Contains(document, "\"pid\": 2, \"outcome\": \"trimmed-in-part\""));
    EXPECT_TRUE(Contains(Fake.files["/run/m.prom"], "\npelmotrine_stall_added_microseconds 107000\n"));
    EXPECT_TRUE(Contains(Fake.files["/run/m.prom"], "\npelmotrine_stall_budget_spent 1\n"));
    // A budget not spent; a dry run, which pages out nothing; and a run
    // without one, whose totals have no line of it.
    for (const char* extra : {"--idle=0", "--dry-run"}) {
        ScriptSmallRun();
        Fake.hasMemoryStall = true;
        std::vector<const char*> arguments = {"--stall-budget", "100", "--totals"};
        if (std::string(extra) == "--dry-run")
            arguments.push_back(extra);
        EXPECT_EQ(RunPelmotrineWith(arguments), 0u);
        EXPECT_TRUE(Contains(Fake.standardOutput, "Stall budget: 100 ms, 0 ms added; 0 kept the rest of their memory; "
                                                  "not spent\r\n"))
            << Fake.standardOutput;
        EXPECT_TRUE(Contains(Fake.standardOutput, "Left for the stall budget: 0"));
    }
    ScriptSmallRun();
    EXPECT_EQ(RunPelmotrineWith({"--totals"}), 0u);
    EXPECT_FALSE(Contains(Fake.standardOutput, "stall"));
    // A pressure that cannot be read when the walk begins is no budget kept:
    // the run ends before any trim.
    ScriptSmallRun();
    Fake.hasMemoryStall = true;
    Fake.stallBudgetWorks = false;
    EXPECT_EQ(RunPelmotrineWith({"--stall-budget", "100"}), 1u);
    EXPECT_EQ(std::count_if(Fake.events.begin(), Fake.events.end(),
                            [](const std::string& e) { return e.starts_with("trim "); }),
              0);
}

// Under --idle --swap-estimate each block tested says what of its unused
// ranges only swap would have let the trim take; the totals, the document
// and the metrics sum it. A run without the option says nothing of it.
TEST(RunTotals, WhatSwapWouldFreeIsSaidForEachBlockAndSummed) {
    ScriptSmallRun();
    Fake.canGoWithoutSwap = true;
    Fake.keepsPageUse = true;
    for (FakeProcess& p : Fake.processes) {
        p.activity = {7, 7};
        p.unusedRanges = 1;
        p.inUseBytes = 4096;
    }
    Fake.processes[0].swapWouldTakeBytes = 96ull << 20;
    Fake.processes[1].swapWouldTakeBytes = 0;
    Fake.processes[1].unusedRanges = 0;  // in use, and with nothing of it for swap
    EXPECT_EQ(RunPelmotrineWith({"--idle", "1", "--swap-estimate", "--totals", "--json", "/run/doc.json", "--metrics",
                                 "/run/m.prom"}),
              0u);
    const std::string& out = Fake.standardOutput;
    EXPECT_TRUE(Contains(out, Report({"p1: 1", "Before: 612 KB", "In use: 4 KB", "Would go with swap: 98304 KB",
                                      "After : 96 KB", ""})))
        << out;
    EXPECT_TRUE(Contains(out, Report({"p2: 2", "Before: 2048 KB", "IN USE - LEFT AS IT IS", "In use: 4 KB",
                                      "Would go with swap: 0 KB", "After : 48 KB", ""})));
    EXPECT_TRUE(Contains(out, Report({"Given back: 1308 KB", "Would go with swap: 98304 KB"}))) << out;
    EXPECT_LT(std::find(Fake.events.begin(), Fake.events.end(), "estimate swap"),
              std::find(Fake.events.begin(), Fake.events.end(), "open process 1"));
    const std::string& document = Fake.files["/run/doc.json"];
    EXPECT_TRUE(Contains(document, "\"would_go_with_swap_bytes\": 100663296}")) << document;
    EXPECT_TRUE(Contains(document, "\"would_go_with_swap_bytes\": 100663296, \"outcomes\"")) << document;
    EXPECT_TRUE(Contains(Fake.files["/run/m.prom"], "\npelmotrine_would_go_with_swap_bytes 100663296\n"));
    ScriptSmallRun();
    Fake.canGoWithoutSwap = true;
    EXPECT_EQ(RunPelmotrineWith({"--totals", "--json", "/run/doc.json"}), 0u);
    EXPECT_FALSE(Contains(Fake.standardOutput, "swap:"));
    EXPECT_TRUE(Contains(Fake.files["/run/doc.json"], "\"would_go_with_swap_bytes\": null, \"outcomes\""));
}

// Each process is counted by what happened to it: a trim that gave back
// nothing took nothing, a process with nothing a trim could take is not in
// use, and one that ended before its open was not refused. The plain run's
// blocks stay as they are.
TEST(RunTotals, AnOutcomeSaysWhatHappened) {
    ScriptSmallRun();
    Fake.processes[3].ended = true;
    EXPECT_EQ(RunPelmotrineWith({"--totals"}), 0u);
    const std::string& out = Fake.standardOutput;
    EXPECT_TRUE(Contains(out, Report({"p3: 3", "Before: 100 KB", "After : 100 KB", "Left: nothing to take", ""})));
    EXPECT_TRUE(Contains(out, Report({"p4: 4", "ERROR - PROCEEDING", ""})));
    EXPECT_TRUE(Contains(out, Report({"Left with nothing to take: 1"})));
    EXPECT_TRUE(Contains(out, Report({"Refused: 0", "Ended: 1"})));
    ScriptSmallRun();
    EXPECT_EQ(RunPelmotrine(), 0u);
    EXPECT_TRUE(Contains(Fake.standardOutput, Report({"p3: 3", "Before: 100 KB", "After : 100 KB", ""})));
    EXPECT_FALSE(Contains(Fake.standardOutput, "nothing"));
    // Under --idle: no range that could be tested, and ranges that all lay
    // in use.
    ScriptSmallRun();
    Fake.keepsPageUse = true;
    for (FakeProcess& p : Fake.processes)
        p.activity = {7, 7};
    Fake.processes[0].inUseBytes = 0;
    Fake.processes[1].inUseBytes = 4096;
    EXPECT_EQ(RunPelmotrineWith({"--idle", "1", "--json", "/run/doc.json"}), 0u);
    EXPECT_TRUE(Contains(Fake.standardOutput, Report({"p1: 1", "Before: 612 KB", "NOTHING TO TAKE - LEFT AS IT IS",
                                                      "After : 96 KB", ""})));
    EXPECT_TRUE(Contains(Fake.standardOutput, Report({"p2: 2", "Before: 2048 KB", "IN USE - LEFT AS IT IS",
                                                      "In use: 4 KB", "After : 48 KB", ""})));
    EXPECT_TRUE(Contains(Fake.files["/run/doc.json"], "\"pid\": 1, \"outcome\": \"nothing-to-take\""));
}

// What came back is counted from the last run's Before of the process to
// this run's: a wait before the Before counts, the last run's own length
// does not.
TEST(RunReceipt, CameBackCountsFromBeforeToBefore) {
    ScriptSmallRun();
    Fake.keepsPageUse = true;
    for (FakeProcess& p : Fake.processes) {
        p.activity = {7, 7, 7, 7};
        p.unusedRanges = 1;
    }
    EXPECT_EQ(RunPelmotrineWith({"--idle", "15", "--state", StatePath}), 0u);
    std::map<std::string, std::string> files = Fake.files;
    std::uint64_t clock = Fake.clock;
    ScriptSmallRun();
    Fake.keepsPageUse = true;
    for (FakeProcess& p : Fake.processes) {
        p.activity = {7, 7, 7, 7};
        p.unusedRanges = 1;
    }
    Fake.files = files;
    Fake.clock = clock;  // the next run starts at once
    EXPECT_EQ(RunPelmotrineWith({"--idle", "15", "--state", StatePath}), 0u);
    EXPECT_TRUE(Contains(Fake.standardOutput, "Came back: 516 KB of 516 KB in 15 s, 0 faults")) << Fake.standardOutput;
}

// Guards the default: without options the run takes no system memory figures, prints no totals and
// stores no file.
TEST(RunTotals, APlainRunReadsNothingMoreAndWritesNothingMore) {
    ScriptSmallRun();
    EXPECT_EQ(RunPelmotrine(), 0u);
    EXPECT_EQ(Fake.memoryFiguresTaken, 0u);
    EXPECT_FALSE(Contains(Fake.standardOutput, "Totals:"));
    EXPECT_TRUE(Fake.files.empty());
    EXPECT_TRUE(Fake.standardError.empty());
}

// The first run finds no receipt and leaves one; the second tells what came
// back, and spares the process whose trim came back.
TEST(RunReceipt, TheNextRunSaysWhatCameBackAndSparesWhatAlwaysDoes) {
    ScriptSmallRun();
    EXPECT_EQ(RunPelmotrineWith({"--state", StatePath}), 0u);
    EXPECT_EQ(Fake.standardError, "pelmotrine.exe: --state /var/lib/pelmotrine/state: no receipt there yet; this run "
                                  "compares with no last run\r\n");
    EXPECT_EQ(Fake.files[StatePath], "pelmotrine receipt 2\nboot boot-a\ntime 1766660000\ngiven 3308\n"
                                     "1 1000 516 96 50 - T 0 0 0\n2 1000 2000 48 50 - T 0 0 0\n"
                                     "3 1000 0 100 50 - T 0 0 0\n5 1000 792 8 50 - T 0 0 0\n");

    std::map<std::string, std::string> files = Fake.files;
    ScriptSmallRun();
    Fake.files = files;
    Fake.clock += 60;
    Fake.processes[0].readings = {{612 * 1024}, {612 * 1024}};  // all came back
    Fake.processes[0].faults = {80};
    Fake.processes[1].readings = {{60 * 1024}, {40 * 1024}};    // stayed idle
    Fake.processes[4].startTime = 2000;                         // another process under the same id
    EXPECT_EQ(RunPelmotrineWith({"--state", StatePath, "--totals"}), 0u);
    EXPECT_TRUE(Fake.standardError.empty()) << Fake.standardError;
    const std::string& out = Fake.standardOutput;
    EXPECT_TRUE(Contains(out, Report({"p1: 1", "Before: 612 KB", "Came back: 516 KB of 516 KB in 60 s, 30 faults",
                                      "CAME BACK - LEFT AS IT IS", "After : 612 KB", ""})));
    EXPECT_TRUE(Contains(out, Report({"p2: 2", "Before: 60 KB", "Came back: 12 KB of 2000 KB in 60 s, 0 faults",
                                      "After : 40 KB", ""})));
    EXPECT_TRUE(Contains(out, Report({"keep: 5", "Before: 800 KB", "After : 8 KB", ""})));
    EXPECT_TRUE(Contains(out, Report({"Spared: 1"})));
    EXPECT_TRUE(Contains(out, Report({"Came back: 528 KB of 2516 KB that 3 processes gave back, of 3308 KB by the "
                                      "last run, 60 s ago"})));
    EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), "trim process 1"), 0);
    // The spared process keeps its last trim's figures, one run older.
    EXPECT_TRUE(Contains(Fake.files[StatePath], "\n1 1000 516 96 50 - S 1 0 60\n"));
}

// A process that another reclaimer paged out again after it took its memory
// back shows little growth; its major faults since tell what came back,
// and it is spared for them. A receipt without major faults (an older one,
// or Windows') compares the working sets alone.
TEST(RunReceipt, MajorFaultsSinceTellWhatCameBackOfAProcessPagedOutAgain) {
    ScriptSmallRun();
    Fake.processes[1].majorFaults = {10};
    EXPECT_EQ(RunPelmotrineWith({"--state", StatePath}), 0u);
    EXPECT_TRUE(Contains(Fake.files[StatePath], "\n2 1000 2000 48 50 10 T 0 0 0\n")) << Fake.files[StatePath];
    EXPECT_TRUE(Contains(Fake.files[StatePath], "\n1 1000 516 96 50 - T 0 0 0\n"));
    std::map<std::string, std::string> files = Fake.files;
    ScriptSmallRun();
    Fake.files = files;
    Fake.clock += 60;
    Fake.processes[1].readings = {{60 * 1024}, {40 * 1024}};  // 12 KB more than its After
    Fake.processes[1].faults = {450};
    Fake.processes[1].majorFaults = {410};                     // 400 pages read in: 1600 KB
    Fake.processes[0].readings = {{100 * 1024}, {96 * 1024}};
    Fake.processes[0].majorFaults = {900};                     // none known at its trim
    EXPECT_EQ(RunPelmotrineWith({"--state", StatePath, "--json", "/run/doc.json"}), 0u);
    const std::string& out = Fake.standardOutput;
    EXPECT_TRUE(Contains(out, Report({"p2: 2", "Before: 60 KB",
                                      "Came back: 1600 KB of 2000 KB in 60 s, 400 faults (400 major); regained 12 KB",
                                      "CAME BACK - LEFT AS IT IS", "After : 40 KB", ""})))
        << out;
    EXPECT_TRUE(Contains(out, Report({"p1: 1", "Before: 100 KB", "Came back: 4 KB of 516 KB in 60 s, 0 faults",
                                      "After : 96 KB", ""})));
    EXPECT_TRUE(Contains(Fake.files["/run/doc.json"],
                         "\"came_back_bytes\": 1638400, \"last_given_back_bytes\": 2048000, \"regained_bytes\": 12288, "
                         "\"faults_since\": 400, \"major_faults_since\": 400"))
        << Fake.files["/run/doc.json"];
    // Spared, it keeps its last trim's figures, the major faults too.
    EXPECT_TRUE(Contains(Fake.files[StatePath], "\n2 1000 2000 48 50 10 S 1 0 60\n")) << Fake.files[StatePath];
    EXPECT_TRUE(Contains(Fake.files[StatePath], "\n1 1000 4 96 50 900 T 0 0 0\n"));
}

TEST(RunReceipt, AReceiptOfAnotherBootNamesNoProcessOfThisOne) {
    ScriptSmallRun();
    Fake.files[StatePath] = Receipt({"1 1000 516 96 50 - T 0 0 0"}, "boot-b");
    EXPECT_EQ(RunPelmotrineWith({"--state", StatePath}), 0u);
    EXPECT_FALSE(Contains(Fake.standardOutput, "Came back"));
    EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), "trim process 1"), 1);
    EXPECT_TRUE(Fake.standardError.empty());
}

// Each is a notice, and the run is complete: the report whole, status 0.
os::FolderVerdict Refused(os::FolderTrust trust, const char* who = "", DWORD error = 0, bool inFolder = false) {
    os::FolderVerdict verdict{trust, {}, error, inFolder};
    std::snprintf(verdict.who, sizeof verdict.who, "%s", who);
    return verdict;
}

// A receipt that someone else may have written is no memory of this
// program's: read, it could spare any process for as long as it said.
TEST(RunReceipt, ABadReceiptIsANoticeNeverAFailure) {
    struct {
        const char* content;  // null where the file is refused or unreadable
        os::FolderVerdict refusal;
        const char* notice;
    } rows[] = {
        {"", {}, "is empty"},
        {"[state]\nlast=1\n", {}, "is no receipt of this program"},
        {"pelmotrine receipt 7\n", {}, "is a receipt of another version"},
        {"pelmotrine receipt 1\nboot boot-a\ntime x\n", {}, "is damaged at line 3"},
        {nullptr, Refused(os::FolderTrust::Unreadable, "", 5), "cannot be examined (error 5)"},
        {nullptr, Refused(os::FolderTrust::ForeignOwner, "uid 1000"),
         "is owned by uid 1000, not by an administrator or this account"},
        {nullptr, Refused(os::FolderTrust::OthersMayChange, "its group or others (mode 0666)"),
         "may be changed by its group or others (mode 0666)"},
        {nullptr, Refused(os::FolderTrust::Link), "is a link, which is not followed"},
        {nullptr, Refused(os::FolderTrust::NoFile), "is no regular file"},
    };
    for (auto& row : rows) {
        ScriptSmallRun();
        if (row.content != nullptr)
            Fake.files[StatePath] = row.content;
        else
            Fake.refusedFiles[StatePath] = row.refusal;
        EXPECT_EQ(RunPelmotrineWith({"--state", StatePath}), 0u) << row.notice;
        EXPECT_EQ(Fake.standardError, std::string("pelmotrine.exe: --state /var/lib/pelmotrine/state: ") + row.notice +
                                          "; this run compares with no last run\r\n");
        EXPECT_TRUE(Contains(Fake.standardOutput, Report({"keep: 5", "Before: 800 KB", "After : 8 KB", ""})));
        EXPECT_FALSE(Contains(Fake.standardOutput, "Came back"));
    }
    ScriptSmallRun();
    Fake.failingStores.insert(StatePath);
    Fake.files[StatePath] = Receipt({});
    EXPECT_EQ(RunPelmotrineWith({"--state", StatePath}), 0u);
    EXPECT_EQ(Fake.standardError, "pelmotrine.exe: --state /var/lib/pelmotrine/state: cannot be written (rename: error "
                                  "112); the next run finds the receipt before this one, if any\r\n");
    // A receipt of thousands of processes goes out in pieces; one that cannot
    // be written is the same notice, and the old receipt stays.
    for (bool failing : {false, true}) {
        ScriptSmallRun();
        for (DWORD id = 10; id < 4010; ++id)
            Fake.processes.push_back(Process(id, 612, 96));
        Fake.files[StatePath] = Receipt({});
        if (failing)
            Fake.failingWrites.insert(StatePath);
        EXPECT_EQ(RunPelmotrineWith({"--state", StatePath}), 0u);
        EXPECT_GE(std::count(Fake.events.begin(), Fake.events.end(), "write piece " + std::string(StatePath)),
                  failing ? 1 : 2);
        const std::string& receipt = Fake.files[StatePath];
        if (failing) {
            EXPECT_EQ(receipt, Receipt({}));
            EXPECT_TRUE(Contains(Fake.standardError, "cannot be written (write: error 112)")) << Fake.standardError;
        } else {
            EXPECT_EQ(std::count(receipt.begin(), receipt.end(), '\n'), 4 + 4 + 4000);
            EXPECT_TRUE(Contains(receipt, "\n4009 1000 516 96 50 - T 0 0 0\n")) << receipt.substr(receipt.size() - 200);
        }
    }
}

// Every file the run was asked to write is made ready before the first
// process is touched: one that may not be written ends the run with 2, and
// the new files of the others are removed.
TEST(RunOutputs, AnOutputThatMayNotBeWrittenStopsTheRunBeforeAnythingIsTouched) {
    struct {
        const char* option;
        os::FolderVerdict refusal;
        const char* why;
    } rows[] = {
        {"--json", Refused(os::FolderTrust::NoFile),
         "is no regular file, which a run never writes through or replaces: name a new file or a regular one, and "
         "read that"},
        {"--metrics", Refused(os::FolderTrust::Link),
         "is a link, which a run never writes through or replaces: name a new file or a regular one, and read "
         "that"},
        {"--state", Refused(os::FolderTrust::Link, "", 0, true),
         "has a link on the way to its folder that someone else could have put there, which is not followed"},
        {"--metrics", Refused(os::FolderTrust::OthersMayChange, "its group or others (mode 0777)", 0, true),
         "its folder may be changed by its group or others (mode 0777)"},
        {"--json", Refused(os::FolderTrust::Missing, "", 2, true), "its folder is missing"},
        {"--metrics", Refused(os::FolderTrust::Unwritable, "", 30, false), "cannot be written (error 30)"},
    };
    for (auto& row : rows) {
        ScriptSmallRun();
        std::string path = std::string("/out") + row.option;
        Fake.refusedOutputs[path] = row.refusal;
        std::vector<const char*> arguments = {"--state", "/out/state", "--json", "/out/json", "--metrics",
                                              "/out/metrics"};
        for (std::size_t i = 0; i < arguments.size(); i += 2)
            if (std::string(arguments[i]) == row.option)
                arguments[i + 1] = path.c_str();
        EXPECT_EQ(RunPelmotrineWith(arguments), 2u) << row.why;
        EXPECT_EQ(Fake.standardError, std::string("pelmotrine.exe: ") + row.option + " " + path + ": " + row.why +
                                          "; nothing was touched\r\n");
        EXPECT_EQ(Fake.standardOutput, "");
        for (const std::string& e : Fake.events) {
            EXPECT_TRUE(e.rfind("snapshot", 0) != 0 && e.rfind("store", 0) != 0 && e.rfind("memory", 0) != 0) << e;
        }
        // What was made ready before the refusal is removed again.
        long ready = std::count_if(Fake.events.begin(), Fake.events.end(),
                                   [](const std::string& e) { return e.rfind("ready", 0) == 0; });
        long abandoned = std::count_if(Fake.events.begin(), Fake.events.end(),
                                       [](const std::string& e) { return e.rfind("abandon", 0) == 0; });
        EXPECT_EQ(abandoned, ready - 1) << row.option;
    }
    // The receipt is its owner's alone; a dry run, which leaves it, does
    // not make it ready at all.
    ScriptSmallRun();
    EXPECT_EQ(RunPelmotrineWith({"--state", "/out/state", "--json", "/out/json"}), 0u);
    EXPECT_EQ(std::vector<std::string>(Fake.events.begin(), Fake.events.begin() + 2),
              (std::vector<std::string>{"ready private /out/state", "ready /out/json"}));
    ScriptSmallRun();
    EXPECT_EQ(RunPelmotrineWith({"--dry-run", "--state", "/out/state"}), 0u);
    EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), std::string("ready private /out/state")), 0);
}

TEST(RunReceipt, ADryRunAndARunThatTouchedNothingLeaveTheReceiptAsItWas) {
    struct {
        std::vector<const char*> options;
        unsigned status;
    } rows[] = {{{"--dry-run"}, 0u}, {{"--if-available-below", "10"}, 3u}};
    for (auto& row : rows) {
        ScriptSmallRun();
        Fake.availableMemory = Fake.totalMemory / 2;
        Fake.files[StatePath] = Receipt({"1 1000 516 96 50 - T 0 0 0"});
        row.options.insert(row.options.end(), {"--state", StatePath});
        EXPECT_EQ(RunPelmotrineWith(row.options), row.status) << row.options[0];
        EXPECT_EQ(Fake.files[StatePath], Receipt({"1 1000 516 96 50 - T 0 0 0"}));
        EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), std::string("store ") + StatePath), 0);
    }
}

// A document that cannot be written fails the run as the report would,
// after the report, and the old document stays.
TEST(RunDocument, ADocumentThatCannotBeWrittenFailsTheRun) {
    for (const char* option : {"--json", "--metrics"}) {
        ScriptSmallRun();
        Fake.files["/run/doc"] = "old";
        Fake.failingStores.insert("/run/doc");
        EXPECT_EQ(RunPelmotrineWith({option, "/run/doc"}), 1u) << option;
        EXPECT_EQ(Fake.files["/run/doc"], "old");
        EXPECT_TRUE(Contains(Fake.standardError, "E/A-Fehler 112.")) << Fake.standardError;
        EXPECT_TRUE(Contains(Fake.standardOutput, Report({"keep: 5", "Before: 800 KB", "After : 8 KB", ""})));
    }
    // A run that breaks off leaves no new file behind.
    ScriptSmallRun();
    Fake.failingStores.insert("/run/doc");
    EXPECT_EQ(RunPelmotrineWith({"--json", "/run/doc", "--metrics", "/run/m.prom"}), 1u);
    EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), std::string("abandon /run/m.prom")), 1);
}

// A document of many processes goes out in pieces, never held whole, and
// reads as the same document; a piece that cannot be written fails the run
// as the store does, and abandons the new file.
TEST(RunDocument, ALargeDocumentIsWrittenInPiecesOrNotAtAll) {
    auto script = [] {
        ScriptSmallRun();
        for (DWORD id = 10; id < 2010; ++id)
            Fake.processes.push_back(Process(id, 612, 96));
    };
    script();
    EXPECT_EQ(RunPelmotrineWith({"--json", "/run/doc"}), 0u);
    std::size_t pieces = std::count(Fake.events.begin(), Fake.events.end(), std::string("write piece /run/doc"));
    const std::string& json = Fake.files["/run/doc"];
    EXPECT_GE(pieces, json.size() / (64u << 10));
    EXPECT_GE(pieces, 4u);
    EXPECT_EQ(json.rfind("{\n  \"version\": 1,", 0), 0u);
    EXPECT_TRUE(Contains(json, "{\"name\": \"p2009\", \"pid\": 2009, \"outcome\": \"trimmed\""));
    EXPECT_EQ(json.substr(json.size() - 4), "}\n}\n");
    EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 2005 + 8);  // a line each, and those around them
    script();
    Fake.files["/run/doc"] = "old";
    Fake.failingWrites.insert("/run/doc");
    EXPECT_EQ(RunPelmotrineWith({"--json", "/run/doc"}), 1u);
    EXPECT_EQ(Fake.files["/run/doc"], "old");
    EXPECT_TRUE(Contains(Fake.standardError, "E/A-Fehler 112.")) << Fake.standardError;
    EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), std::string("abandon /run/doc")), 1);
    EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), std::string("write piece /run/doc")), 1);
}

TEST(RunDocument, TheDocumentTheMetricsAndTheSummaryOfOneRun) {
    ScriptSmallRun();
    Fake.standardErrorIsJournal = true;
    // A pattern with a C1 CSI (C2 9B) and an ESC keeps the summary one line
    // on a terminal; the document escapes what JSON escapes.
    EXPECT_EQ(RunPelmotrineWith({"--json", "/run/doc.json", "--metrics", "/run/m.prom", "--summary", "--only=p*",
                                 "--only=q\xC2\x9B\x1b[2J"}),
              0u);
    const std::string& json = Fake.files["/run/doc.json"];
    EXPECT_EQ(json.rfind("{\n  \"version\": 1,\n  \"run\": {\"started\": \"2025-12-25T10:53:20Z\"", 0), 0u) << json;
    EXPECT_TRUE(Contains(json, "\"host\": \"host-1\", \"boot_id\": \"boot-a\""));
    EXPECT_TRUE(Contains(json, "\"options\": [\"--only=p*\", \"--only=q\xC2\x9B\\u001b[2J\", \"--summary\", \"--json /run/doc.json\", "
                               "\"--metrics /run/m.prom\"], \"exit_status\": 0}"));
    EXPECT_TRUE(Contains(json, "{\"name\": \"p4\", \"pid\": 4, \"outcome\": \"refused\", \"memory_priority\": null, "
                               "\"before_bytes\": null"));
    EXPECT_TRUE(Contains(json, "{\"name\": \"keep\", \"pid\": 5, \"outcome\": \"not-chosen\""));
    EXPECT_TRUE(Contains(json, "\"given_back_bytes\": 2576384"));
    const std::string& metrics = Fake.files["/run/m.prom"];
    EXPECT_TRUE(Contains(metrics, "# TYPE pelmotrine_processes gauge\npelmotrine_processes{outcome=\"trimmed\"} 2\n"));
    EXPECT_TRUE(Contains(metrics, "pelmotrine_processes{outcome=\"nothing-to-take\"} 1\n"));
    EXPECT_TRUE(Contains(metrics, "pelmotrine_pressure_some_avg10_ratio{resource=\"memory\",when=\"before\"} 0.0125\n"));
    EXPECT_TRUE(Contains(metrics, "pelmotrine_exit_status 0\n"));
    // Written only by a run that ended well: its end is the last success.
    EXPECT_TRUE(Contains(metrics, "pelmotrine_last_run_timestamp_seconds 1766660000\n"
                                  "# HELP pelmotrine_last_success_timestamp_seconds "));
    EXPECT_TRUE(Contains(metrics, "\npelmotrine_last_success_timestamp_seconds 1766660000\n"));
    EXPECT_EQ(Fake.standardError, "<6>pelmotrine.exe: status 0; 5 processes: 2 trimmed, 1 nothing-to-take, "
                                  "1 not-chosen, 1 refused; given "
                                  "back 2516 KB; available 1024000 KB before, 1026048 KB after; options: --only=p* --only=q??[2J "
                                  "--summary --json /run/doc.json --metrics /run/m.prom\r\n");
}

// A run that stops because enough memory is available still writes its document and summary. They
// carry status 3 and an empty process list, so a reader can tell it from a run that failed.
TEST(RunDocument, ARunThatFindsMemoryNotShortSaysSoToo) {
    ScriptSmallRun();
    Fake.availableMemory = Fake.totalMemory / 2;
    EXPECT_EQ(RunPelmotrineWith({"--if-available-below", "10", "--json", "/run/doc.json", "--summary"}), 3u);
    EXPECT_TRUE(Contains(Fake.files["/run/doc.json"], "\"exit_status\": 3}"));
    EXPECT_TRUE(Contains(Fake.files["/run/doc.json"], "\"processes\": [],"));
    EXPECT_TRUE(Contains(Fake.standardError, "pelmotrine.exe: status 3; 0 processes; given back 0 KB"));
}

// The members of the object that `path` leads to in a JSON text, or the
// strings of the array: enough of a reader for the schema, which is well
// formed.
struct JsonMembers {
    const std::string& text;
    std::vector<std::string> path;
    std::vector<std::string> found;
    std::size_t at = 0;

    void Space() {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
            ++at;
    }
    std::string String() {
        std::string s;
        for (++at; text[at] != '"'; ++at)
            s += text[at] == '\\' ? text[++at] : text[at];
        ++at;
        return s;
    }
    // One value; `depth` is how much of the path leads to it, or npos.
    void Value(std::size_t depth) {
        Space();
        char open = text[at];
        if (open == '{' || open == '[') {
            ++at;
            for (Space(); text[at] != (open == '{' ? '}' : ']'); Space()) {
                std::size_t inner = std::string::npos;
                if (open == '{') {
                    Space();
                    std::string key = String();
                    if (depth == path.size())
                        found.push_back(key);
                    if (depth < path.size() && path[depth] == key)
                        inner = depth + 1;
                    Space();
                    ++at;  // ':'
                }
                if (open == '[' && depth == path.size() && text[at] == '"')
                    found.push_back(String());
                else
                    Value(inner);
                Space();
                if (text[at] == ',')
                    ++at;
            }
            ++at;
        } else if (open == '"') {
            String();
        } else {
            while (at < text.size() && std::string_view(",}] \n\r\t").find(text[at]) == std::string_view::npos)
                ++at;
        }
    }
};

std::vector<std::string> SortedMembers(const std::string& json, std::vector<std::string> path) {
    JsonMembers reader{json, std::move(path), {}};
    reader.Value(0);
    std::sort(reader.found.begin(), reader.found.end());
    return reader.found;
}

template <typename Field, std::size_t N>
std::vector<std::string> SortedNames(const Field (&fields)[N], std::vector<std::string> more) {
    for (const Field& field : fields)
        more.emplace_back(field.member);
    std::sort(more.begin(), more.end());
    return more;
}

// The schema shipped with the program names exactly the fields that the
// document writes from its lists (and, with no other member allowed, the
// real runs' documents are checked against it).
TEST(RunDocument, TheSchemaNamesEveryFieldOfTheListsAndNoOther) {
    std::FILE* file = std::fopen(PELMOTRINE_SOURCE_DIR "/docs/run-document.schema.json", "rb");
    ASSERT_NE(file, nullptr);
    std::string schema;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) != 0;)
        schema.append(buffer, n);
    std::fclose(file);
    EXPECT_EQ(SortedMembers(schema, {"properties", "totals", "properties"}),
              SortedNames(SumFields, {"processes", "stall_budget", "would_go_with_swap_bytes", "outcomes",
                                      "given_back_counts_each_page_once"}));
    EXPECT_EQ(SortedMembers(schema, {"definitions", "system", "properties"}), SortedNames(SystemFields, {}));
    EXPECT_EQ(SortedMembers(schema, {"properties", "processes", "items", "properties"}),
              SortedNames(ProcessFields, {"name", "own_name", "pid", "outcome", "memory_priority"}));
    std::vector<std::string> outcomes = SortedMembers(schema, {"definitions", "outcome", "enum"});
    std::vector<std::string> words;
    for (std::size_t i = 0; i < OutcomeCount; ++i)
        words.emplace_back(OutcomeWord(static_cast<Outcome>(i)));
    std::sort(words.begin(), words.end());
    EXPECT_EQ(outcomes, words);
}

}  // namespace
