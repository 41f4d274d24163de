#include "platform/win32/windows_rules.h"

#include "platform/double_byte.h"

bool IsWesternLanguage(unsigned primaryLanguage) {
    switch (primaryLanguage) {
    case 0x00: case 0x06: case 0x07: case 0x09: case 0x0A: case 0x0B:
    case 0x0C: case 0x10: case 0x13: case 0x14: case 0x16: case 0x1D:
        return true;
    default:
        return false;
    }
}

void AddLeadByteRanges(const unsigned char* pairs, std::size_t pairCount) {
    for (std::size_t i = 0; i < pairCount; ++i) {
        unsigned first = pairs[2 * i];
        unsigned last = pairs[2 * i + 1];
        if (first == 0 && last == 0)
            break;
        // The counter is wider than a byte, so a range that ends at 0xFF still comes to its end.
        for (unsigned b = first; b <= last; ++b)
            DoubleBytes.leadBytes[b] = true;
    }
}

bool IsSaturatedWorkingSet(std::uint64_t workingSetSize, std::size_t fieldBytes) {
    // Shifting a 64-bit one by 64 is undefined, so eight bytes take all ones directly; four give
    // (1 << 32) - 1 = 0xFFFFFFFF.
    std::uint64_t allOnes = fieldBytes >= sizeof(std::uint64_t) ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * fieldBytes)) - 1;
    return workingSetSize == allOnes;
}

std::size_t FirstForeignChange(const AceFacts* entries, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const AceFacts& e = entries[i];
        if (e.kind == AceKind::Deny || (e.inheritOnly && !e.toFiles))
            continue;
        if (e.kind == AceKind::Other || (!e.trustedSid && (e.mask & FolderChangeRights) != 0))
            return i;
    }
    return count;
}
