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

    // Nothing was asked of the process seam: no snapshot, no open.
    void ExpectNothingTouched() {
        for (const std::string& e : Fake.events)
            EXPECT_TRUE(e.rfind("snapshot", 0) != 0 && e.rfind("open", 0) != 0) << e;
    }
};

TEST_F(CommandLineTest, AnswersWithoutTouchingAnyProcess) {
    enum Where { Output, Error };
    struct {
        std::vector<const char*> arguments;
        unsigned status;
        Where where;
        const char* starts;
    } cases[] = {
        {{"-h"}, 0, Output, "Usage: pelmotrine.exe [--idle SECONDS] [--dry-run]\r\n       pelmotrine.exe --help | --version\r\n"},
        {{"--help"}, 0, Output, "Usage: "},
        {{"-?"}, 0, Output, "Usage: "},
        {{"/?"}, 0, Output, "Usage: "},
        {{"-V"}, 0, Output, "Pelmotrine 0.1b\r\n"},
        {{"--version"}, 0, Output, "Pelmotrine 0.1b\r\n"},
        {{"--bogus"}, 2, Error, "Usage: "},
        {{"/H"}, 2, Error, "Usage: "},
        {{"-"}, 2, Error, "Usage: "},
        {{""}, 2, Error, "Usage: "},
        {{"--help", "--help"}, 2, Error, "Usage: "},
        {{"-V", "x"}, 2, Error, "Usage: "},
        {{"--help", "--dry-run"}, 2, Error, "Usage: "},
        {{"--idle"}, 2, Error, "Usage: "},
        {{"--idle", "0"}, 2, Error, "Usage: "},
        {{"--idle", "3601"}, 2, Error, "Usage: "},
        {{"--idle", "x"}, 2, Error, "Usage: "},
        {{"--idle", "5s"}, 2, Error, "Usage: "},
        {{"--idle", "-1"}, 2, Error, "Usage: "},
        {{"--idle", "+5"}, 2, Error, "Usage: "},
        {{"--idle", " 5"}, 2, Error, "Usage: "},
        {{"--idle", ""}, 2, Error, "Usage: "},
        {{"--idle", "18446744073709551621"}, 2, Error, "Usage: "},
        {{"--idle="}, 2, Error, "Usage: "},
        {{"--idle5"}, 2, Error, "Usage: "},
        {{"--idle", "5", "--idle", "6"}, 2, Error, "Usage: "},
        {{"--dry-run", "--dry-run"}, 2, Error, "Usage: "},
        {{"--idle", "5", "stray"}, 2, Error, "Usage: "},
        {{"--dry-run", "-V"}, 2, Error, "Usage: "},
    };
    for (auto& c : cases) {
        SetUp();
        SCOPED_TRACE(c.arguments[0]);
        EXPECT_EQ(RunPelmotrineWith(c.arguments), c.status);
        const std::string& shown = c.where == Output ? Fake.standardOutput : Fake.standardError;
        const std::string& other = c.where == Output ? Fake.standardError : Fake.standardOutput;
        EXPECT_EQ(shown.rfind(c.starts, 0), 0u) << shown;
        EXPECT_EQ(other, "");
        ExpectNothingTouched();
    }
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
    };
    for (auto& c : cases) {
        c.arguments.insert(c.arguments.begin(), "pelmotrine");
        RunOptions options;
        EXPECT_EQ(RequestOf(static_cast<int>(c.arguments.size()), c.arguments.data(), &options), Request::Trim);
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
