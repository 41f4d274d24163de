#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "pelmotrine/command_line.h"
#include "tests/run_program.h"

namespace {

// One object serves each direct call of RequestOf; the tests read the result of one call before
// they make the next.
SettingsText Settings;

// Starts each test from a system with one process, number 7. The framework calls SetUp once a
// test, not once a row, which is why the loops over tables call it themselves.
class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A whole new value drops the events, outputs and switches that an earlier test or row
        // left behind.
        Fake = FakeSystem{};
        FakeProcess p;
        p.id = 7;
        p.exeFile = "victim.exe";
        Fake.processes = {p};
    }

    // Nothing was asked of the process seam: no memory status, snapshot or
    // open.
    void ExpectNothingTouched() {
        // rfind from position 0 matches only at the start of an event, so "check folder
        // C:\Reports" passes although the ban is on other words at that place.
        for (const std::string& e : Fake.events)
            EXPECT_TRUE(e.rfind("snapshot", 0) != 0 && e.rfind("open", 0) != 0 && e.rfind("memory", 0) != 0) << e;
    }
};

// Each spelling of help and version ends with status 0 and an empty standard error. Only the first
// row pins more than the opening words of its text.
TEST_F(CommandLineTest, AnswersWithoutTouchingAnyProcess) {
    struct {
        std::vector<const char*> arguments;
        const char* starts;
    } cases[] = {
        {{"-h"}, "Usage: pelmotrine.exe [OPTION]...\r\nPages out "},
        {{"--help"}, "Usage: "},
        {{"-?"}, "Usage: "},
        {{"/?"}, "Usage: "},
        {{"-V"}, "Pelmotrine 0.1~b"},
        {{"--version"}, "Pelmotrine 0.1~b"},
    };
    for (auto& c : cases) {
        SetUp();
        SCOPED_TRACE(c.arguments[0]);
        EXPECT_EQ(RunPelmotrineWith(c.arguments), 0u);
        // rfind gives 0 where the output begins with the expected text and npos where it does not,
        // so what follows may change freely.
        EXPECT_EQ(Fake.standardOutput.rfind(c.starts, 0), 0u) << Fake.standardOutput;
        EXPECT_EQ(Fake.standardError, "");
        ExpectNothingTouched();
    }
}

// The refusal of an option whose next argument begins with '-'. The form with '=' gets past this
// rule: "--idle -1" is refused by it, while "--idle=-1" is read as a value and fails as a number.
std::string NoValue(const char* option, const char* next) {
    return std::string(option) + ": '" + next +
           "' is taken for no value: a value that begins with '-' goes after '='";
}

// One text for five mistakes in the table below: no folder, an empty one, one that begins with
// '-', two of them, and another option beside the check.
const std::string OneFolder = "takes one folder, after it or after '=', and no other argument";

TEST_F(CommandLineTest, ABadCommandLineNamesItsFaultAndTouchesNothing) {
    struct {
        std::vector<const char*> arguments;
        std::string fault;
    } cases[] = {
        {{"--bogus"}, "--bogus: is no option"},
        {{"--bogus\x1b[2J"}, "--bogus?[2J: is no option"},
        {{"--bogus\xC2\x9B" "2J\x7f"}, "--bogus?2J?: is no option"},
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
        {{"--idle", "-1"}, NoValue("--idle", "-1")},
        {{"--idle=-1"}, "--idle: '-1' is not a whole number of seconds from 1 to 3600"},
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
        {{"--totals=1"}, "--totals: takes no value"},
        {{"--summary", "--summary"}, "--summary: is given twice"},
        {{"--state"}, "--state: needs a value"},
        {{"--state="}, "--state: '' is no file name"},
        {{"--json", "a", "--json", "b"}, "--json: is given twice"},
        {{"--metrics", "--totals"}, NoValue("--metrics", "--totals")},
        // A value never is the next option: each of these would otherwise
        // run a real trim with the option eaten.
        {{"--exclude-unit", "--dry-run"}, NoValue("--exclude-unit", "--dry-run")},
        {{"--only", "--dry-run"}, NoValue("--only", "--dry-run")},
        {{"--exclude", "--idle", "5"}, NoValue("--exclude", "--idle")},
        {{"--only-unit", "-V"}, NoValue("--only-unit", "-V")},
        {{"--idle", "--dry-run"}, NoValue("--idle", "--dry-run")},
        {{"--if-available-below", "-5"}, NoValue("--if-available-below", "-5")},
        {{"--settings", "--dry-run"}, NoValue("--settings", "--dry-run")},
        {{"--dry-run", "--exclude", "-"}, NoValue("--exclude", "-")},
        {{"--settings="}, "--settings: '' is no file name"},
        {{"--only="}, "--only: '' is no pattern: it matches nothing"},
        {{"--exclude-unit", ""}, "--exclude-unit: '' is no pattern: it matches nothing"},
        {{"--check-folder"}, "--check-folder: " + OneFolder},
        {{"--check-folder="}, "--check-folder: " + OneFolder},
        {{"--check-folder", "-x"}, "--check-folder: " + OneFolder},
        {{"--check-folder", "C:\\a", "C:\\b"}, "--check-folder: " + OneFolder},
        {{"--dry-run", "--check-folder=C:\\a"}, "--check-folder: " + OneFolder},
    };
    for (auto& c : cases) {
        SetUp();
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(RunPelmotrineWith(c.arguments), 2u);
        EXPECT_EQ(Fake.standardError, std::string("pelmotrine.exe: ") + c.fault +
                                          "\r\nTry 'pelmotrine.exe --help' for more information.\r\n");
        EXPECT_EQ(Fake.standardOutput, "");
        ExpectNothingTouched();
    }
}

