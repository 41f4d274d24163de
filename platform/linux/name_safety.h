// Names as the report shows them: the mark the kernel puts on the name of
// a program file deleted while it runs, and which bytes of a name are made
// '?' so that no name breaks a report line or reaches a terminal as a
// control sequence.
#pragma once

#include <cstddef>
#include <string_view>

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
// its high bytes are parts of characters. In ASCII (the C and POSIX
// locales, as the unit and cron run) no high byte is a character and the
// locale classes none, so 0x80 to 0x9F, the C1 controls of any 8-bit
// terminal, are made controls here.
NameCharset NameCharsetOf(bool utf8, bool singleByte, bool ascii, int (*isControl)(int));

// Copies a process name into a NUL-ended field of `capacity` bytes, cut to
// fit, with control characters made '?' so no name can break a report line
// or reach the terminal as a control sequence.
void CopySafeName(std::string_view name, char* field, std::size_t capacity, const NameCharset& charset);
