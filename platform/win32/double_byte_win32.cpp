// The double-byte rule on Windows, from the thread's locale at start-up and
// the code page that locale uses for ANSI text.
#include <windows.h>

#include <cstring>
#include <string_view>

#include "platform/double_byte.h"
#include "platform/win32/windows_rules.h"

namespace {

constexpr LCID EnglishUnitedStates = 0x0409;

DWORD PlatformId() {
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExA(&version))
        return 0;
#pragma GCC diagnostic pop
    return version.dwPlatformId;
}

// The locale's ANSI code page, read as a decimal number; GetACP when the
// text is no number.
UINT AnsiCodePageOf(LCID locale) {
    char text[7] = {};
    GetLocaleInfoA(locale, LOCALE_IDEFAULTANSICODEPAGE, text, sizeof text);
    std::string_view digits(text, strnlen(text, sizeof text));
    if (digits.empty())
        return GetACP();
    UINT codePage = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return GetACP();
        codePage = codePage * 10 + static_cast<UINT>(c - '0');
    }
    return codePage;
}

void FillLeadByteSet(LCID locale) {
    CPINFO info{};
    GetCPInfo(AnsiCodePageOf(locale), &info);
    AddLeadByteRanges(info.LeadByte, MAX_LEADBYTES / 2);
}

bool AnyLeadByte() {
    for (bool lead : DoubleBytes.leadBytes) {
        if (lead)
            return true;
    }
    return false;
}

}  // namespace

void DoubleByteSetup() {
    LCID locale = GetThreadLocale();
    if (locale == 0)
        locale = EnglishUnitedStates;
    unsigned primaryLanguage = locale & 0x3FF;
    if (PlatformId() == VER_PLATFORM_WIN32_NT) {
        if (IsWesternLanguage(primaryLanguage))
            return;
        FillLeadByteSet(locale);
        DoubleBytes.on = AnyLeadByte();
    } else {
        DoubleBytes.on = GetSystemMetrics(SM_DBCSENABLED) != 0;
        if (DoubleBytes.on)
            FillLeadByteSet(locale);
    }
}
