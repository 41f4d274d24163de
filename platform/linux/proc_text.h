// Parsers for the text the Linux provider reads from /proc. They take the
// text, not a path, so tests can feed them rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// statm: "size resident shared ...", in pages.
bool ParseStatmResidentPages(std::string_view statm, std::uint64_t* residentPages);

// One maps line: "start-end perms offset dev inode [path]".
bool ParseMapsRange(std::string_view line, std::uintptr_t* start, std::uintptr_t* end);

// stat: the state letter and the flags word, read after the last ')' since
// the name in parentheses may hold anything.
bool ParseStatStateAndFlags(std::string_view stat, char* state, std::uint64_t* flags);

// The file name of a path: after its last '/'.
std::string_view LastPathComponent(std::string_view path);

// Copies a process name into a NUL-ended field of `capacity` bytes, cut to
// fit, with control bytes made '?' so no name can break a report line or
// reach the terminal as a control sequence.
void CopySafeName(std::string_view name, char* field, std::size_t capacity);
