#include "platform/double_byte.h"

DoubleByteRule DoubleBytes;

// A trail byte follows an odd run of lead-set bytes; the text before that
// run is not decoded.
bool IsTrailByte(std::string_view text, std::size_t position) {
    if (!DoubleBytes.on || position == 0)
        return false;
    std::size_t leads = 0;
    for (std::size_t i = position; i > 0 && DoubleBytes.leadBytes[static_cast<unsigned char>(text[i - 1])]; --i)
        ++leads;
    return leads % 2 == 1;
}

std::string_view ImageFileNameOf(std::string_view imagePath) { return NameAfterLastSeparator(imagePath, "\\:"); }

std::string_view NameAfterLastSeparator(std::string_view path, std::string_view separators) {
    // Walk backwards with a signed index: a trail byte skips two positions.
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(path.size()) - 1; i >= 0;) {
        if (separators.find(path[i]) == std::string_view::npos) {
            i -= 1;
        } else if (IsTrailByte(path, static_cast<std::size_t>(i))) {
            i -= 2;
        } else {
            return path.substr(static_cast<std::size_t>(i) + 1);
        }
    }
    return path;
}
