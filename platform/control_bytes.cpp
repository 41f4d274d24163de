#include "platform/control_bytes.h"

ControlCharset ControlCharsetOf(bool utf8, bool singleByte, bool ascii, int (*isControl)(int)) {
    ControlCharset charset{};
    charset.utf8 = utf8;
    for (int b = 0; b < 256; ++b)
        charset.control[b] = b < 0x20 || b == 0x7F || (ascii && b >= 0x80 && b <= 0x9F) ||
                             (singleByte && !utf8 && isControl != nullptr && isControl(b) != 0);
    return charset;
}

std::size_t MaskControlBytes(char* text, std::size_t length, const ControlCharset& charset) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        bool c1 = charset.utf8 && c == 0xC2 && i + 1 < length && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c1)
            ++i;  // one character, one '?'
        text[out++] = (c1 || charset.control[c]) ? '?' : static_cast<char>(c);
    }
    return out;
}
