// Standard output: opened by the first write, one 128-byte buffer, line mode
// on a character device and block mode on files and pipes.
#pragma once

#include <string_view>

// Writes one report line and its CR LF; returns only when no write failure
// is pending, otherwise raises the I/O failure.
void WriteReportLine(std::string_view text);
// Raises the pending I/O failure, if any, naming the caller as its place.
void CheckWriteFailure();

// Start-up state: closed, nothing pending.
void ResetStandardOutput();
bool StandardOutputIsOpen();
// Writes out whatever the buffer holds; a failure becomes pending.
void WriteOutStandardOutput();
