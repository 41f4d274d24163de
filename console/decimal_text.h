// Decimal digits of a number, with no locale and no allocation: the one
// formatter behind every figure of the report and of the abort report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// As many digits as the largest 64-bit number has.
constexpr std::size_t MostDecimalDigits = 20;

// The digits of `value`, written at the end of `digits`.
inline std::string_view DecimalDigits(std::uint64_t value, char (&digits)[MostDecimalDigits]) {
    std::size_t count = 0;
    do {
        digits[MostDecimalDigits - 1 - count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return {digits + MostDecimalDigits - count, count};
}
