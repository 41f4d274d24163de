#include <gtest/gtest.h>

#include "pelmotrine/command_line.h"
#include "tests/run_program.h"

namespace {

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        Fake = FakeSystem{};
        FakeProcess p;
        p.id = 7;
        p.exeFile = "victim.exe";
        Fake.processes = {p};
    }

    // Nothing was asked of the process seam: no memory status, snapshot or
    // open.
    void ExpectNothingTouched() {
        for (const std::string& e : Fake.events)
            EXPECT_TRUE(e.rfind("snapshot", 0) != 0 && e.rfind("open", 0) != 0 && e.rfind("memory", 0) != 0) << e;
    }
};

TEST_F(CommandLineTest, AnswersWithoutTouchingAnyProcess) {
    struct {
        std::vector<const char*> arguments;
        const char* starts;
    } cases[] = {
        {{"-h"}, "Usage: pelmotrine.exe [OPTION]...\r\n       pelmotrine.exe --help | --version\r\n"},
        {{"--help"}, "Usage: "},
        {{"-?"}, "Usage: "},
        {{"/?"}, "Usage: "},
        {{"-V"}, "Pelmotrine 0.1b\r\n"},
        {{"--version"}, "Pelmotrine 0.1b\r\n"},
    };
    for (auto& c : cases) {
        SetUp();
        SCOPED_TRACE(c.arguments[0]);
        EXPECT_EQ(RunPelmotrineWith(c.arguments), 0u);
        EXPECT_EQ(Fake.standardOutput.rfind(c.starts, 0), 0u) << Fake.standardOutput;
        EXPECT_EQ(Fake.standardError, "");
        ExpectNothingTouched();
    }
}

TEST_F(CommandLineTest, ABadCommandLineNamesItsFaultAndTouchesNothing) {
    struct {
        std::vector<const char*> arguments;
        const char* fault;
    } cases[] = {
        {{"--bogus"}, "--bogus: is no option"},
        {{"/H"}, "/H: is no option, and the program takes no other argument"},
        {{"-"}, "-: is no option"},
        {{""}, ": is no option, and the program takes no other argument"},
        {{"--help", "--help"}, "--help: takes no other argument"},
        {{"-V", "x"}, "-V: takes no other argument"},
        {{"--dry-run", "-V"}, "-V: takes no other argument"},
        {{"--idle"}, "--idle: needs a value"},
        {{"--idle", "0"}, "--idle: '0' is not a whole number of seconds from 1 to 3600"},
        {{"--idle", "3601"}, "--idle: '3601' is not a whole number of seconds from 1 to 3600"},
        {{"--idle", "x"}, "--idle: 'x' is not a whole number of seconds from 1 to 3600"},
        {{"--idle", "5s"}, "--idle: '5s' is not a whole number of seconds from 1 to 3600"},
        {{"--idle", "-1"}, "--idle: '-1' is not a whole number of seconds from 1 to 3600"},
        {{"--idle", "+5"}, "--idle: '+5' is not a whole number of seconds from 1 to 3600"},
        {{"--idle", " 5"}, "--idle: ' 5' is not a whole number of seconds from 1 to 3600"},
        {{"--idle", "18446744073709551621"},
         "--idle: '18446744073709551621' is not a whole number of seconds from 1 to 3600"},
        {{"--idle="}, "--idle: '' is not a whole number of seconds from 1 to 3600"},
        {{"--idle5"}, "--idle5: is no option"},
        {{"--idle", "5", "--idle", "6"}, "--idle: is given twice"},
        {{"--dry-run", "--dry-run"}, "--dry-run: is given twice"},
        {{"--dry-run=yes"}, "--dry-run: takes no value"},
        {{"--idle", "5", "stray"}, "stray: is no option, and the program takes no other argument"},
        {{"--if-available-below", "0"}, "--if-available-below: '0' is not a whole percentage from 1 to 100"},
        {{"--if-available-below=101"}, "--if-available-below: '101' is not a whole percentage from 1 to 100"},
        {{"--if-available-below", "50%"}, "--if-available-below: '50%' is not a whole percentage from 1 to 100"},
        {{"--if-available-below"}, "--if-available-below: needs a value"},
        {{"--only"}, "--only: needs a value"},
        {{"--only="}, "--only: '' is no pattern: it matches nothing"},
        {{"--exclude-unit", ""}, "--exclude-unit: '' is no pattern: it matches nothing"},
    };
    for (auto& c : cases) {
        SetUp();
        SCOPED_TRACE(c.arguments[0]);
        EXPECT_EQ(RunPelmotrineWith(c.arguments), 2u);
        EXPECT_EQ(Fake.standardError, std::string("pelmotrine.exe: ") + c.fault +
                                          "\r\nTry 'pelmotrine.exe --help' for more information.\r\n");
        EXPECT_EQ(Fake.standardOutput, "");
        ExpectNothingTouched();
    }
}

