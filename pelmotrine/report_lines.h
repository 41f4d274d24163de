// The text of every report line and the conversions inside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/process_api.h"

// Line texts live on the heap through one allocation routine, so that
// running out of memory while a line is built is noticed in one place.
void* AllocateLineMemory(std::size_t bytes);
void ReleaseLineMemory(void* memory) noexcept;

template <typename T>
struct LineAllocator {
    using value_type = T;
    LineAllocator() = default;
    template <typename U>
    LineAllocator(const LineAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(AllocateLineMemory(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { ReleaseLineMemory(p); }
    template <typename U>
    bool operator==(const LineAllocator<U>&) const noexcept { return true; }
};

using Text = std::basic_string<char, std::char_traits<char>, LineAllocator<char>>;

namespace texts {
constexpr std::string_view BannerTitle = "Pelmotrine 0.1b";
constexpr std::string_view BannerSubtitle = "(Brindlewick)";
constexpr std::string_view Heading = "ProcessList:";
constexpr std::string_view NameSeparator = ": ";
constexpr std::string_view BeforePrefix = "Before: ";
constexpr std::string_view AfterPrefix = "After : ";
constexpr std::string_view KbSuffix = " KB";
constexpr std::string_view BeforeFailure = "Before: ERROR - PROCEEDING";
constexpr std::string_view StepFailure = "ERROR - PROCEEDING";
constexpr std::string_view AfterFailure = "After : ERROR - PROCEEDING";
constexpr std::string_view Empty = "";
}  // namespace texts

// The double-byte rule for exe names, fixed by DoubleByteSetup.
extern bool DoubleByteMode;
extern bool LeadByteSet[256];

// Western languages whose names never need the double-byte rule, by their
// Windows primary language number.
bool IsWesternLanguage(unsigned primaryLanguage);
// Adds the (first, last) pairs of a code page's lead-byte table to the set;
// a pair of two zero bytes ends the table.
void AddLeadByteRanges(const BYTE* pairs, std::size_t pairCount);

std::string_view FixedFieldText(const char* field, std::size_t capacity);
bool IsTrailByte(std::string_view text, std::size_t position);
std::string_view ExeNameOf(std::string_view imagePath);
SIZE_T KbFigure(SIZE_T byteCount);
Text DecimalText(std::uint64_t value);

Text NameLine(const PROCESSENTRY32& entry);
Text MeasurementLine(std::string_view prefix, SIZE_T workingSetSize);
