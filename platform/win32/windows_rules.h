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

// One entry of a folder's access list, as the rule of a trusted folder
// reads it.
enum class AceKind { Allow, Deny, Other };
struct AceFacts {
    AceKind kind;
    bool inheritOnly;  // applies to what is made inside, not to the folder
    std::uint32_t mask;
    bool trustedSid;   // SYSTEM, the Administrators, the asking account or CREATOR OWNER
    bool toFiles = false;  // inherited by the files made inside (object inherit)
};
// Every right that lets its holder change the folder, what it holds, or
// who may: write and append (add a file or a folder), delete a child,
// write attributes and extended ones, delete, change the access list or
// the owner, and the generic all and write.
constexpr std::uint32_t FolderChangeRights = 0x00000002 | 0x00000004 | 0x00000010 | 0x00000040 | 0x00000100 |
                                              0x00010000 | 0x00040000 | 0x00080000 | 0x10000000 | 0x40000000;
// The first entry that lets anyone but the trusted change the folder, or a
// file that the run makes in it, or `count` where none does. An entry of a
// kind the rule does not know may grant anything, so it counts as such an
// entry. A deny entry grants nothing. One that only reaches what is made
// inside counts where files inherit it: the receipt, the document and the
// report would be theirs to change; one that only folders inherit reaches
// none, since only the trusted may make a folder there. CREATOR OWNER
// stands for whoever makes the file: the run itself.
std::size_t FirstForeignChange(const AceFacts* entries, std::size_t count);
