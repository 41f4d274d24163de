// The double-byte rule: whether a byte of a name is the second byte of a
// double-byte character, and the one routine that cuts a name at its last
// separator by that rule. DoubleByteSetup, which each platform implements
// from its own locale facilities, fixes the rule once at start-up.
#pragma once

#include <cstddef>
#include <string_view>

// The rule's state, fixed once at start-up and only read after: whether
// names are read by it, and which bytes lead a double-byte character.
struct DoubleByteRule {
    bool on = false;
    bool leadBytes[256] = {};
};
extern DoubleByteRule DoubleBytes;

// Decides, once at start-up, whether names are read with the double-byte
// rule and which bytes lead a double-byte character.
void DoubleByteSetup();

bool IsTrailByte(std::string_view text, std::size_t position);
// The part of `path` after the last of `separators` that is not the second
// byte of a double-byte character; the whole path when there is none.
std::string_view NameAfterLastSeparator(std::string_view path, std::string_view separators);
// The exe name of an image path: the file-name part after its last backslash
// or colon by that rule. Each provider applies it to the image paths it
// delivers, and only to those: a name that is no path is shown whole.
std::string_view ImageFileNameOf(std::string_view imagePath);
