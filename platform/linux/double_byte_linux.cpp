// The double-byte rule on Linux, from the user's locale: UTF-8 and
// single-byte charsets never need it; a double-byte charset in a language
// outside the western list takes its lead bytes from the locale itself.
#include <langinfo.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "platform/double_byte.h"

namespace {

std::string_view LanguageOf(std::string_view localeName) {
    std::size_t end = localeName.find_first_of("_.@");
    return localeName.substr(0, end);
}

bool IsWesternLanguageName(std::string_view language) {
    constexpr std::string_view western[] = {"C", "POSIX", "da", "de", "en", "es", "fi", "fr",
                                            "it", "nl", "no", "nb", "nn", "pt", "sv"};
    for (std::string_view name : western) {
        if (language == name)
            return true;
    }
    return false;
}

}  // namespace

void DoubleByteSetup() {
    const char* localeName = std::setlocale(LC_CTYPE, "");
    if (localeName == nullptr)
        return;
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0 || IsWesternLanguageName(LanguageOf(localeName)))
        return;
    bool any = false;
    for (unsigned b = 0; b < 256; ++b) {
        std::mbstate_t state{};
        char byte = static_cast<char>(b);
        wchar_t wide;
        // An incomplete character after one byte: that byte leads a pair.
        if (std::mbrtowc(&wide, &byte, 1, &state) == static_cast<std::size_t>(-2)) {
            DoubleBytes.leadBytes[b] = true;
            any = true;
        }
    }
    DoubleBytes.on = any;
}
