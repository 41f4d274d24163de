// The run's own files and lines beyond its report: the outputs made ready
// before anything is touched, the last run's receipt read, and at the end
// the receipt, the document, the metrics and the summary written from the
// run's record, which is all this unit reads of the run.
#pragma once

#include <string_view>

#include "pelmotrine/receipt.h"
#include "pelmotrine/run_options.h"
#include "pelmotrine/run_record.h"
#include "platform/folder_api.h"

// What the run records of itself for its totals, receipt, document and
// summary, where an option asks for any of them (the plain run records
// nothing and reads nothing more than it did), and the last run's receipt,
// where --state names a usable one: it points into its file's bytes, held
// in line memory for the run.
struct RunFiles {
    bool on = false;
    RunRecord run;
    char* receiptBytes = nullptr;
    Receipt lastReceipt;
    bool receiptUsable = false;
    // The files the run writes at its end, each made ready before it
    // touches anything; none where its option is not given.
    os::OutputFile receiptOutput, documentOutput, metricsOutput;
};

// Whether the options ask the run to record itself.
bool RecordIsAsked(const RunOptions& options);

// Makes ready the file of each output option that is given (the receipt
// only where the run will write one: not a dry run's). Where one may not
// be written, one line says why, and false: the run touches nothing.
bool OpenRunOutputs(const RunOptions& options, RunFiles* files);

// Removes the new files that a run did not write, and lets go of the
// receipt's bytes: on every way out of a run.
void CloseRunFiles(RunFiles* files);

// Reads the receipt of --state. One that is missing, unreadable or no
// receipt of this program is a notice and counts as none; one of another
// boot names no process of this one. Nothing about it fails the run.
void ReadLastReceipt(std::string_view path, RunFiles* files);

// After a complete report: the receipt (not of a dry run, nor of a run that
// touched nothing), then the document and the metrics, then the summary.
// A document or metrics file that cannot be written fails the run, as the
// report does; a receipt that cannot be, is a notice.
void WriteRunFiles(const RunOptions& options, RunFiles* files);

// Where --if-available-below finds memory not short: nothing is touched,
// and no receipt is written.
constexpr unsigned MemoryNotShortStatus = 3;
