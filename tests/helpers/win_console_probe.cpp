// Shows, as hex, the bytes the Windows console layer makes of the abort
// report's German texts and of an ANSI file name, under the code pages of
// the system it runs on; then the code pages themselves.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "console/console_api.h"

namespace {

void Show(const char* label, const char* text, std::size_t (*convert)(char*, std::size_t, std::size_t)) {
    char buffer[256];
    std::size_t length = std::strlen(text);
    std::memcpy(buffer, text, length + 1);
    length = convert(buffer, length, sizeof buffer - 1);
    std::printf("%s", label);
    for (std::size_t i = 0; i < length; ++i)
        std::printf(" %02X", static_cast<unsigned char>(buffer[i]));
    std::printf("\n");
}

}  // namespace

int main() {
    Show("report", "Ung\xFCltiger Dateiname, ge\xF6" "ffnete", os::ConvertReportToConsole);
    Show("name", "a\xE9.exe", os::ConvertFileNameToConsole);
    std::printf("codepages %u %u\n", GetACP(), GetOEMCP());
    return 0;
}
