// Memory runs out at the k-th allocation of a run, for every k the run has.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <regex>

#include "tests/run_program.h"

namespace {
long AllocationsLeft = -1;  // -1: never fail
long AllocationsMade = 0;
}  // namespace

// The program takes line memory through the non-throwing form.
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    ++AllocationsMade;
    if (AllocationsLeft == 0)
        return nullptr;
    if (AllocationsLeft > 0)
        --AllocationsLeft;
    try {
        return ::operator new(bytes);
    } catch (...) {
        return nullptr;
    }
}

namespace {

void ScriptRun() {
    Fake = FakeSystem{};
    for (DWORD id = 1; id <= 6; ++id) {
        FakeProcess p;
        p.id = id * 1000;
        p.exeFile = "C:\\Program Files\\Long Enough Name " + std::to_string(id) + ".exe";
        p.openable = id != 2;
        p.trimWorks = id != 3;
        p.readings = {{123456789}, {12345}};
        p.activity = {id, id % 2 == 0 ? id : id + 1};
        p.unusedRanges = id % 3;
        Fake.processes.push_back(p);
    }
}

TEST(OutOfMemory, EveryAllocationOfARunCanFailCleanly) {
  // The plain run, and one whose marks take memory too; in that one, memory
  // that runs out before the wait ends the run with nothing trimmed.
  // The run that records itself reads a receipt and writes the rest.
  const std::vector<const char*> recorded = {"--totals", "--summary", "--state", "/s", "--json", "/j", "--metrics", "/m"};
  const char* receipt = "pelmotrine receipt 2\nboot boot-a\ntime 1\ngiven 9\n1 1000 9 1 50 3 T 0 0 0\n";
  for (std::vector<const char*> arguments : {std::vector<const char*>{}, std::vector<const char*>{"--idle", "1"},
                                             recorded}) {
    ScriptRun();
    Fake.files["/s"] = receipt;
    AllocationsMade = 0;
    ASSERT_EQ(RunPelmotrineWith(arguments), 0u);
    // Counted on a second run, as each run of the loop below comes after
    // one of its own kind.
    ScriptRun();
    Fake.files["/s"] = receipt;
    AllocationsMade = 0;
    ASSERT_EQ(RunPelmotrineWith(arguments), 0u);
    const long total = AllocationsMade;
    const std::string complete = Fake.standardOutput;
    ASSERT_GE(total, 6);

    for (long k = 0; k < total; ++k) {
        ScriptRun();
        Fake.files["/s"] = receipt;
        AllocationsLeft = k;
        unsigned status = RunPelmotrineWith(arguments);
        AllocationsLeft = -1;
        bool idle = arguments != recorded && !arguments.empty();
        if (idle && std::find(Fake.events.begin(), Fake.events.end(), "sleep 1000") == Fake.events.end()) {
            for (const std::string& e : Fake.events)
                EXPECT_NE(e.rfind("trim", 0), 0u) << "k=" << k;
        }
        EXPECT_EQ(status, 1u) << "k=" << k;
        EXPECT_TRUE(std::regex_match(Fake.standardError,
                                     std::regex("Exception EOutOfMemory in Modul pelmotrine\\.exe bei [0-9A-F]{8}\\.\r\n"
                                                "Zu wenig Arbeitsspeicher\\.\r\n\r\n")))
            << "k=" << k << ": " << Fake.standardError;
        // Each open closed once: under --idle a process is opened twice.
        for (HANDLE h : Fake.processHandlesGiven)
            EXPECT_EQ(Fake.closes[h], std::count(Fake.processHandlesGiven.begin(), Fake.processHandlesGiven.end(), h))
                << "k=" << k;
        // The receipt is read before the snapshot: memory that runs out
        // there ends the run before any snapshot is taken.
        bool snapshotTaken = std::any_of(Fake.events.begin(), Fake.events.end(),
                                         [](const std::string& e) { return e.rfind("snapshot ", 0) == 0; });
        EXPECT_EQ(Fake.closes[reinterpret_cast<HANDLE>(0x5000)], snapshotTaken ? 1 : 0) << "k=" << k;
        EXPECT_TRUE(snapshotTaken || arguments == recorded) << "k=" << k;
        // What did arrive is a prefix of the complete report.
        EXPECT_EQ(complete.compare(0, Fake.standardOutput.size(), Fake.standardOutput), 0) << "k=" << k;
    }
  }
}

TEST(OutOfMemory, MakingTheIoFailureItselfCanRunOut) {
    ScriptRun();
    Fake.standardOutputType = FILE_TYPE_CHAR;
    Fake.failingWriteOuts = {1};
    AllocationsLeft = 0;
    EXPECT_EQ(RunPelmotrine(), 1u);
    AllocationsLeft = -1;
    EXPECT_NE(Fake.standardError.find("EOutOfMemory"), std::string::npos);
    EXPECT_EQ(Fake.events.front(), "failed write");
}

}  // namespace