// A full list of 32 patterns is accepted and the next one is refused, not dropped, since a lost
// pattern would change which processes are chosen.
TEST_F(CommandLineTest, PatternsAreKeptInOrderUpToTheirLimit) {
    // RequestOf takes the list as main gets it, with the program's name first; RunPelmotrineWith
    // is given the options alone.
    std::vector<const char*> arguments = {"pelmotrine"};
    // Two patterns take turns, so the order can be seen: an odd place holds "a*", as patterns[1]
    // does below.
    for (int i = 0; i < 32; ++i)
        arguments.insert(arguments.end(), {"--only", i % 2 ? "a*" : "b?"});
    // These go to the other three lists, each with room of its own, so they are accepted although
    // the first list is full.
    arguments.insert(arguments.end(), {"--exclude=c", "--only-unit", "x.service", "--exclude-unit=y.slice"});
    RunOptions options;
    CommandLineFault fault;
    // ASSERT and not EXPECT, because the lists below are worth reading only after a parse that
    // succeeded.
    ASSERT_EQ(RequestOf(static_cast<int>(arguments.size()), arguments.data(), &Settings, &options, &fault), Request::Trim);
    EXPECT_EQ(options.choice.only.count, 32u);
    EXPECT_EQ(options.choice.only.patterns[1], "a*");
    EXPECT_EQ(options.choice.exclude.patterns[0], "c");
    EXPECT_EQ(options.choice.onlyUnit.patterns[0], "x.service");
    EXPECT_EQ(options.choice.excludeUnit.patterns[0], "y.slice");
    // The thirty-third --only. All before it has just been accepted, so the fault can only come
    // from this pair.
    arguments.insert(arguments.end(), {"--only", "one-more"});
    EXPECT_EQ(RequestOf(static_cast<int>(arguments.size()), arguments.data(), &Settings, &options, &fault), Request::Misuse);
    EXPECT_EQ(fault.why, "is given more than 32 times");
}

