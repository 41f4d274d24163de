// Parsers for the text the Linux provider reads from /proc. They take the
// text, not a path, so tests can feed them rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// statm: "size resident shared ...", in pages. A process whose memory is
// gone (it has exited) has a size of 0.
bool ParseStatmPages(std::string_view statm, std::uint64_t* sizePages, std::uint64_t* residentPages);

// One maps line: "start-end perms offset dev inode [path]".
bool ParseMapsRange(std::string_view line, std::uintptr_t* start, std::uintptr_t* end);

// The fields of stat the provider uses. The name stands between the first
// '(' and the last ')', since it may hold anything, parentheses included.
struct ProcStat {
    std::string_view name;
    char state;
    std::uint64_t flags;
    // Clock ticks from boot to the process's start: with the pid, it names
    // one process, since no two processes of one pid start at the same tick.
    std::uint64_t startTime;
};
bool ParseStat(std::string_view stat, ProcStat* fields);

// The file name of an exe link's target: the kernel marks a file that was
// deleted while it runs by appending this to the name.
constexpr std::string_view DeletedMark = " (deleted)";

// Which bytes of a name are controls in the user's locale: C0 and DEL in
// every charset; in a single-byte charset also each byte that the locale
// classes as a control (0x80 to 0x9F in ISO 8859, where 0x9B is CSI to an
// 8-bit terminal, but not in KOI8-R, which prints box drawing there); in
// UTF-8 the C1 controls, which come as C2 80 to C2 9F.
struct NameCharset {
    bool utf8;
    bool control[256];
};
// `isControl` is the locale's classification, asked only of a single-byte
// charset; a multibyte one other than UTF-8 keeps C0 and DEL alone, since
// its high bytes are parts of characters.
NameCharset NameCharsetOf(bool utf8, bool singleByte, int (*isControl)(int));

// Copies a process name into a NUL-ended field of `capacity` bytes, cut to
// fit, with control characters made '?' so no name can break a report line
// or reach the terminal as a control sequence.
void CopySafeName(std::string_view name, char* field, std::size_t capacity, const NameCharset& charset);
