#include <gtest/gtest.h>

#include <cstring>

#include "pelmotrine/report_lines.h"
#include "platform/double_byte.h"

namespace {

struct DoubleByteRule {
    bool mode;
    std::vector<unsigned char> leads;
};

// Clears the whole table before setting the leads, so a lead byte from the previous case cannot
// leak into this one. The leads are unsigned char, so 0x83 indexes entry 131 and not a negative
// one.
void UseRule(const DoubleByteRule& rule) {
    DoubleBytes.on = rule.mode;
    std::memset(DoubleBytes.leadBytes, 0, sizeof DoubleBytes.leadBytes);
    for (unsigned char b : rule.leads)
        DoubleBytes.leadBytes[b] = true;
}

std::string Bytes(std::string_view text) { return std::string(text); }

TEST(ExeName, FollowsTheLastDelimiterThatIsNoTrailByte) {
    const DoubleByteRule off{false, {}};
    const DoubleByteRule lead83{true, {0x83}};
    // With 0x83 as a lead, the last backslash of "C:\\A\x83\\.EXE" is the second half of a pair,
    // so the cut falls back to the backslash after the colon. With the rule off the same path
    // gives ".EXE".
    struct Case {
        const char* path;
        DoubleByteRule rule;
        const char* exeName;
    } cases[] = {
        {"service.exe", off, "service.exe"},
        {"C:\\TOOLS\\EDITOR.EXE", off, "EDITOR.EXE"},
        {"C:EDITOR.EXE", off, "EDITOR.EXE"},
        {"C:\\DIR\\A:B", off, "B"},
        {"C:\\DIR\\", off, ""},
        {"C:", off, ""},
        {"", off, ""},
        {"\\", lead83, ""},
        {"C:\\A\x83\\.EXE", lead83, "A\x83\\.EXE"},
        {"C:\\A\x83\\.EXE", off, ".EXE"},
        {"A\x83\x83\\B", lead83, "B"},
        {"\x83\x83\x83\\X", lead83, "\x83\x83\x83\\X"},
        {"\xE9t\xE9:\x80\xFF", off, "\x80\xFF"},
    };
    for (const Case& c : cases) {
        UseRule(c.rule);
        EXPECT_EQ(Bytes(ImageFileNameOf(c.path)), c.exeName) << "path " << c.path;
    }
    UseRule(off);
}

TEST(ExeName, TheSameCutServesOtherSeparators) {
    // The abort report's module name and a Linux exe link cut at one byte.
    UseRule({false, {}});
    EXPECT_EQ(Bytes(NameAfterLastSeparator("/usr/bin/sleep", "/")), "sleep");
    EXPECT_EQ(Bytes(NameAfterLastSeparator("/opt/a:b\\c", "/")), "a:b\\c");
    EXPECT_EQ(Bytes(NameAfterLastSeparator("bare", "/")), "bare");
    EXPECT_EQ(Bytes(NameAfterLastSeparator("C:\\Tools\\a:b.exe", "\\")), "a:b.exe");
}

// An odd run of lead bytes directly before a position makes it a trail byte: one or three 0x83 do,
// while two pair up with each other and leave the backslash a delimiter.
TEST(ExeName, TrailByteCountsTheLeadRunBeforeIt) {
    UseRule({true, {0x83}});
    EXPECT_FALSE(IsTrailByte("\\abc", 0));
    EXPECT_TRUE(IsTrailByte("\x83\\", 1));
    EXPECT_FALSE(IsTrailByte("\x83\x83\\", 2));
    EXPECT_TRUE(IsTrailByte("a\x83\x83\x83\\", 4));
    // The lead stays in the table here, so the mode alone turns the answer to false.
    UseRule({false, {0x83}});
    EXPECT_FALSE(IsTrailByte("\x83\\", 1));
}

TEST(FixedField, StopsAtTheFirstNulOrTheCapacity) {
    char field[260];
    std::memset(field, 'x', sizeof field);
    // With no NUL in the field, the capacity alone ends the text.
    EXPECT_EQ(FixedFieldText(field, sizeof field).size(), 260u);
    field[3] = '\0';
    field[200] = '\0';
    EXPECT_EQ(Bytes(FixedFieldText(field, sizeof field)), "xxx");
    field[0] = '\0';
    EXPECT_EQ(FixedFieldText(field, sizeof field).size(), 0u);
}

TEST(Numbers, DecimalAndKbFigures) {
    struct {
        std::uint64_t value;
        const char* text;
    } decimals[] = {{0, "0"}, {7, "7"}, {10, "10"}, {4294967295u, "4294967295"},
                    {18446744073709551615ull, "18446744073709551615"}};
    for (auto& d : decimals)
        EXPECT_EQ(std::string(DecimalText(d.value).c_str()), d.text);

    // Whole KB, cut down; in 64 bits past 4 GiB, where a run's totals go.
    struct {
        std::uint64_t bytes;
        std::uint64_t kb;
    } figures[] = {{1023, 0}, {1535, 1}, {0xFFFFFFFFu, 4194303u}, {std::uint64_t{5} << 30, 5u << 20}};
    for (auto& f : figures)
        EXPECT_EQ(KbFigure(f.bytes), f.kb) << f.bytes;
}

TEST(Lines, NameAndMeasurementLines) {
    UseRule({false, {}});
    PROCESSENTRY32 entry{};
    entry.th32ProcessID = 4294967295u;
    // The provider has cut the name already; the line shows it as it is.
    std::strcpy(entry.szExeFile, "EDITOR.EXE");
    EXPECT_EQ(std::string(NameLine(entry).c_str()), "EDITOR.EXE: 4294967295");
    std::strcpy(entry.szExeFile, "kworker/0:0H-events_highpri");
    entry.th32ProcessID = 0;
    EXPECT_EQ(std::string(NameLine(entry).c_str()), "kworker/0:0H-events_highpri: 0");
    entry.szExeFile[0] = '\0';
    EXPECT_EQ(std::string(NameLine(entry).c_str()), ": 0");
    EXPECT_EQ(std::string(MeasurementLine(texts::BeforePrefix, 612 * 1024 + 100).c_str()), "Before: 612 KB");
    EXPECT_EQ(std::string(MeasurementLine(texts::AfterPrefix, 96 * 1024).c_str()), "After : 96 KB");
    struct {
        CameBackFigures figures;
        const char* line;
    } const cameBackRows[] = {
        {{300 * 1024 + 1023, 4000 * 1024, 60, true, 75, false, 0, 0}, "Came back: 300 KB of 4000 KB in 60 s, 75 faults"},
        {{0, 0, 0, false, 75, false, 9, 9}, "Came back: 0 KB of 0 KB in 0 s"},
        {{300 << 10, 4000 << 10, 60, true, 95, true, 75, 120 << 10},
         "Came back: 300 KB of 4000 KB in 60 s, 95 faults (75 major); regained 120 KB"},
        {{8 << 10, 8 << 10, 1, false, 0, true, 2, 0}, "Came back: 8 KB of 8 KB in 1 s, 2 major faults; regained 0 KB"},
    };
    for (const auto& row : cameBackRows)
        EXPECT_EQ(std::string(CameBackLine(row.figures).c_str()), row.line);
}

}  // namespace
