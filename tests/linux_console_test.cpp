// The Linux console's conversion of the abort report to the user's locale.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "console/console_api.h"

namespace {

std::string Converted(const char* locale, std::string text) {
    setenv("LC_ALL", locale, 1);
    os::StartConsole();
    char buffer[64] = {};
    std::memcpy(buffer, text.data(), text.size());
    std::size_t length = os::ConvertReportToConsole(buffer, text.size(), sizeof buffer);
    return std::string(buffer, length);
}

TEST(LinuxConsole, AbortTextsArriveInTheLocalesEncoding) {
    EXPECT_EQ(Converted("C.UTF-8", "Ung\xFCltig ge\xF6" "ffnet"), "Ung\xC3\xBCltig ge\xC3\xB6" "ffnet");
    // A locale without umlauts gets the plain letters.
    EXPECT_EQ(Converted("C", "Ung\xFCltig ge\xF6" "ffnet"), "Ungultig geoffnet");
    // The converted report is cut at the buffer, never overrun.
    char small[4] = {'\xFC', '\xFC', '\xFC', 0};
    setenv("LC_ALL", "C.UTF-8", 1);
    os::StartConsole();
    EXPECT_EQ(os::ConvertReportToConsole(small, 3, 3), 2u);
    unsetenv("LC_ALL");
}

}  // namespace
