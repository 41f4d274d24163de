#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "console/failures.h"
#include "console/output_stream.h"
#include "tests/run_program.h"

namespace {

std::vector<std::size_t> Sizes(const std::vector<std::string>& writeOuts) {
    std::vector<std::size_t> sizes;
    for (const std::string& w : writeOuts)
        sizes.push_back(w.size());
    return sizes;
}

FakeProcess Named(DWORD id, std::string exe) {
    FakeProcess p;
    p.id = id;
    p.exeFile = std::move(exe);
    p.readings = {{4096}, {1024}};
    return p;
}

const std::size_t HeaderBytes = 48;

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override { Fake = FakeSystem{}; }
};

TEST_F(StreamTest, BlockModeHandsOverOnly128ByteBlocksThenTheRest) {
    for (DWORD type : {FILE_TYPE_DISK, FILE_TYPE_PIPE}) {
        Fake = FakeSystem{};
        Fake.standardOutputType = type;
        for (DWORD id = 1; id <= 20; ++id)
            Fake.processes.push_back(Named(id, "process-number-" + std::to_string(id) + ".exe"));
        ASSERT_EQ(RunPelmotrine(), 0u);
        std::string all;
        for (std::size_t i = 0; i < Fake.writeOuts.size(); ++i) {
            all += Fake.writeOuts[i];
            if (i + 1 < Fake.writeOuts.size()) {
                EXPECT_EQ(Fake.writeOuts[i].size(), 128u);
            }
        }
        EXPECT_GT(Fake.writeOuts.back().size(), 0u);
        EXPECT_LT(Fake.writeOuts.back().size(), 128u);
        EXPECT_EQ(Fake.writeOuts.size(), (all.size() + 127) / 128);
        // Same bytes as line mode.
        std::string blockBytes = Fake.standardOutput;
        Fake = FakeSystem{};
        Fake.standardOutputType = FILE_TYPE_CHAR;
        for (DWORD id = 1; id <= 20; ++id)
            Fake.processes.push_back(Named(id, "process-number-" + std::to_string(id) + ".exe"));
        ASSERT_EQ(RunPelmotrine(), 0u);
        EXPECT_EQ(Fake.standardOutput, blockBytes);
    }
}

// The stream's rules, line by line, without a run around them.
TEST_F(StreamTest, WriteReportLineHandsOverBytesByTheStreamsRules) {
    struct Row {
        DWORD type;
        std::vector<std::size_t> lineLengths;  // each line's text; CR LF follows
        std::vector<std::size_t> writeOuts;    // before the stream is finished
        std::vector<std::size_t> atFinish;
    } rows[] = {
        // Line mode: each line at once, in pieces of at most 128 bytes (the
        // report's own header first).
        {FILE_TYPE_CHAR, {15, 13, 0, 12}, {17, 15, 2, 14}, {}},
        {FILE_TYPE_CHAR, {3, 0}, {5, 2}, {}},
        {FILE_TYPE_CHAR, {126}, {128}, {}},
        {FILE_TYPE_CHAR, {127}, {128, 1}, {}},
        {FILE_TYPE_CHAR, {258}, {128, 128, 4}, {}},
        // Block mode: whole 128-byte blocks only, the rest at the finish.
        {FILE_TYPE_DISK, {3, 0}, {}, {7}},
        {FILE_TYPE_DISK, {100, 30}, {128}, {6}},
        {FILE_TYPE_PIPE, {126}, {128}, {}},
        {FILE_TYPE_PIPE, {300}, {128, 128}, {46}},
    };
    for (const Row& row : rows) {
        Fake = FakeSystem{};
        Fake.standardOutputType = row.type;
        ResetStandardOutput();
        std::string sent;
        for (std::size_t length : row.lineLengths) {
            std::string line(length, static_cast<char>('a' + sent.size() % 26));
            WriteReportLine(line);
            sent += line + "\r\n";
        }
        EXPECT_EQ(Sizes(Fake.writeOuts), row.writeOuts) << row.type << " " << row.lineLengths[0];
        std::size_t before = Fake.writeOuts.size();
        FinishStandardOutput();
        CheckWriteFailure();
        EXPECT_EQ(Sizes({Fake.writeOuts.begin() + static_cast<long>(before), Fake.writeOuts.end()}), row.atFinish);
        EXPECT_EQ(Fake.standardOutput, sent);
        EXPECT_EQ(Fake.events.back(), "standard output closed");
    }
}

