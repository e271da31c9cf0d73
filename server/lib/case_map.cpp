#include "case_map.hpp"

#include "text.hpp"
#include "utf8.hpp"

#include <unicode/uchar.h>

namespace tarnu {

std::string lowerCase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendLowerCase(out, text);
    return out;
}

void appendLowerCase(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) { // ASCII needs no table
            out.push_back(asciiLower(static_cast<char>(c)));
            ++i;
            continue;
        }
        // A byte that starts no well-formed sequence becomes U+FFFD on its own.
        std::size_t length = utf8SequenceLength(text, i);
        char32_t cp = length == 0 ? 0xFFFD : utf8CodePoint(text, i, length);
        i += length == 0 ? 1 : length;
        appendUtf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    }
}

} // namespace tarnu