// The fake hands out the verdict, so this test is about the words and the status: 0 and silence
// for a trusted folder, 5 and one line for each of the others.
TEST_F(CommandLineTest, AFolderCheckSaysWhyAFolderIsNotTrustedAndTouchesNothing) {
    using os::FolderTrust;
    struct {
        // The kind, the account to name and an error number. An empty account reads "no one" for
        // an owner and "anyone" for a right to change. The number is said only for an unreadable
        // folder: the missing one carries 2, and its message does not show it.
        os::FolderVerdict verdict;
        unsigned status;
        std::string said;
    } cases[] = {
        {{FolderTrust::Trusted, {}, 0}, 0, ""},
        {{FolderTrust::Missing, {}, 2}, 5, "is missing"},
        {{FolderTrust::NoFolder, {}, 0}, 5, "is no folder"},
        {{FolderTrust::Link, {}, 0}, 5, "is a link, which is not followed"},
        {{FolderTrust::ForeignOwner, "S-1-5-7", 0}, 5, "is owned by S-1-5-7, not by an administrator or this account"},
        {{FolderTrust::ForeignOwner, "", 0}, 5, "is owned by no one, not by an administrator or this account"},
        {{FolderTrust::OthersMayChange, "S-1-1-0", 0}, 5, "may be changed by S-1-1-0"},
        {{FolderTrust::OthersMayChange, "", 0}, 5, "may be changed by anyone"},
        {{FolderTrust::Unreadable, {}, 5}, 5, "cannot be examined (error 5)"},
    };
    for (auto& c : cases) {
        // The folder after a blank and the folder after '=' must lead to the same check and the
        // same words.
        for (std::vector<const char*> arguments : {std::vector<const char*>{"--check-folder", "C:\\Reports"},
                                                   std::vector<const char*>{"--check-folder=C:\\Reports"}}) {
            SetUp();
            // The first argument is part of the trace because it tells the two spellings apart.
            SCOPED_TRACE(c.said + " " + arguments[0]);
            Fake.folderVerdict = c.verdict;
            EXPECT_EQ(RunPelmotrineWith(arguments), c.status);
            EXPECT_EQ(Fake.standardError, c.said.empty() ? "" : "pelmotrine.exe: C:\\Reports: " + c.said + "\r\n");
            EXPECT_EQ(Fake.standardOutput, "");
            // Exactly one check, with the folder's name passed on unchanged.
            EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), "check folder C:\\Reports"), 1);
            ExpectNothingTouched();
        }
    }
}

// Once characters were lost, even the empty list is refused, since what was typed can no longer be
// known. A '?' in a pattern or a folder may stand for a lost character and so name something other
// than what was asked for.
TEST_F(CommandLineTest, ACommandLineThatTheSystemChangedIsRefusedButHelpAnswers) {
    for (std::vector<const char*> arguments :
         {std::vector<const char*>{}, {"--only", "?.exe"}, {"--check-folder", "C:\\?"}}) {
        SetUp();
        Fake.commandLineExact = false;
        EXPECT_EQ(RunPelmotrineWith(arguments), 2u);
        EXPECT_EQ(Fake.standardError, "pelmotrine.exe: the command line: holds characters that the ANSI code page "
                                      "lacks, which reach the program changed\r\n"
                                      "Try 'pelmotrine.exe --help' for more information.\r\n");
        ExpectNothingTouched();
        // The folder must not be examined either: a verdict on the changed name could be about
        // another folder.
        EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), "check folder C:\\?"), 0);
    }
    // Help depends on no text that could have been changed, so it still answers. The fake is still
    // that of the last row, with its refusal, so only the status is compared.
    Fake.commandLineExact = false;
    EXPECT_EQ(RunPelmotrineWith({"--help"}), 0u);
}

// On each system as it is (Linux: units, no memory priority; Windows 8 and
// later: the other way round), one screen that names every option the
// system has and none it lacks.
TEST_F(CommandLineTest, UsageSaysWhatARunCostsAndWhereTheManualIs) {
    for (bool linux : {true, false}) {
        SCOPED_TRACE(linux ? "Linux" : "Windows");
        SetUp();
        Fake.hasUnits = linux;
        Fake.hasMemoryPriority = !linux;
        Fake.hasMemoryStall = linux;
        Fake.canGoWithoutSwap = linux;
        EXPECT_EQ(RunPelmotrineWith({"--help"}), 0u);
        const std::string& text = Fake.standardOutput;
        EXPECT_NE(text.find("--idle SECONDS"), std::string::npos);
        EXPECT_NE(text.find("--dry-run"), std::string::npos);
        EXPECT_NE(text.find("page fault"), std::string::npos);
        EXPECT_NE(text.find("latency-sensitive"), std::string::npos);
        // Every exit status the program ends with is named.
        for (const char* status : {"0 the walk", "1 it broke off", "2 a bad", "3 memory", "5 DIR"})
            EXPECT_NE(text.find(status), std::string::npos) << status;
        EXPECT_EQ(text.substr(text.size() - 17), "See the manual.\r\n");
        // Written whole, in one write, every line ended by the system's line end.
        EXPECT_EQ(Fake.writeOuts.size(), 1u);
        for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
            EXPECT_EQ(text[at - 1], '\r');
        std::size_t lines = 0;
        for (std::size_t end = 0, start = 0; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
            EXPECT_LE(end - start, 79u) << text.substr(start, end - start);
            ++lines;
        }
        EXPECT_LE(lines, 23u);  // one screen, with the prompt after it
        for (const OptionRow& row : OptionRows) {
            bool has = row.systemHas == nullptr || row.systemHas();
            EXPECT_EQ(text.find(row.name) != std::string::npos, has) << row.name;
        }
    }
}