TEST_F(CommandLineTest, AChoiceByUnitIsRefusedWhereThereAreNoUnits) {
    for (const char* option : {"--only-unit", "--exclude-unit"}) {
        SetUp();
        Fake.hasUnits = false;
        EXPECT_EQ(RunPelmotrineWith({option, "cron.service"}), 2u);
        EXPECT_EQ(Fake.standardError.rfind(std::string("pelmotrine.exe: ") + option +
                                               ": chooses by systemd unit, which only Linux has\r\n",
                                           0),
                  0u)
            << Fake.standardError;
        ExpectNothingTouched();
    }
}

TEST_F(CommandLineTest, PatternsAreKeptInOrderUpToTheirLimit) {
    std::vector<const char*> arguments = {"pelmotrine"};
    for (int i = 0; i < 32; ++i)
        arguments.insert(arguments.end(), {"--only", i % 2 ? "a*" : "b?"});
    arguments.insert(arguments.end(), {"--exclude=c", "--only-unit", "x.service", "--exclude-unit=y.slice"});
    RunOptions options;
    CommandLineFault fault;
    ASSERT_EQ(RequestOf(static_cast<int>(arguments.size()), arguments.data(), &options, &fault), Request::Trim);
    EXPECT_EQ(options.choice.only.count, 32u);
    EXPECT_EQ(options.choice.only.patterns[1], "a*");
    EXPECT_EQ(options.choice.exclude.patterns[0], "c");
    EXPECT_EQ(options.choice.onlyUnit.patterns[0], "x.service");
    EXPECT_EQ(options.choice.excludeUnit.patterns[0], "y.slice");
    arguments.insert(arguments.end(), {"--only", "one-more"});
    EXPECT_EQ(RequestOf(static_cast<int>(arguments.size()), arguments.data(), &options, &fault), Request::Misuse);
    EXPECT_EQ(fault.why, "is given more than 32 times");
}

TEST_F(CommandLineTest, UsageSaysWhatARunCostsAndWhereTheManualIs) {
    EXPECT_EQ(RunPelmotrineWith({"--help"}), 0u);
    const std::string& text = Fake.standardOutput;
    EXPECT_NE(text.find("--idle SECONDS"), std::string::npos);
    EXPECT_NE(text.find("--dry-run"), std::string::npos);
    EXPECT_NE(text.find("page fault"), std::string::npos);
    EXPECT_NE(text.find("latency-sensitive"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 17), "See the manual.\r\n");
    // Written whole, in one write, every line ended by the system's line end.
    EXPECT_EQ(Fake.writeOuts.size(), 1u);
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        EXPECT_EQ(text[at - 1], '\r');
    for (std::size_t end = 0, start = 0; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        EXPECT_LE(end - start, 79u) << text.substr(start, end - start);
}

TEST_F(CommandLineTest, AnAnswerThatCannotBeWrittenEndsWithTheAbortReport) {
    Fake.failingWriteOuts = {1};
    for (const char* argument : {"--help", "--version"}) {
        Fake.standardError.clear();
        Fake.writeOutCount = 0;
        EXPECT_EQ(RunPelmotrineWith({argument}), 1u);
        EXPECT_EQ(Fake.standardError.rfind("Exception EInOutError in Modul pelmotrine.exe bei ", 0), 0u);
        EXPECT_NE(Fake.standardError.find("E/A-Fehler 112.\r\n"), std::string::npos);
    }
    Fake.standardOutputMissing = true;
    Fake.standardError.clear();
    EXPECT_EQ(RunPelmotrineWith({"-V"}), 1u);
    EXPECT_NE(Fake.standardError.find("E/A-Fehler 105.\r\n"), std::string::npos);
    ExpectNothingTouched();
}

TEST_F(CommandLineTest, RunOptionsInAnyOrder) {
    struct {
        std::vector<const char*> arguments;
        unsigned idleSeconds;
        bool dryRun;
    } cases[] = {
        {{}, 0, false},
        {{"--dry-run"}, 0, true},
        {{"--idle", "1"}, 1, false},
        {{"--idle=3600"}, 3600, false},
        {{"--idle", "007", "--dry-run"}, 7, true},
        {{"--dry-run", "--idle=2"}, 2, true},
        {{"--if-available-below", "100", "--only", "--dry-run"}, 0, false},
    };
    for (auto& c : cases) {
        c.arguments.insert(c.arguments.begin(), "pelmotrine");
        RunOptions options;
        CommandLineFault fault;
        EXPECT_EQ(RequestOf(static_cast<int>(c.arguments.size()), c.arguments.data(), &options, &fault),
                  Request::Trim);
        EXPECT_EQ(options.idleSeconds, c.idleSeconds);
        EXPECT_EQ(options.dryRun, c.dryRun);
    }
}

TEST_F(CommandLineTest, NoArgumentIsTheRunItself) {
    EXPECT_EQ(RunPelmotrineWith({}), 0u);
    EXPECT_EQ(Fake.standardOutput.rfind("Pelmotrine 0.1b\r\n(Brindlewick)\r\n\r\nProcessList:\r\nvictim.exe: 7\r\n", 0),
              0u);
}

}  // namespace
