#include <gtest/gtest.h>

#include <vector>

#include "platform/creation_times.h"

namespace {

// The list as the system gives it: nearly sorted, the program's own entry
// (id 40, created at tick 900) among the others.
std::vector<CreationTime> SystemList() { return {{0, 0}, {4, 100}, {88, 700}, {40, 900}, {12, 300}, {96, 950}}; }

TEST(CreationTimes, SortedListFindsEachIdAndNoOther) {
    std::vector<CreationTime> list = SystemList();
    SortByProcessId(list.data(), list.size());
    for (std::size_t i = 1; i < list.size(); ++i)
        EXPECT_LT(list[i - 1].processId, list[i].processId);
    for (const CreationTime& entry : SystemList()) {
        const CreationTime* found = FindCreationTime(list.data(), list.size(), entry.processId);
        ASSERT_NE(found, nullptr) << entry.processId;
        EXPECT_EQ(found->created, entry.created);
    }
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
    for (const Row& row : rows)
        EXPECT_EQ(ListShowsOwnCreation(list.data(), list.size(), row.ownId, row.ownCreated), row.trusted)
            << row.ownId << " " << row.ownCreated;
}

}  // namespace