// An answer that is lost must not end with status 0. A failed write is reported with 112, and a
// standard output that is missing with 105.
TEST_F(CommandLineTest, AnAnswerThatCannotBeWrittenEndsWithTheAbortReport) {
    // The number of the write that fails, counted from 1.
    Fake.failingWriteOuts = {1};
    for (const char* argument : {"--help", "--version"}) {
        // Without this the second round could find the first round's report and pass on it.
        Fake.standardError.clear();
        // Starts the count again, so that the second argument's first write is once more the one
        // that fails.
        Fake.writeOutCount = 0;
        EXPECT_EQ(RunPelmotrineWith({argument}), 1u);
        // Compared only up to "bei "; what the report puts after it is not pinned.
        EXPECT_EQ(Fake.standardError.rfind("Exception EInOutError in Modul pelmotrine.exe bei ", 0), 0u);
        EXPECT_NE(Fake.standardError.find("E/A-Fehler 112.\r\n"), std::string::npos);
    }
    Fake.standardOutputMissing = true;
    Fake.standardError.clear();
    EXPECT_EQ(RunPelmotrineWith({"-V"}), 1u);
    EXPECT_NE(Fake.standardError.find("E/A-Fehler 105.\r\n"), std::string::npos);
    ExpectNothingTouched();
}

TEST_F(CommandLineTest, NoArgumentIsTheRunItself) {
    EXPECT_EQ(RunPelmotrineWith({}), 0u);
    EXPECT_EQ(Fake.standardOutput.rfind(Header + "victim.exe: 7\r\n", 0),
              0u);
}

// A settings file of the test's own, removed at the end of the test.
struct SettingsFile {
    std::string path;
    // Files that live at the same time in one test need different `name`s: with the same one they
    // would share a path, the second would overwrite the first, and the first to end would remove
    // it for both.
    explicit SettingsFile(const std::string& text, const char* name = "settings") {
        // The process number keeps two runs of the tests at the same time from using each other's
        // files.
        path = std::string(::testing::TempDir()) + "pelmotrine-" + std::to_string(getpid()) + "-" + name;
        // Binary, so that carriage returns, a byte order mark and NUL bytes reach the file just as
        // the row has them.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    // An object of this type must not be copied, since the end of any copy removes the file.
    ~SettingsFile() { std::remove(path.c_str()); }
};

// The result of one parse. The tests read `options` where `request` is Trim and `fault` where it
// is not.
struct Read {
    Request request;
    RunOptions options;
    CommandLineFault fault;
};

// The list is a copy, so adding the program's name leaves the caller's alone. The strings it
// points to stay the caller's and must outlive the call.
Read ReadCommandLine(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "pelmotrine");
    Read read;
    read.request = RequestOf(static_cast<int>(arguments.size()), arguments.data(), &Settings, &read.options,
                             &read.fault);
    return read;
}

// The line the program itself writes of a command line it refuses, after
// its name: what a user sees, control bytes shown as '?'.
std::string RefusalOf(std::vector<const char*> arguments) {
    Fake.standardError.clear();
    unsigned status = RunPelmotrineWith(std::move(arguments));
    const std::string& error = Fake.standardError;
    const std::string start = "pelmotrine.exe: ";
    if (status != 2 || error.rfind(start, 0) != 0)
        return "(no refusal: status " + std::to_string(status) + ") " + error;
    return error.substr(start.size(), error.find("\r\n") - start.size());
}

// Joins with '|', so two patterns can be told from one that holds blanks: "my prog*|two  words" is
// two. An empty list gives an empty text.
std::string Patterns(const PatternList& list) {
    std::string text;
    for (std::size_t i = 0; i < list.count; ++i)
        text += (i ? "|" : "") + std::string(list.patterns[i]);
    return text;
}

