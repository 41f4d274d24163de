/*
 * Turns names, sizes and percentages into the text of report lines; sizes are cut down to whole
 * KB, so 1535 bytes show as 1 KB.
 */
#include "pelmotrine/report_lines.h"

#include "console/console_api.h"
#include "console/decimal_text.h"

// Stops at the NUL or at `capacity`, so a field filled to its last byte needs no NUL. The view
// points into the field and must not outlive it.
std::string_view FixedFieldText(const char* field, std::size_t capacity) {
    std::size_t length = 0;
    while (length < capacity && field[length] != '\0')
        ++length;
    return {field, length};
}

std::uint64_t KbFigure(std::uint64_t byteCount) { return byteCount >> 10; }

Text DecimalText(std::uint64_t value) {
    char digits[MostDecimalDigits];
    return Text(DecimalDigits(value, digits));
}

// The provider delivers the exe name already cut from its image path.
Text NameLine(const PROCESSENTRY32& entry) {
    Text line(FixedFieldText(entry.szExeFile, sizeof entry.szExeFile));
    line += texts::NameSeparator;
    line += DecimalText(entry.th32ProcessID);
    return line;
}

Text MeasurementLine(std::string_view prefix, std::uint64_t bytes) {
    Text line(prefix);
    line += DecimalText(KbFigure(bytes));
    line += texts::KbSuffix;
    return line;
}

Text MemoryNotShortLine(std::uint64_t availableBytes, std::uint64_t totalBytes, unsigned percent) {
    Text line("Memory available: ");
    line += DecimalText(availableBytes >> 10);
    line += " KB of ";
    line += DecimalText(totalBytes >> 10);
    line += " KB (";
    // The division rounds down: 6 GiB of 16 GiB shows as 37 %. A total of 0 shows 0 instead of
    // dividing by it.
    line += DecimalText(totalBytes == 0 ? 0 : availableBytes * 100 / totalBytes);
    line += " %), not below ";
    line += DecimalText(percent);
    line += " %: nothing touched";
    line += os::TextLineEnd();
    return line;
}