TEST_F(StreamTest, WriteReportLineRaisesAFailedWriteOutAfterItsLine) {
    // The failed write-out's number, raised by the line that met it; the rest
    // of that line is dropped, never written later, not even by the flush of
    // the abort report.
    struct Row {
        DWORD type;
        int failing;
        std::size_t longLine;     // the length of the lines after the first
        std::size_t failingLine;  // 0-based
    } rows[] = {
        {FILE_TYPE_CHAR, 1, 200, 0},
        {FILE_TYPE_CHAR, 3, 200, 1},  // the second piece of a 200-byte line
        {FILE_TYPE_DISK, 1, 200, 1},  // the first full block
        {FILE_TYPE_DISK, 1, 400, 1},  // a block, with more than a block of its line left
    };
    for (const Row& row : rows) {
        Fake = FakeSystem{};
        Fake.standardOutputType = row.type;
        Fake.failingWriteOuts = {row.failing};
        Fake.writeFailureNumber = 232;
        ResetStandardOutput();
        std::size_t line = 0;
        int number = 0;
        try {
            for (; line < 3; ++line)
                WriteReportLine(std::string(line == 0 ? 10 : row.longLine, 'x'));
        } catch (EInOutError* failure) {
            number = failure->number;
            ReleaseInOutError(failure);
        }
        EXPECT_EQ(number, 232) << row.failing;
        EXPECT_EQ(line, row.failingLine) << row.failing;
        EXPECT_EQ(Fake.writeOuts.size(), static_cast<std::size_t>(row.failing)) << row.failing;
        WriteOutStandardOutput();
        for (std::size_t i = static_cast<std::size_t>(row.failing); i < Fake.writeOuts.size(); ++i)
            EXPECT_EQ(Fake.writeOuts[i].find('x'), std::string::npos) << row.failing << " " << Fake.writeOuts[i];
        ResetStandardOutput();
    }
}

// The abort report, with the failure offset's digits replaced by X.
std::string Masked(const std::string& report) {
    return std::regex_replace(report, std::regex(" bei [0-9A-F]{8}\\."), " bei XXXXXXXX.");
}

// The masked abort report of an EInOutError of this number.
std::string AbortReport(unsigned number) {
    return "Exception EInOutError in Modul pelmotrine.exe bei XXXXXXXX.\r\nE/A-Fehler " + std::to_string(number) +
           ".\r\n\r\n";
}

TEST_F(StreamTest, AFailedFinalWriteOutEndsTheRunAbnormally) {
    // The report's last bytes are lost: that report is not complete.
    Fake.failingWriteOuts = {1};
    EXPECT_EQ(RunPelmotrine(), 1u);
    EXPECT_EQ(Sizes(Fake.writeOuts), (std::vector<std::size_t>{HeaderBytes}));
    EXPECT_EQ(Masked(Fake.standardError),
              AbortReport(112));
    EXPECT_EQ(Fake.closes[reinterpret_cast<HANDLE>(0x5000)], 1);
}

TEST_F(StreamTest, AFailureThatShowsOnlyAtTheCloseEndsTheRunAbnormally) {
    // Every byte was written, then the close reports that some were lost.
    Fake.processes = {Named(5, "a")};
    Fake.closeFailureNumber = 1295;
    EXPECT_EQ(RunPelmotrine(), 1u);
    EXPECT_EQ(Fake.standardOutput.substr(HeaderBytes), "a: 5\r\nBefore: 4 KB\r\nAfter : 1 KB\r\n\r\n");
    EXPECT_EQ(Masked(Fake.standardError),
              AbortReport(1295));
    // The close comes after the last write-out, and once.
    auto closed = std::find(Fake.events.begin(), Fake.events.end(), "standard output closed");
    ASSERT_NE(closed, Fake.events.end());
    EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), "standard output closed"), 1);
    EXPECT_EQ(std::find_if(closed, Fake.events.end(), [](const std::string& e) { return e.rfind("write", 0) == 0; }),
              Fake.events.end());
    // A complete run closes it too, and passes.
    SetUp();
    Fake.processes = {Named(5, "a")};
    EXPECT_EQ(RunPelmotrine(), 0u);
    EXPECT_EQ(Fake.events.back(), "standard output closed");
}

TEST_F(StreamTest, AbortReportForEveryMessageRow) {
    struct {
        DWORD number;
        const char* secondLine;
    } rows[] = {
        {2, "Datei nicht gefunden."},
        {3, "Ung\x81ltiger Dateiname."},
        {4, "Zu viele ge\x94" "ffnete Dateien."},
        {5, "Dateizugriff verweigert."},
        {100, "Versuch hinter dem Dateiende zu lesen."},
        {101, "Zu wenig Speicherplatz."},
        {105, "E/A-Fehler 105."},
        {106, "Ung\x81ltige numerische Eingabe."},
        {112, "E/A-Fehler 112."},
        {0x80000005u, "E/A-Fehler -2147483643."},
    };
    for (auto& row : rows) {
        Fake = FakeSystem{};
        Fake.standardOutputType = FILE_TYPE_CHAR;
        Fake.failingWriteOuts = {1};
        Fake.writeFailureNumber = row.number;
        EXPECT_EQ(RunPelmotrine(), 1u);
        std::string expected =
            std::string("Exception EInOutError in Modul pelmotrine.exe bei XXXXXXXX.\r\n") + row.secondLine + "\r\n\r\n";
        EXPECT_EQ(Masked(Fake.standardError), expected) << row.number;
        EXPECT_EQ(Fake.standardOutput, "");
    }
}