// What a run takes from its options, in one line: enough to tell each
// setting apart.
std::string Shown(const RunOptions& o) {
    // " dry" appears only where it is set; the other settings are always there, so a pattern that
    // lands in the wrong list changes the line.
    return "idle=" + std::to_string(o.idleSeconds) + (o.dryRun ? " dry" : "") +
           " below=" + std::to_string(o.availableBelowPercent) + " only=" + Patterns(o.choice.only) +
           " exclude=" + Patterns(o.choice.exclude) + " unit=" + Patterns(o.choice.onlyUnit) +
           " exclude-unit=" + Patterns(o.choice.excludeUnit);
}

// What Shown gives where no option was set.
constexpr const char* Plain = "idle=0 below=0 only= exclude= unit= exclude-unit=";

TEST(RunOptionsTest, RunOptionsInAnyOrder) {
    struct {
        std::vector<const char*> arguments;
        std::string options;
    } cases[] = {
        {{}, Plain},
        {{"--dry-run"}, "idle=0 dry below=0 only= exclude= unit= exclude-unit="},
        {{"--idle", "1"}, "idle=1 below=0 only= exclude= unit= exclude-unit="},
        {{"--idle=3600"}, "idle=3600 below=0 only= exclude= unit= exclude-unit="},
        {{"--idle", "007", "--dry-run"}, "idle=7 dry below=0 only= exclude= unit= exclude-unit="},
        {{"--dry-run", "--idle=2"}, "idle=2 dry below=0 only= exclude= unit= exclude-unit="},
        {{"--if-available-below", "100", "--only", "x", "--dry-run", "--exclude=-y", "--only=z"},
         "idle=0 dry below=100 only=x|z exclude=-y unit= exclude-unit="},
    };
    for (auto& c : cases) {
        Read read = ReadCommandLine(c.arguments);
        EXPECT_EQ(read.request, Request::Trim);
        EXPECT_EQ(Shown(read.options), c.options);
    }
}

// Each option of the table, given once, lands in a setting of its own that
// the document's words give back under its own name, and those words read
// again give the same run; given twice, it is refused unless it may repeat.
TEST(RunOptionsTest, EveryOptionReachesTheRunAndComesBackAsItsWords) {
    Fake = FakeSystem{};
    Fake.hasUnits = true;
    Fake.hasMemoryPriority = true;
    Fake.hasMemoryStall = true;
    Fake.canGoWithoutSwap = true;
    for (const OptionRow& row : OptionRows) {
        if (row.rule == ValueRule::Settings)
            continue;
        SCOPED_TRACE(std::string(row.name));
        std::string value = row.rule == ValueRule::WholeNumber ? std::to_string(row.high) : "v-" + std::string(row.name);
        std::string argument = std::string(row.name) + (row.rule == ValueRule::Flag ? "" : "=" + value);
        Read read = ReadCommandLine({argument.c_str()});
        ASSERT_EQ(read.request, Request::Trim);
        auto words = OptionWordsOf(read.options);
        ASSERT_EQ(words.size(), 1u);
        EXPECT_TRUE(std::string_view(words[0]).starts_with(row.name)) << words[0];
        std::string word(words[0]);
        std::size_t space = word.find(' ');
        std::vector<std::string> again = {word.substr(0, space)};
        if (space != std::string::npos)
            again.push_back(word.substr(space + 1));
        std::vector<const char*> argv;
        for (const std::string& a : again)
            argv.push_back(a.c_str());
        Read reread = ReadCommandLine(argv);
        ASSERT_EQ(reread.request, Request::Trim);
        EXPECT_EQ(OptionWordsOf(reread.options), words);
        Read twice = ReadCommandLine({argument.c_str(), argument.c_str()});
        EXPECT_EQ(twice.request, row.repeats ? Request::Trim : Request::Misuse);
        if (row.rule == ValueRule::WholeNumber) {
            std::string over = std::string(row.name) + "=" + std::to_string(row.high + 1);
            Read refused = ReadCommandLine({over.c_str()});
            EXPECT_EQ(refused.request, Request::Misuse);
            EXPECT_EQ(refused.fault.why, row.refusal);
        }
    }
}

