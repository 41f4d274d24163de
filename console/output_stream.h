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

// Writes an answer that is no report (usage, version, the line of a run that
// touches nothing) whole to standard output, past the report's buffer, and
// closes it; a failure of either raises the I/O failure.
void WriteAnswer(std::string_view text);
// Writes a notice (a misuse, a line about the system) to standard error,
// beside whatever standard output holds. It has nowhere left to report a
// failure to; an empty notice writes nothing.
void WriteNotice(std::string_view text);
