#include "platform/linux/name_safety.h"

#include <langinfo.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

ControlCharset LocaleControlCharset() {
    const char* codeset = nl_langinfo(CODESET);
    return ControlCharsetOf(std::strcmp(codeset, "UTF-8") == 0, MB_CUR_MAX == 1,
                            std::strcmp(codeset, "ANSI_X3.4-1968") == 0, std::iscntrl);
}

void CopySafeName(std::string_view name, char* field, std::size_t capacity, const ControlCharset& charset) {
    std::size_t length = name.size() < capacity - 1 ? name.size() : capacity - 1;
    std::memcpy(field, name.data(), length);
    // A C1 control cut in two at the field's end is no control: its lead
    // byte alone is shown as it is, as a cut name always was.
    field[MaskControlBytes(field, length, charset)] = '\0';
}