TEST_F(StreamTest, TheJournalGetsTheAbortReportAsItsLinesAlone) {
    Fake.standardOutputType = FILE_TYPE_CHAR;
    Fake.failingWriteOuts = {1};
    Fake.standardErrorIsJournal = true;
    EXPECT_EQ(RunPelmotrine(), 1u);
    EXPECT_EQ(Masked(Fake.standardError), "Exception EInOutError in Modul pelmotrine.exe bei XXXXXXXX.\nE/A-Fehler 112.\n");
}

TEST_F(StreamTest, AStandardOutputThatIsNoneOfOursIs105BeforeAnySnapshot) {
    // All ones, or null for a process started without standard handles: not
    // typed. A handle that cannot be typed may be any handle of the process.
    // None of them is closed.
    struct Row {
        bool missing;
        bool null;
        DWORD type;
        bool typed;
    } rows[] = {
        {true, false, FILE_TYPE_DISK, false},
        {false, true, FILE_TYPE_DISK, false},
        {false, false, FILE_TYPE_UNKNOWN, true},
    };
    // The report, and each answer that is written past it.
    const std::vector<std::vector<const char*>> commandLines = {{}, {"--version"}, {"--help"}};
    for (const Row& row : rows)
    for (const auto& arguments : commandLines) {
        Fake = FakeSystem{};
        Fake.standardOutputMissing = row.missing;
        Fake.standardOutputNull = row.null;
        Fake.standardOutputType = row.type;
        EXPECT_EQ(RunPelmotrineWith(arguments), 1u);
        EXPECT_EQ(Masked(Fake.standardError),
                  AbortReport(105));
        EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), "snapshot 2 0"), 0);
        EXPECT_TRUE(Fake.writeOuts.empty());
        EXPECT_EQ(Fake.fileTypeCalls > 0, row.typed);
        EXPECT_TRUE(Fake.closes.empty());
        EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), "standard output closed"), 0);
    }
}

TEST_F(StreamTest, FailureInsideABlockClosesProcessThenSnapshotThenReports) {
    // Line mode: write-outs 1-4 are the header, 5 the name line, 6 the Before line.
    Fake.standardOutputType = FILE_TYPE_CHAR;
    Fake.processes = {Named(21, "victim.exe"), Named(22, "later.exe")};
    Fake.failingWriteOuts = {6};
    Fake.writeFailureNumber = 232;
    EXPECT_EQ(RunPelmotrine(), 1u);
    std::vector<std::string> tail(std::find(Fake.events.begin(), Fake.events.end(), "failed write"), Fake.events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"failed write", "debugger?", "close process 21", "close snapshot", "stderr",
                                              "stderr"}));
    EXPECT_EQ(Fake.standardOutput.find("later.exe"), std::string::npos);
    EXPECT_TRUE(Fake.standardOutput.ends_with("ProcessList:\r\nvictim.exe: 21\r\n"));
    EXPECT_EQ(Masked(Fake.standardError),
              AbortReport(232));
}

TEST_F(StreamTest, BlockModeFailureFlushesTheRestBeforeTheReport) {
    // The first block fails; the abort report's flush of the rest fails too,
    // and only that second failure is reported.
    for (DWORD id = 1; id <= 5; ++id)
        Fake.processes.push_back(Named(id, "pp" + std::to_string(id)));
    Fake.failingWriteOuts = {1, 2};
    Fake.writeFailureNumber = 112;
    EXPECT_EQ(RunPelmotrine(), 1u);
    EXPECT_EQ(Fake.writeOuts.size(), 2u);
    EXPECT_EQ(Fake.writeOuts[0].size(), 128u);
    EXPECT_EQ(Fake.debuggerChecks, 2);
    EXPECT_EQ(std::count(Fake.events.begin(), Fake.events.end(), "stderr"), 2);
    EXPECT_EQ(Masked(Fake.standardError),
              AbortReport(112));

    // When that flush works, the rest arrives before the report.
    Fake = FakeSystem{};
    for (DWORD id = 1; id <= 5; ++id)
        Fake.processes.push_back(Named(id, "pp" + std::to_string(id)));
    Fake.failingWriteOuts = {1};
    EXPECT_EQ(RunPelmotrine(), 1u);
    ASSERT_EQ(Fake.writeOuts.size(), 2u);
    EXPECT_LT(Fake.writeOuts[1].size(), 128u);
    EXPECT_EQ(Fake.events.back(), "stderr");
    EXPECT_EQ(*(Fake.events.end() - 3), "write " + Fake.writeOuts[1]);
}

TEST_F(StreamTest, ADebuggerThatDeclinesGetsTheFailureBeforeAnyCleanUp) {
    Fake.standardOutputType = FILE_TYPE_CHAR;
    Fake.processes = {Named(21, "victim.exe")};
    Fake.failingWriteOuts = {6};
    Fake.debuggerPresent = true;
    EXPECT_EQ(RunPelmotrine(), 0xDEB0u);  // the fake's RaiseToDebugger
    auto filter = std::find(Fake.events.begin(), Fake.events.end(), "debugger?");
    ASSERT_NE(filter, Fake.events.end());
    EXPECT_EQ(*(filter + 1), "raise");
    EXPECT_EQ(Fake.standardError, "");
}

}  // namespace
