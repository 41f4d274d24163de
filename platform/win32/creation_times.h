// The creation times that the Windows provider takes with each snapshot:
// which process an id named when the snapshot was taken. Plain records and
// pure routines, so that the rule can be tried on any system.
#pragma once

#include <cstddef>
#include <cstdint>

struct CreationTime {
    std::uint64_t processId;
    std::uint64_t created;   // in the system's 100 ns ticks; 0 where not given
    std::uint64_t activity;  // its cycle time (Windows 7 and later) with its kernel and user times
};

// Sorts the list by process id (it comes nearly sorted, so an insertion
// sort does it in about one pass).
void SortByProcessId(CreationTime* times, std::size_t count);

// The entry of `processId` in a sorted list, or none.
const CreationTime* FindCreationTime(const CreationTime* times, std::size_t count, std::uint64_t processId);

// The activity that a sorted list gives the process of `processId` created
// at `created`; false where the list lacks it, or names another process
// under that id (one created since), so that the caller asks the process.
bool ListedActivity(const CreationTime* times, std::size_t count, std::uint64_t processId, std::uint64_t created,
                    std::uint64_t* activity);

// Whether the list can tell processes apart: it gives the program's own
// entry the creation time that the program reads of itself. A list whose
// records were read with a layout other than the system's fails this, since
// the program is always in it.
bool ListShowsOwnCreation(const CreationTime* times, std::size_t count, std::uint64_t ownId,
                          std::uint64_t ownCreated);
