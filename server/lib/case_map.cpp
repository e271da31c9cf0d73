#include "case_map.hpp"

#include "text.hpp"
#include "utf8.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace tarnu {

namespace {

// The C library's UTF-8 locale carries the Unicode simple case mapping. It is looked up once
// and only used through towlower_l, so the process's own locale plays no part. libc-bin ships
// it on every Debian system; without it, only ASCII letters change.
locale_t unicodeLocale() {
    static const locale_t kLocale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return kLocale;
}

char32_t lowerCodePoint(char32_t cp) {
    locale_t locale = unicodeLocale();
    if (locale == locale_t{})
        return cp;
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), locale));
}

} // namespace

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
        appendUtf8(out, lowerCodePoint(cp));
    }
}

} // namespace tarnu
