// The text of every report line and the conversions inside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "console/failures.h"
#include "pelmotrine/version.h"
#include "platform/process_api.h"

namespace texts {
constexpr std::string_view BannerTitle = PelmotrineBannerTitle;
constexpr std::string_view BannerSubtitle = "(Brindlewick)";
constexpr std::string_view Heading = "ProcessList:";
constexpr std::string_view NameSeparator = ": ";
constexpr std::string_view BeforePrefix = "Before: ";
constexpr std::string_view AfterPrefix = "After : ";
constexpr std::string_view KbSuffix = " KB";
constexpr std::string_view BeforeFailure = "Before: ERROR - PROCEEDING";
constexpr std::string_view StepFailure = "ERROR - PROCEEDING";
constexpr std::string_view AfterFailure = "After : ERROR - PROCEEDING";
constexpr std::string_view Empty = "";
// In the place of the trim step, where a run under its options does not
// trim: the process is left as it is, or a dry run says what it would do.
constexpr std::string_view InUse = "IN USE - LEFT AS IT IS";
constexpr std::string_view NotMarked = "NOT MARKED - LEFT AS IT IS";
constexpr std::string_view WouldTrim = "DRY RUN - WOULD TRIM";
constexpr std::string_view WouldTrimUnused = "DRY RUN - WOULD TRIM UNUSED RANGES";
// After the name line of a process that the run's choice leaves out.
constexpr std::string_view NotChosen = "NOT CHOSEN - LEFT AS IT IS";
}  // namespace texts

std::string_view FixedFieldText(const char* field, std::size_t capacity);
SIZE_T KbFigure(SIZE_T byteCount);
Text DecimalText(std::uint64_t value);

Text NameLine(const PROCESSENTRY32& entry);
Text MeasurementLine(std::string_view prefix, SIZE_T workingSetSize);

// The one line of a run that --if-available-below ends before it starts,
// with the system's line end: both figures in KB, and the share.
Text MemoryNotShortLine(std::uint64_t availableBytes, std::uint64_t totalBytes, unsigned percent);