// Each option that needs what not every system has: refused with its own
// reason where the system lacks it, on the command line and in a settings
// file alike, before anything is touched.
TEST_F(CommandLineTest, AnOptionTheSystemLacksIsRefusedWithItsReason) {
    struct {
        const char* option;
        const char* value;
        const char* why;
    } cases[] = {
        {"--only-unit", "cron.service", "chooses by systemd unit, which only Linux has"},
        {"--exclude-unit", "cron.service", "chooses by systemd unit, which only Linux has"},
        {"--lower-priority", nullptr, "sets a memory priority per process, which only Windows 8 and later keep"},
        {"--stall-budget", "100",
         "reads the time tasks wait for memory, which only Linux with pressure stall information keeps"},
        {"--swap-estimate", nullptr, "says what swap would free, which only Linux can be without"},
    };
    for (auto& c : cases) {
        SetUp();
        Fake.hasUnits = false;
        Fake.hasMemoryPriority = false;
        std::vector<const char*> arguments = {c.option};
        if (c.value != nullptr)
            arguments.push_back(c.value);
        EXPECT_EQ(RunPelmotrineWith(arguments), 2u);
        EXPECT_EQ(Fake.standardError.rfind(std::string("pelmotrine.exe: ") + c.option + ": " + c.why + "\r\n", 0), 0u)
            << Fake.standardError;
        ExpectNothingTouched();
        SetUp();
        Fake.hasMemoryPriority = false;
        Fake.hasUnits = false;
        SettingsFile file(std::string(c.option) + (c.value != nullptr ? std::string(" ") + c.value : "") + "\n");
        EXPECT_EQ(RunPelmotrineWith({"--settings", file.path.c_str()}), 2u);
        EXPECT_NE(Fake.standardError.find(c.why), std::string::npos) << Fake.standardError;
        ExpectNothingTouched();
    }
}

