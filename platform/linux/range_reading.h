// The reading of a process's ranges for the page-out: maps by query where
// the kernel has it, else as text, each mapping sorted by the page-out
// policy; smaps for the ranges that lay unused and for their figures; and
// the system's part of the policy, read once a snapshot. It opens a later
// file of the process only through the opener that the provider gives it,
// which checks the process's identity, and it keeps its state in one
// record, which the provider holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <sys/uio.h>

#include "platform/linux/page_out_policy.h"

// The most one process's maps may hold: as many ranges as a process has
// mappings under the kernel's default limit (vm.max_map_count, 65530), and
// 16 MiB of text, some 250 bytes a mapping. A process past either gets the
// trim failure line, so that no process can make a run spend without bound.
constexpr std::size_t MostRangesPerProcess = 65536;
constexpr std::size_t MostMapsBytes = 16u << 20;
// smaps holds about a kilobyte more a mapping.
constexpr std::size_t MostSmapsBytes = MostMapsBytes + MostRangesPerProcess * 1536;
// As many mappings as the text bound lets a process show.
constexpr std::size_t MostMappingsQueried = 4 * MostRangesPerProcess;
// However many mounts the processes of a host show.
constexpr std::size_t MostKnownDevices = 4096;

// What the page-out policy needs of the whole system, read once with each
// snapshot: what is done with private anonymous ranges and, where that is
// not PageOut, the devices known to hold shared memory or not, from this
// program's mounts, the kernel's own shared memory and the mounts of each
// process that maps a device not known yet.
struct SystemPolicy {
    AnonymousRanges anonymousRanges = AnonymousRanges::PageOut;
    std::vector<KnownDevice> devices;
};

// The reading's state, one for the program: the system's policy, whether
// the kernel answers the maps query (the first process that asks finds
// out; where it does not, maps is read as text from then on), and the lists
// of the process being read, kept from one process to the next so that a
// trim allocates nothing once they are as long as it needs.
struct RangeReading {
    SystemPolicy policy;
    bool mapsQueryWorks = true;
    std::vector<iovec> pageOut;           // the ranges for the page-out
    std::vector<iovec> whereLazilyFreed;  // given only where lazily freed pages are found
    std::vector<iovec> unused;            // those of smaps that lay unused
    std::vector<RangeFigures> figures;    // what smaps says of each range
};

// Opens a later /proc file of the process being read ("smaps",
// "mountinfo"), read-only; -1 where it cannot be opened or the process is
// no longer the listed one.
using LaterFileOpener = int (*)(const char* name);

// What the reading keeps of the one process it reads.
struct ProcessMaps {
    int maps = -1;         // opened with the process, by the provider, which closes it
    int smapsRollup = -1;  // opened once it is needed; the provider closes it
    // The anonymous bytes of the last statm read, for the trim after it.
    std::optional<std::uint64_t> anonymousBytes;
    // Its mountinfo has been read for a device that maps named.
    bool mountsRead = false;
    LaterFileOpener openLater = nullptr;
};

// Reads the system's part of the policy.
void ReadSystemPolicy(SystemPolicy* policy);

// Adds the devices of a mountinfo text to the known ones, up to
// MostKnownDevices; a device that the text lists twice keeps its first
// type.
void AddMountDevices(int mountinfo, std::vector<KnownDevice>* known);
// Adds the device of the kernel's own shared memory (shared anonymous
// memory, System V segments, memfd), which lies on a mount of its own that
// no mountinfo lists, and the devices of this program's mounts.
void AddSharedMemoryDevices(std::vector<KnownDevice>* known);

// Sorts a process's mappings by query, with no path text, into the two
// lists; gives 0, or the errno of a failure, ENOTTY where the kernel has no
// such query, E2BIG past the bounds.
int QueryMaps(int maps, bool swapAvailable, bool withNames, const std::vector<KnownDevice>& known,
              std::vector<iovec>* pageOut, std::vector<iovec>* whereLazilyFreed, bool* unknownDevice);

// The ranges for the page-out of the process, into `reading->pageOut`, with
// those held for lazily freed pages that the policy gives them; false where
// maps cannot be read or holds more than one process may.
bool ReadMappedRanges(RangeReading* reading, ProcessMaps* process);

// Whether any page of the ranges the page-out would be given could leave
// (PageCouldLeave), by pagemap, read in pieces and given up at the first
// such page; `*any` is true where the ranges hold more pages than are asked
// (MostPagesAsked). False where maps or pagemap cannot be read.
bool FindPagesThatCouldLeave(RangeReading* reading, ProcessMaps* process, bool* any);

// The ranges of smaps of which no page was touched since the referenced
// bits were cleared, into `reading->unused`, and what smaps says of each
// range, into `reading->figures`.
bool ReadUnusedRanges(RangeReading* reading, const ProcessMaps& process);
