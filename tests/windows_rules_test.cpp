#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/double_byte.h"
#include "platform/win32/creation_times.h"
#include "platform/win32/windows_rules.h"

namespace {

// The list as the system gives it: nearly sorted, the program's own entry
// (id 40, created at tick 900) among the others.
std::vector<CreationTime> SystemList() {
    return {{0, 0, 0}, {4, 100, 0}, {88, 700, 0}, {40, 900, 0}, {12, 300, 0}, {96, 950, 0}};
}

TEST(CreationTimes, SortedListFindsEachIdAndNoOther) {
    std::vector<CreationTime> list = SystemList();
    SortByProcessId(list.data(), list.size());
    // Strictly less, so an entry written twice during the sort fails here as well as a wrong
    // order.
    for (std::size_t i = 1; i < list.size(); ++i)
        EXPECT_LT(list[i - 1].processId, list[i].processId);
    // The expected times come from a fresh, unsorted copy, so a sort that moved an id without its
    // time would show.
    for (const CreationTime& entry : SystemList()) {
        const CreationTime* found = FindCreationTime(list.data(), list.size(), entry.processId);
        ASSERT_NE(found, nullptr) << entry.processId;
        EXPECT_EQ(found->created, entry.created);
    }
    // These ids fall between neighbours (1 between 0 and 4, 13 between 12 and 40), just past the
    // last id 96, and far beyond it.
    for (std::uint64_t missing : {1u, 13u, 97u, 5000u})
        EXPECT_EQ(FindCreationTime(list.data(), list.size(), missing), nullptr) << missing;
    EXPECT_EQ(FindCreationTime(nullptr, 0, 4), nullptr);
}

TEST(CreationTimes, SelfCheckTrustsOnlyAListThatShowsTheProgramItself) {
    std::vector<CreationTime> list = SystemList();
    SortByProcessId(list.data(), list.size());
    struct Row {
        std::uint64_t ownId, ownCreated;
        bool trusted;
    } rows[] = {
        {40, 900, true},
        {40, 901, false},  // another layout reads another field as the time
        {41, 900, false},  // the program is missing from the list
        {0, 0, false},     // a time of 0 is no time
    };
    // Row {0, 0} does match an entry of the list in both id and time, so equality alone is not
    // enough for a true result.
    for (const Row& row : rows)
        EXPECT_EQ(ListShowsOwnCreation(list.data(), list.size(), row.ownId, row.ownCreated), row.trusted)
            << row.ownId << " " << row.ownCreated;
}

TEST(WindowsRules, LeadByteTablesEndAtAZeroPair) {
    std::memset(DoubleBytes.leadBytes, 0, sizeof DoubleBytes.leadBytes);
    // The third pair runs backwards and must add nothing; the zero pair ends the table, so 0x20 to
    // 0x30 is not reached.
    const unsigned char pairs[12] = {0x81, 0x9F, 0xE0, 0xFC, 0x90, 0x80, 0, 0, 0x20, 0x30};
    AddLeadByteRanges(pairs, 6);
    int count = 0;
    for (bool b : DoubleBytes.leadBytes)
        count += b;
    // 31 + 29 = 60 bytes. Swapping the ends of the backward pair would add 0x80 and give 61.
    EXPECT_EQ(count, (0x9F - 0x81 + 1) + (0xFC - 0xE0 + 1));
    EXPECT_TRUE(DoubleBytes.leadBytes[0x95]);
    EXPECT_FALSE(DoubleBytes.leadBytes[0x20]);
    std::memset(DoubleBytes.leadBytes, 0, sizeof DoubleBytes.leadBytes);

    EXPECT_TRUE(IsWesternLanguage(0x07));
    EXPECT_TRUE(IsWesternLanguage(0x00));
    EXPECT_FALSE(IsWesternLanguage(0x11));
    EXPECT_FALSE(IsWesternLanguage(0x04));
}

// The size arrives widened to 64 bits, so the field width must be passed along: 0xFFFFFFFF fills 4
// bytes, but leaves the upper half of 8 bytes clear.
TEST(WindowsRules, OnlyAllOnesOfItsOwnFieldIsASaturatedWorkingSet) {
    struct Row {
        std::uint64_t size;
        std::size_t fieldBytes;
        bool saturated;
    } rows[] = {
        {0xFFFFFFFFu, 4, true},   // the 32-bit exe's record on 64-bit Windows
        {0xFFFFFFFEu, 4, false},
        {0xFFFFFFFFu, 8, false},  // 4 GiB less a byte is a figure in the 64-bit exe
        {~std::uint64_t{0}, 8, true},
        {0, 4, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(IsSaturatedWorkingSet(row.size, row.fieldBytes), row.saturated) << row.size << " " << row.fieldBytes;
}

}  // namespace

namespace {

TEST(TrustedFolder, OnlyTheTrustedMayChangeIt) {
    const AceFacts systemFull{AceKind::Allow, false, 0x001F01FF, true};
    const AceFacts usersRead{AceKind::Allow, false, 0x001200A9, false};
    struct {
        const char* what;
        std::vector<AceFacts> entries;
        std::size_t foreign;  // index of the first foreign change, or the count
    } cases[] = {
        {"as install.cmd makes it", {systemFull, usersRead}, 2},
        {"no entries", {}, 0},
        {"Users may add a file", {systemFull, {AceKind::Allow, false, 0x00000002, false}}, 1},
        {"Users may add a folder", {{AceKind::Allow, false, 0x00000004, false}}, 0},
        {"Everyone may change the rights", {usersRead, {AceKind::Allow, false, 0x00040000, false}}, 1},
        {"generic write", {{AceKind::Allow, false, 0x40000000, false}}, 0},
        {"generic all", {{AceKind::Allow, false, 0x10000000, false}}, 0},
        {"delete", {{AceKind::Allow, false, 0x00010000, false}}, 0},
        {"a deny grants nothing", {{AceKind::Deny, false, 0x001F01FF, false}, systemFull}, 2},
        {"inherit-only reaching only the folders made inside", {{AceKind::Allow, true, 0x001F01FF, false}}, 1},
        // Users:(OI)(IO)F: every file made there would be theirs to change.
        {"inherit-only reaching the files made inside", {systemFull, {AceKind::Allow, true, 0x001F01FF, false, true}},
         1},
        {"Users:(OI)(CI)M on the folder and its files", {{AceKind::Allow, false, 0x001301BF, false, true}}, 0},
        {"Users:(OI)(IO) read reaches the files, changes nothing", {{AceKind::Allow, true, 0x001200A9, false, true}}, 1},
        {"CREATOR OWNER:(OI)(IO)F is the file's maker", {{AceKind::Allow, true, 0x001F01FF, true, true}}, 1},
        {"an entry of another kind", {systemFull, {AceKind::Other, false, 0, true}}, 1},
        {"the trusted may do anything", {{AceKind::Allow, false, 0xFFFFFFFF, true}}, 1},
    };
    for (auto& c : cases)
        EXPECT_EQ(FirstForeignChange(c.entries.data(), c.entries.size()), c.foreign) << c.what;
}

}  // namespace

namespace {

TEST(CreationTimes, ActivityComesFromTheListOnlyForTheSameProcess) {
    // Written in ascending id order, since nothing sorts it here.
    std::vector<CreationTime> list = {{4, 100, 7}, {40, 900, 0}, {96, 950, 12}};
    struct {
        std::uint64_t id, created;
        bool found;
        std::uint64_t activity;
    } rows[] = {
        {4, 100, true, 7},
        {40, 900, true, 0},     // ran not at all since it started
        {96, 951, false, 0},    // another process under the id: ask it
        {5, 100, false, 0},     // not in the list
        {96, 0, false, 0},
    };
    for (auto& row : rows) {
        // 99 occurs nowhere in the list, so a true result that left the output unwritten would
        // fail, even where the expected activity is 0.
        std::uint64_t activity = 99;
        EXPECT_EQ(ListedActivity(list.data(), list.size(), row.id, row.created, &activity), row.found) << row.id;
        if (row.found) {
            EXPECT_EQ(activity, row.activity) << row.id;
        }
    }
    // Id and time both match here, yet a creation time of 0 cannot show that it is the same
    // process, so the answer must be false.
    std::vector<CreationTime> untimed = {{4, 0, 7}};
    std::uint64_t activity = 0;
    EXPECT_FALSE(ListedActivity(untimed.data(), untimed.size(), 4, 0, &activity));
}

}  // namespace