TEST(SettingsFileTest, EachLineReachesTheRunAsWrittenOrNamesItsFault) {
    struct {
        std::string text;
        std::string options;  // or, where the file is refused, the fault after "FILE:"
    } cases[] = {
        {"", Plain},
        {"# only comments\n\n   # indented\r\n\t\n", Plain},
        {"--idle 300\n--exclude=o'brien*\n--exclude-unit=postgresql@*.service\n",
         "idle=300 below=0 only= exclude=o'brien* unit= exclude-unit=postgresql@*.service"},
        {"--only=my prog*\r\n--only   two  words \n", "idle=0 below=0 only=my prog*|two  words exclude= unit= "
                                                      "exclude-unit="},
        {"--exclude foo\\*\n--exclude=$HOME#x\n--exclude=\"q\"\n--exclude=`id`\n",
         "idle=0 below=0 only= exclude=foo\\*|$HOME#x|\"q\"|`id` unit= exclude-unit="},
        {"  --dry-run  \n--if-available-below=20\n--only=-x\n",
         "idle=0 dry below=20 only=-x exclude= unit= exclude-unit="},
        {"\xEF\xBB\xBF--idle 5\r\n", "idle=5 below=0 only= exclude= unit= exclude-unit="},
        {"export PELMOTRINE_OPTIONS=\"--dry-run --only hog*\"\n",
         "1: export PELMOTRINE_OPTIONS=\"--dry-run --only hog*\": is no option: one option a line, as --name or "
         "--name=value"},
        {"PELMOTRINE_OPTIONS=\"--idle 300\"\n", "1: PELMOTRINE_OPTIONS=\"--idle 300\": is no option: one option a "
                                                 "line, as --name or --name=value"},
        {"# c\n\n--dry-run --only hog*\n", "3: --dry-run: takes no value"},
        {"--exclude-unit postgresql.service --dry-run\n",
         "1: --exclude-unit: 'postgresql.service --dry-run' holds a second option: one option a line"},
        {"--exclude=a\t--idle=3\n", "1: --exclude: 'a?--idle=3' holds a second option: one option a line"},
        {"--idle 300s\n", "1: --idle: '300s' is not a whole number of seconds from 1 to 3600"},
        {"--idle=\n", "1: --idle: '' is not a whole number of seconds from 1 to 3600"},
        {"--idle\n", "1: --idle: needs a value"},
        {"--only -x\n", "1: --only: '-x' is taken for no value: a value that begins with '-' goes after '='"},
        {"--settings other\n", "1: --settings: is given on the command line only"},
        {"--help\n", "1: --help: is no option"},
        {"--idle 1\n--idle 2\n", "2: --idle: is given twice"},
        {std::string("--dry-run\n--only=a\0b\n", 21), "2: this line: holds a NUL byte (a file saved as UTF-16?)"},
        // A line ends at LF, CR LF or CR alone; whatever else stands between
        // two options keeps them on one line, which is refused.
        {"--exclude=nothing\r--dry-run\r", "idle=0 dry below=0 only= exclude=nothing unit= exclude-unit="},
        {"--idle 3\r\n--dry-run\r--only=a\n", "idle=3 dry below=0 only=a exclude= unit= exclude-unit="},
        {"--exclude=nothing\f--dry-run\n", "1: --exclude: 'nothing?--dry-run' holds a second option: one option a line"},
        {"--exclude=nothing\v--dry-run\n", "1: --exclude: 'nothing?--dry-run' holds a second option: one option a line"},
        {"--exclude=nothing\xC2\xA0--dry-run\n",
         "1: --exclude: 'nothing\xC2\xA0--dry-run' holds a second option: one option a line"},
        {"--exclude=nothing\xA0--dry-run\n",
         "1: --exclude: 'nothing\xA0--dry-run' holds a second option: one option a line"},
        {"\xFF\xFE-\0-\0", "SETTINGS"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        SettingsFile file(c.text);
        Read read = ReadCommandLine({"--settings", file.path.c_str()});
        if (read.request == Request::Trim)
            EXPECT_EQ(Shown(read.options), c.options);
        else if (c.options == "SETTINGS")
            EXPECT_EQ(RefusalOf({"--settings", file.path.c_str()}), "--settings: '" + file.path + "' is saved as UTF-16: save it as UTF-8 or ANSI");
        else
            EXPECT_EQ(RefusalOf({"--settings", file.path.c_str()}), file.path + ":" + c.options);
    }
}

// Notepad saves UTF-8, with or without its mark; Windows names processes in
// its ANSI code page (here one of one byte a character, as 1252 is). A file
// in UTF-8 is brought there, one in the code page itself is read as it is,
// and a character the code page lacks is refused with its line. Where names
// are bytes (Linux), UTF-8 stays UTF-8.
TEST(SettingsFileTest, AFileSavedAsUtf8NamesProcessesInTheirCodePage) {
    struct {
        bool codePage;
        std::string text;
        std::string options;  // or the fault after "FILE:"
    } cases[] = {
        {true, "\xEF\xBB\xBF--exclude \xC3\x84rger.exe\r\n", "idle=0 below=0 only= exclude=\xC4rger.exe unit= exclude-unit="},
        {true, "--exclude \xC3\x84rger.exe\n--only=*\n", "idle=0 below=0 only=* exclude=\xC4rger.exe unit= exclude-unit="},
        {true, "--exclude \xC4rger.exe\n", "idle=0 below=0 only= exclude=\xC4rger.exe unit= exclude-unit="},
        {true, "--idle 5\n--exclude \xE3\x82\xA2.exe\n", "2: this line: holds a character that the system's code "
                                                      "page for names lacks"},
        {false, "--exclude \xC3\x84rger.exe\n", "idle=0 below=0 only= exclude=\xC3\x84rger.exe unit= exclude-unit="},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        Fake = FakeSystem{};
        Fake.namesInLatin1 = c.codePage;
        SettingsFile file(c.text);
        Read read = ReadCommandLine({"--settings", file.path.c_str()});
        if (read.request == Request::Trim)
            EXPECT_EQ(Shown(read.options), c.options);
        else
            EXPECT_EQ(RefusalOf({"--settings", file.path.c_str()}), file.path + ":" + c.options);
    }
    Fake = FakeSystem{};
}

TEST(SettingsFileTest, TheLastFileWithAnOptionIsUsedAndEveryFileIsChecked) {
    SettingsFile defaults("# the shipped default\n--idle 300\n", "defaults");
    struct {
        std::string admin;
        std::vector<const char*> more;
        std::string expected;  // the options, or the fault
    } cases[] = {
        {"# comments only: the default stands\n", {}, "idle=300 below=0 only= exclude= unit= exclude-unit="},
        {"--dry-run\n--only=hog*\n", {}, "idle=0 dry below=0 only=hog* exclude= unit= exclude-unit="},
        {"--exclude=cron\n", {"--dry-run"}, "idle=0 dry below=0 only= exclude=cron unit= exclude-unit="},
        {"--dry-run\n", {"--dry-run"}, "ADMIN:1: --dry-run: is given twice"},
        {"--bogus\n", {}, "ADMIN:1: --bogus: is no option"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.admin);
        SettingsFile admin(c.admin, "admin");
        std::vector<const char*> arguments = {"--settings", defaults.path.c_str(), "--settings",
                                              admin.path.c_str()};
        arguments.insert(arguments.end(), c.more.begin(), c.more.end());
        Read read = ReadCommandLine(arguments);
        std::string expected = c.expected;
        if (expected.rfind("ADMIN", 0) == 0)
            expected.replace(0, 5, admin.path);
        EXPECT_EQ(read.request == Request::Trim ? Shown(read.options) : RefusalOf(arguments), expected);
    }
    // A fault in a file that is not used fails the run all the same.
    SettingsFile broken("--idle 0\n", "broken");
    SettingsFile admin("--dry-run\n", "admin");
    EXPECT_EQ(RefusalOf({"--settings", broken.path.c_str(), "--settings", admin.path.c_str()}),
              broken.path + ":1: --idle: '0' is not a whole number of seconds from 1 to 3600");
}

TEST(SettingsFileTest, AFileThatCannotBeReadWholeFailsTheRun) {
    std::string missing = std::string(::testing::TempDir()) + "pelmotrine-no-such-settings";
    SettingsFile large(std::string(MostSettingsBytes + 1, '#'), "large");
    SettingsFile fits(std::string(MostSettingsBytes - 10, '#') + "\n--dry-run", "fits");
    struct {
        std::vector<const char*> arguments;
        std::string fault;
    } cases[] = {
        {{"--settings", missing.c_str()}, "--settings: '" + missing + "' is missing"},
        {{"--settings", large.path.c_str()},
         "--settings: '" + large.path + "' is larger than the 65536 bytes of all settings files"},
        {{"--settings", fits.path.c_str(), "--settings", fits.path.c_str()},
         "--settings: '" + fits.path + "' is larger than the 65536 bytes of all settings files"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(RefusalOf(c.arguments), c.fault);
    }
    Read read = ReadCommandLine({"--settings", fits.path.c_str()});
    EXPECT_EQ(read.request, Request::Trim);
    EXPECT_TRUE(read.options.dryRun);
}

// A settings file that anyone but an administrator or this account may
// change would be that someone's orders: it is refused unread.
TEST_F(CommandLineTest, ASettingsFileSomeoneElseMayChangeIsRefusedUnread) {
    os::FolderVerdict shared{os::FolderTrust::OthersMayChange, "its group or others (mode 0666)", 0, false};
    Fake.refusedFiles["/home/u/settings"] = shared;
    EXPECT_EQ(RunPelmotrineWith({"--settings", "/home/u/settings"}), 2u);
    EXPECT_EQ(Fake.standardError, "pelmotrine.exe: --settings: '/home/u/settings' may be changed by its group or "
                                  "others (mode 0666)\r\nTry 'pelmotrine.exe --help' for more information.\r\n");
    ExpectNothingTouched();
}

TEST_F(CommandLineTest, ASettingsFaultIsRefusedWithItsFileAndLineAndTouchesNothing) {
    SettingsFile file("--idle 300\n--exclude-unit\x1b]0;x\x07 postgresql.service\n");
    EXPECT_EQ(RunPelmotrineWith({"--settings", file.path.c_str()}), 2u);
    EXPECT_EQ(Fake.standardError, "pelmotrine.exe: " + file.path +
                                      ":2: --exclude-unit?]0;x?: is no option\r\n"
                                      "Try 'pelmotrine.exe --help' for more information.\r\n");
    ExpectNothingTouched();
}

TEST_F(CommandLineTest, ARefusalOfAnyLengthIsWholeWithItsLineEnds) {
    // At, around and far past the size of the buffer it is built in.
    for (std::size_t size : {1u, 249u, 250u, 4070u, 4071u, 4072u, 4089u, 4096u, 8192u, 200000u}) {
        SetUp();
        // A C1 control of two bytes across the pieces it is shown in
        // (4095 bytes before it) is still one control.
        std::string argument = "--" + std::string(size, 'x') + "\x1b[2J\xC2\x9B";
        EXPECT_EQ(RunPelmotrineWith({argument.c_str()}), 2u);
        std::string shown = "pelmotrine.exe: --" + std::string(size, 'x') + "?[2J?: is no option\r\n";
        EXPECT_EQ(Fake.standardError, shown + "Try 'pelmotrine.exe --help' for more information.\r\n") << size;
        EXPECT_EQ(Fake.standardOutput, "");
    }
}

}  // namespace
