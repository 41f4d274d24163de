// The receipt a run leaves for the next one (--state FILE): for each process
// it trimmed, who it was and what it gave, so that the next run can tell how
// much came back; and the rule that spares a process whose trims always come
// back. Pure functions of text and figures.
//
// The file is text, a line each: a version line, the boot, the time and the
// total given back, then one line a process:
//
//   pelmotrine receipt 2
//   boot 1f0c5d2e-...        ("-" where start times are dates, as on Windows)
//   time 1766660000          (seconds since 1970, UTC)
//   given 1048576            (KB, all the run gave back)
//   PID START GIVEN-KB AFTER-KB FAULTS MAJOR T|S|L LEVEL RUNS-LEFT AGE
//
// MAJOR is how many of its faults read a page in, "-" where the system
// keeps no such count (Windows). T for a process trimmed, S for one spared,
// L for one whose memory priority the program left very low
// (--lower-priority; it gave nothing); AGE is how many seconds before `time`
// its Before was read (a process spared this run keeps that of its last
// trim). A receipt of version 1, which had no MAJOR, is read too.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "console/failures.h"
#include "pelmotrine/run_record.h"

struct ReceiptEntry {
    std::uint32_t pid = 0;
    std::uint64_t start = 0;
    std::uint64_t givenKb = 0;
    std::uint64_t afterKb = 0;
    std::uint64_t faults = 0;
    std::uint64_t majorFaults = 0;
    bool majorKnown = false;
    bool spared = false;
    bool lowered = false;
    std::uint8_t spareLevel = 0;
    std::uint8_t sparedRunsLeft = 0;
    std::uint64_t age = 0;
};

struct Receipt {
    std::string_view boot;
    std::uint64_t time = 0;
    std::uint64_t givenKb = 0;
    // In the order of pid, for the lookup.
    std::vector<ReceiptEntry, LineAllocator<ReceiptEntry>> entries;
};

// Why a receipt text is none; Usable where it is one.
enum class ReceiptFault { Usable, Empty, Foreign, OtherVersion, Corrupt };
// Reads `text` into `receipt` (which points into it); on a fault, `line` is
// the line at fault, 1-based, or 0 where a pid is listed twice.
ReceiptFault ReadReceipt(std::string_view text, Receipt* receipt, unsigned* line);
// The entry of `pid`, or null.
const ReceiptEntry* ReceiptEntryOf(const Receipt& receipt, std::uint32_t pid);

// The receipt text of a run: its trimmed and its spared processes, and those
// it leaves low in memory priority; a piece at a time, or whole.
void WriteReceiptText(const RunRecord& run, std::string_view boot, std::uint64_t givenKb, TextSink sink);
Text ReceiptTextOf(const RunRecord& run, std::string_view boot, std::uint64_t givenKb);

// What came back of a trim. Regained: the growth of the working set since,
// never below 0. Came back: the larger of that and what the major faults
// since read in (their count times the page: at least that much, more where
// read-ahead brought several pages a fault), so that a process that another
// reclaimer paged out again since still shows what it took back; never more
// than the trim gave.
std::uint64_t RegainedKb(std::uint64_t beforeKbNow, std::uint64_t afterKbThen);
std::uint64_t CameBackKb(std::uint64_t regainedKb, std::uint64_t faultedInKb, std::uint64_t givenKbThen);

// Sparing. A process whose last trim came back by at least half is left as
// it is for one run; each time that happens again after a trim, for twice as
// many runs as the time before (at most MostSparedRuns); after that it is
// tried again. One that stays idle, or is new, is trimmed.
constexpr unsigned MostSpareLevel = 5;  // 16 runs at the most
struct SpareFinding {
    bool known;            // the receipt names this same process
    bool sparedLastRun;    // it was spared, not trimmed, the last run
    bool cameBackByHalf;   // what came back is at least half what it gave
    std::uint8_t level;    // how often it came back in a row
    std::uint8_t runsLeft; // the runs it is still to be spared
};
struct SpareStep {
    bool spare;
    std::uint8_t level;
    std::uint8_t runsLeft;
};
SpareStep SpareStepOf(const SpareFinding& finding);
