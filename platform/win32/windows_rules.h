// What the Windows build knows of Windows that no call of it needs to try:
// which languages never need the double-byte rule, how a code page's
// lead-byte table reads, and when a working-set figure is none. Pure, with
// no Windows header, so that the rules can be tried on any system.
#pragma once

#include <cstddef>
#include <cstdint>

// Western languages whose names never need the double-byte rule, by their
// Windows primary language number.
bool IsWesternLanguage(unsigned primaryLanguage);
// Adds the (first, last) pairs of a code page's lead-byte table to the
// double-byte rule's set; a pair of two zero bytes ends the table.
void AddLeadByteRanges(const unsigned char* pairs, std::size_t pairCount);

// A record too narrow for the working set saturates it to all ones of its
// field (a 32-bit exe on 64-bit Windows): that is no size, so no figure.
bool IsSaturatedWorkingSet(std::uint64_t workingSetSize, std::size_t fieldBytes);
