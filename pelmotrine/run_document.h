// What a run says of itself beyond the blocks: the totals block, the
// document that machines read (--json), the metrics of the node exporter's
// textfile collector (--metrics) and the one summary line (--summary). Pure
// functions of the run's record; the trim run writes what they make.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "console/failures.h"
#include "pelmotrine/run_options.h"
#include "pelmotrine/run_record.h"

// The document's version, and the schema it keeps (docs/run-document.schema.json).
constexpr unsigned DocumentVersion = 1;

// The fields of the run's output forms, one row each for every form that
// shows them, so that a figure is added once: the totals block's label
// (none where a sentence of its own shows it), the document's member, the
// metric and its help (none where there is no metric), and the summary's
// words (none where it leaves the figure out).
//
// The run's sums, in the document's "totals"; those of the last run known
// only where its receipt was read.
struct SumField {
    std::string_view label;
    std::string_view member;
    std::string_view metric;
    std::string_view help;
    std::string_view summary;
    bool ofLastRun;
    std::uint64_t (*value)(const RunRecord& run, const RunTotals& totals);
};
extern const SumField SumFields[7];
// The system's figures before and after the run, in the document's
// "system"; a pressure is a share in hundredths of a percent, whose
// metrics share one name, told apart by `metric` as their resource.
struct SystemField {
    std::string_view label;
    std::string_view member;
    std::string_view metric;
    std::string_view help;
    std::string_view summary;
    bool os::MemoryFigures::*known;  // null: known wherever the figures were read
    std::uint64_t (*value)(const os::MemoryFigures& figures);
    bool pressure;
    bool os::MemoryFigures::*kept;  // null: kept by every system
};
extern const SystemField SystemFields[7];
// A process's figures, in each of the document's "processes".
struct ProcessField {
    std::string_view member;
    Figure ProcessRecord::*figure;
};
extern const ProcessField ProcessFields[11];

// The lines of the totals block, without their line ends.
std::vector<Text, LineAllocator<Text>> TotalsLines(const RunRecord& run, const RunTotals& totals);

// What the document says of the run that no record holds.
struct DocumentFacts {
    std::string_view host;
    std::string_view boot;  // empty where there is none
    std::string_view programVersion;
};
// The document, a piece at a time.
void WriteDocument(const RunRecord& run, const RunTotals& totals, const RunOptions& options, const DocumentFacts& facts,
                   TextSink sink);
// The same document whole.
Text DocumentOf(const RunRecord& run, const RunTotals& totals, const RunOptions& options, const DocumentFacts& facts);

Text MetricsOf(const RunRecord& run, const RunTotals& totals);

// "pelmotrine: status 0; 312 processes: 250 trimmed, ...; options: ...",
// its control bytes shown as '?', so that it stays one line.
Text SummaryLineOf(const RunRecord& run, const RunTotals& totals, const RunOptions& options,
                   std::string_view programName);

// The length of the UTF-8 character at the start of `bytes`, or 0 where
// none starts there: no overlong form, no surrogate, nothing past U+10FFFF.
// The document's strings and the settings files' encoding read it alike.
std::size_t Utf8CharacterLength(std::string_view bytes);

// A JSON string of `bytes`, quoted: UTF-8 as it stands, control characters
// escaped, and each byte that is no part of a UTF-8 character as U+FFFD.
void AddJsonString(Text* text, std::string_view bytes);

// "2026-12-25T10:26:50Z" of seconds since 1970.
Text UtcTimeText(std::uint64_t seconds);
