/*
 * Sorts process records by id and finds them by binary search, taking a record for the same
 * process only when its nonzero creation time matches too.
 */
#include "platform/win32/creation_times.h"

void SortByProcessId(CreationTime* times, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i) {
        CreationTime pair = times[i];
        std::size_t j = i;
        // Strictly greater, so records with equal ids keep their order.
        for (; j > 0 && times[j - 1].processId > pair.processId; --j)
            times[j] = times[j - 1];
        times[j] = pair;
    }
}

const CreationTime* FindCreationTime(const CreationTime* times, std::size_t count, std::uint64_t processId) {
    std::size_t low = 0, high = count;
    // Ids before low are smaller than the sought one, those from high on are not: seeking 8 in 4,
    // 8, 12, high drops to 1, then low rises to 1.
    while (low < high) {
        std::size_t middle = (low + high) / 2;
        if (times[middle].processId < processId)
            low = middle + 1;
        else
            high = middle;
    }
    return low < count && times[low].processId == processId ? &times[low] : nullptr;
}

bool ListedActivity(const CreationTime* times, std::size_t count, std::uint64_t processId, std::uint64_t created,
                    std::uint64_t* activity) {
    const CreationTime* listed = FindCreationTime(times, count, processId);
    // Zero means no time was given, so two zeros are no match; *activity then stays unwritten.
    if (listed == nullptr || listed->created == 0 || listed->created != created)
        return false;
    *activity = listed->activity;
    return true;
}

bool ListShowsOwnCreation(const CreationTime* times, std::size_t count, std::uint64_t ownId,
                          std::uint64_t ownCreated) {
    const CreationTime* own = FindCreationTime(times, count, ownId);
    return own != nullptr && own->created != 0 && own->created == ownCreated;
}
