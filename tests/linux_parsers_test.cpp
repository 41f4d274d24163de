#include <gtest/gtest.h>

#include "platform/linux/error_numbers.h"
#include "platform/linux/proc_text.h"

#include <cerrno>

namespace {

TEST(ProcText, StatmResidentPages) {
    std::uint64_t size = 1, pages = 0;
    EXPECT_TRUE(ParseStatmPages("2345 678 90 1 0 100 0\n", &size, &pages));
    EXPECT_EQ(pages, 678u);
    EXPECT_TRUE(ParseStatmPages("0 0 0 0 0 0 0", &size, &pages));
    EXPECT_EQ(pages, 0u);
    for (const char* bad : {"", "12", "12 x 3", "12 -4 5"})
        EXPECT_FALSE(ParseStatmPages(bad, &size, &pages)) << bad;
    EXPECT_TRUE(ParseStatmPages("0 0 0 0 0 0 0\n", &size, &pages));  // an exited process
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(ParseStatmPages("x 678 90", &size, &pages));
}

TEST(ProcText, MapsRanges) {
    std::uintptr_t start = 0, end = 0;
    EXPECT_TRUE(ParseMapsRange("7f12a000-7f12c000 r--p 00000000 fe:01 1234   /usr/lib/x.so", &start, &end));
    EXPECT_EQ(start, 0x7f12a000u);
    EXPECT_EQ(end, 0x7f12c000u);
    EXPECT_TRUE(ParseMapsRange("ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0  [vsyscall]", &start, &end));
    for (const char* bad : {"", "7f12a000", "zz-10 r--p", "2000-1000 r--p", "-1000 r"})
        EXPECT_FALSE(ParseMapsRange(bad, &start, &end)) << bad;
}

TEST(ProcText, StatReadsAfterTheLastParenthesis) {
    ProcStat stat{};
    EXPECT_TRUE(ParseStat("42 (a) b) (c) S 1 42 42 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 12345 9 9\n", &stat));
    EXPECT_EQ(stat.name, "a) b) (c");
    EXPECT_EQ(stat.state, 'S');
    EXPECT_EQ(stat.flags, 4194560u);
    EXPECT_EQ(stat.startTime, 12345u);
    EXPECT_TRUE(ParseStat("2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 7", &stat));
    EXPECT_NE(stat.flags & 0x00200000, 0u);
    EXPECT_EQ(stat.startTime, 7u);
    EXPECT_EQ(stat.name, "kthreadd");
    for (const char* bad : {"42 no parenthesis S 1", "42 (x) S 1 2", "42 )x( S 1 42 42 0 -1 4 0 0 0 0 0 0 0 0 20 0 1 0 7",
                            "42 (x) S 1 42 42 0 -1 4 0 0 0 0 0 0 0 0 20 0 1 0"})
        EXPECT_FALSE(ParseStat(bad, &stat)) << bad;
}

TEST(ProcText, NamesAreCutAndMadeSafe) {
    struct {
        std::string name;
        bool utf8;
        std::string shown;
    } rows[] = {
        {"evil\n\x1b[2Jname\x7f\x80\xff", false, "evil??[2Jname?\x80\xff"},
        // C1 controls as UTF-8 are one character each; other UTF-8 passes.
        {"c1\xc2\x85x\xc2\x9b[2J\xc2\xa0\xc3\xa9", true, "c1?x?[2J\xc2\xa0\xc3\xa9"},
        {"c1\xc2\x85x", false, "c1\xc2\x85x"},
        {"\xc2\xc2\x80\xc2", true, "\xc2?\xc2"},
    };
    char field[260];
    for (auto& row : rows) {
        CopySafeName(row.name, field, sizeof field, row.utf8);
        EXPECT_EQ(std::string(field), row.shown) << row.name;
    }
    CopySafeName(std::string(400, 'a'), field, sizeof field, true);
    EXPECT_EQ(std::string(field).size(), 259u);
}

TEST(ErrorNumbers, LinuxWriteErrorsReadAsWin32) {
    struct {
        int errnoValue;
        std::uint32_t win32;
    } rows[] = {{ENOSPC, 112}, {EPIPE, 232}, {EACCES, 5}, {EPERM, 5}, {EBADF, 6}, {EIO, 29}, {EDQUOT, 1295}};
    for (auto& r : rows)
        EXPECT_EQ(Win32ErrorOfErrno(r.errnoValue), r.win32) << r.errnoValue;
    // No unmapped errno may pass for a number with a message of its own.
    for (int e = 1; e < 200; ++e) {
        std::uint32_t n = Win32ErrorOfErrno(e);
        if (e != ENOENT && e != EMFILE && e != EACCES && e != EPERM) {
            for (std::uint32_t special : {2u, 3u, 4u, 5u, 100u, 101u, 105u, 106u})
                EXPECT_NE(n, special) << e;
        }
    }
    EXPECT_EQ(Win32ErrorOfErrno(EXDEV), 0x20000000u | EXDEV);
}

}  // namespace
