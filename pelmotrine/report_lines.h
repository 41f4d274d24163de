// The report lines built from their texts, and the conversions inside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "console/failures.h"
#include "pelmotrine/report_texts.h"
#include "platform/folder_api.h"
#include "platform/process_api.h"


std::string_view FixedFieldText(const char* field, std::size_t capacity);
// In 64 bits, which a 32-bit exe's SIZE_T is not: the totals of a run and
// the figures beside a trim may pass 4 GiB there too.
std::uint64_t KbFigure(std::uint64_t byteCount);
Text DecimalText(std::uint64_t value);
// What someone gave or named (an argument, a pattern, a path), as a
// terminal may be shown it: each control byte '?' (ShowControlsAsMarks).
Text ShownText(std::string_view given);

Text NameLine(const PROCESSENTRY32& entry);
// "prefix N KB"
Text MeasurementLine(std::string_view prefix, std::uint64_t bytes);

// "Came back: 300 KB of 4000 KB in 60 s, 95 faults (75 major); regained
// 120 KB": of a process the last run's receipt names, what came back of
// what it gave, the seconds since, its page faults since where they are
// known, and where the major ones are known, those and the growth of its
// working set, the two counts that came back is the larger of.
struct CameBackFigures {
    std::uint64_t cameBackBytes, givenBytes, seconds;
    bool faultsKnown;
    std::uint64_t faults;
    bool majorKnown;
    std::uint64_t majorFaults, regainedBytes;
};
Text CameBackLine(const CameBackFigures& figures);

// The one line of a run that --if-available-below ends before it starts,
// with the system's line end: both figures in KB, and the share.
Text MemoryNotShortLine(std::uint64_t availableBytes, std::uint64_t totalBytes, unsigned percent);

// Why a folder or a file is not trusted with a privileged run's writes or
// reads, in the words after its name: "is a link, which is not followed",
// "its folder may be changed by uid 1000". Empty for a trusted one.
Text TrustRefusalText(const os::FolderVerdict& verdict);
