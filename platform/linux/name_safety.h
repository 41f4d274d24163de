// Names as the report shows them: the mark the kernel puts on the name of
// a program file deleted while it runs, and a name copied into its field
// with its controls made '?' by the one rule of what a terminal is shown.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/control_bytes.h"

// The file name of an exe link's target: the kernel marks a file that was
// deleted while it runs by appending this to the name.
constexpr std::string_view DeletedMark = " (deleted)";

// The charset of the locale the program runs in, as the rule wants it.
ControlCharset LocaleControlCharset();

// Copies a process name into a NUL-ended field of `capacity` bytes, cut to
// fit, with control characters made '?' so no name can break a report line
// or reach the terminal as a control sequence.
void CopySafeName(std::string_view name, char* field, std::size_t capacity, const ControlCharset& charset);
