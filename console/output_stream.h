// Standard output: opened by the first write, one 128-byte buffer, line mode
// on a character device and block mode on files and pipes.
#pragma once

#include <string_view>

// Writes one report line and its CR LF; returns only when no write failure
// is pending, otherwise raises the I/O failure.
void WriteReportLine(std::string_view text);
// Raises the pending I/O failure, if any, with this check as its place.
void CheckWriteFailure();

// Start-up state: closed, nothing pending.
void ResetStandardOutput();
bool StandardOutputIsOpen();
// Writes out whatever the buffer holds; a failure becomes pending.
void WriteOutStandardOutput();
// Writes out the rest and closes standard output, as the end of a complete
// report: a failure of either becomes pending.
void FinishStandardOutput();

// Writes a text that is no report (usage, version) whole, past the report's
// buffer, to standard output or, with `toError`, to standard error. A failed
// write to standard output raises the I/O failure; standard error has
// nowhere left to report to.
void WritePlainText(std::string_view text, bool toError);
