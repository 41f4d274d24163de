#include "pelmotrine/report_lines.h"

#include <new>

#include "console/abnormal_end.h"

bool DoubleByteMode = false;
bool LeadByteSet[256] = {};

// Kept out of line so that a failure raised here names one place.
__attribute__((noinline)) void* AllocateLineMemory(std::size_t bytes) {
    void* memory = ::operator new(bytes, std::nothrow);
    if (memory == nullptr)
        RaiseOutOfMemory(reinterpret_cast<std::uintptr_t>(&AllocateLineMemory));
    return memory;
}

void ReleaseLineMemory(void* memory) noexcept { ::operator delete(memory); }

bool IsWesternLanguage(unsigned primaryLanguage) {
    switch (primaryLanguage) {
    case 0x00: case 0x06: case 0x07: case 0x09: case 0x0A: case 0x0B:
    case 0x0C: case 0x10: case 0x13: case 0x14: case 0x16: case 0x1D:
        return true;
    default:
        return false;
    }
}

void AddLeadByteRanges(const BYTE* pairs, std::size_t pairCount) {
    for (std::size_t i = 0; i < pairCount; ++i) {
        unsigned first = pairs[2 * i];
        unsigned last = pairs[2 * i + 1];
        if (first == 0 && last == 0)
            break;
        for (unsigned b = first; b <= last; ++b)
            LeadByteSet[b] = true;
    }
}

std::string_view FixedFieldText(const char* field, std::size_t capacity) {
    std::size_t length = 0;
    while (length < capacity && field[length] != '\0')
        ++length;
    return {field, length};
}

bool IsTrailByte(std::string_view text, std::size_t position) {
    if (!DoubleByteMode || position == 0)
        return false;
    std::size_t leads = 0;
    for (std::size_t i = position; i > 0 && LeadByteSet[static_cast<unsigned char>(text[i - 1])]; --i)
        ++leads;
    return leads % 2 == 1;
}

static bool IsNameDelimiter(char c) { return c == '\\' || c == ':'; }

std::string_view ExeNameOf(std::string_view imagePath) {
    // Walk backwards with a signed index: a trail byte skips two positions.
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(imagePath.size()) - 1; i >= 0;) {
        if (!IsNameDelimiter(imagePath[i])) {
            i -= 1;
        } else if (IsTrailByte(imagePath, static_cast<std::size_t>(i))) {
            i -= 2;
        } else {
            return imagePath.substr(static_cast<std::size_t>(i) + 1);
        }
    }
    return imagePath;
}

SIZE_T KbFigure(SIZE_T byteCount) { return byteCount >> 10; }

Text DecimalText(std::uint64_t value) {
    char digits[20];
    std::size_t count = 0;
    do {
        digits[sizeof digits - 1 - count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return Text(digits + sizeof digits - count, count);
}

Text NameLine(const PROCESSENTRY32& entry) {
    Text line(ExeNameOf(FixedFieldText(entry.szExeFile, sizeof entry.szExeFile)));
    line += texts::NameSeparator;
    line += DecimalText(entry.th32ProcessID);
    return line;
}

Text MeasurementLine(std::string_view prefix, SIZE_T workingSetSize) {
    Text line(prefix);
    line += DecimalText(KbFigure(workingSetSize));
    line += texts::KbSuffix;
    return line;
}
