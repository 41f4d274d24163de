// The one rule of what a terminal may be shown: which bytes of a text could
// reach it as a control, so that no name, argument, settings line or path
// that a run echoes breaks a line or starts an escape sequence.
#pragma once

#include <cstddef>

// Which bytes are controls in the user's charset: C0 and DEL in every one;
// in a single-byte charset also each byte that the locale classes as a
// control (0x80 to 0x9F in ISO 8859, where 0x9B is CSI to an 8-bit
// terminal, but not in KOI8-R, which prints box drawing there); in UTF-8
// the C1 controls, which come as C2 80 to C2 9F.
struct ControlCharset {
    bool utf8;
    bool control[256];
};
// `isControl` is the locale's classification, asked only of a single-byte
// charset; a multibyte one other than UTF-8 keeps C0 and DEL alone, since
// its high bytes are parts of characters. In ASCII (the C and POSIX
// locales, as the unit and cron run) no high byte is a character and the
// locale classes none, so 0x80 to 0x9F, the C1 controls of any 8-bit
// terminal, are made controls here. `isControl` may be null where the
// charset is not single-byte.
ControlCharset ControlCharsetOf(bool utf8, bool singleByte, bool ascii, int (*isControl)(int));

// Makes each control of `text` one '?', in place (a C1 control of UTF-8,
// two bytes, becomes one), and gives the new length.
std::size_t MaskControlBytes(char* text, std::size_t length, const ControlCharset& charset);
