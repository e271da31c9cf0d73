#include "html_entities.hpp"

#include "text.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace tarnu {

namespace {

// The longest name in the table ("CounterClockwiseContourIntegral;").
constexpr std::size_t kLongestName = 32;
constexpr char32_t kReplacement = 0xFFFD;

bool isAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What a numeric reference to 0x80-0x9F stands for: the Windows-1252 reading of that byte,
// or 0 where HTML keeps the control character itself.
constexpr char32_t kC1Replacements[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,      // 88-8F
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178, // 98-9F
};

char32_t numericReferenceValue(std::uint32_t number) {
    if (number == 0 || number > 0x10FFFF || (number >= 0xD800 && number <= 0xDFFF))
        return kReplacement;
    if (number >= 0x80 && number <= 0x9F && kC1Replacements[number - 0x80] != 0)
        return kC1Replacements[number - 0x80];
    // Noncharacters and other control characters are parse errors that keep their value.
    return number;
}

// The entry whose name is exactly `name`, or nullptr.
const NamedReference* findNamed(std::string_view name) {
    const NamedReference* end = kNamedReferences + kNamedReferenceCount;
    const NamedReference* it =
        std::lower_bound(kNamedReferences, end, name,
                         [](const NamedReference& r, std::string_view n) { return r.Name < n; });
    return it != end && it->Name == name ? it : nullptr;
}

// Decodes the reference after the "&" at text[amp]; returns how many bytes after the "&" it
// took (0 when nothing matches) and appends its text to `out`.
std::size_t decodeOne(std::string_view text, std::size_t amp, std::string& out) {
    std::size_t i = amp + 1;
    if (i >= text.size())
        return 0;
    if (text[i] == '#') {
        ++i;
        bool isHex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
        if (isHex)
            ++i;
        std::size_t digitsStart = i;
        std::uint32_t number = 0;
        for (; i < text.size(); ++i) {
            int digit =
                isHex ? hexValue(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
            if (digit < 0)
                break;
            // Saturate just past the largest code point: every larger value means the same.
            number = std::min<std::uint32_t>(number * (isHex ? 16 : 10) + digit, 0x110000);
        }
        if (i == digitsStart)
            return 0; // "&#" or "&#x" without digits stays as it is
        if (i < text.size() && text[i] == ';')
            ++i;
        appendUtf8(out, numericReferenceValue(number));
        return i - amp - 1;
    }
    if (!isAsciiAlnum(text[i]))
        return 0;
    // The longest name in the table that the text continues with; names are alphanumeric with
    // an optional final ";", so candidates are the prefixes of that run (";" included).
    std::size_t runEnd = i;
    while (runEnd < text.size() && runEnd - i < kLongestName && isAsciiAlnum(text[runEnd]))
        ++runEnd;
    if (runEnd < text.size() && runEnd - i < kLongestName && text[runEnd] == ';')
        ++runEnd;
    for (std::size_t end = runEnd; end > i; --end) {
        if (const NamedReference* r = findNamed(text.substr(i, end - i))) {
            out += r->Text;
            return end - i;
        }
    }
    return 0;
}

} // namespace

std::string decodeHtmlReferences(std::string_view text) {
    std::size_t amp = text.find('&');
    if (amp == std::string_view::npos)
        return std::string(text);
    std::string out(text.substr(0, amp));
    while (amp != std::string_view::npos) {
        std::size_t taken = decodeOne(text, amp, out);
        std::size_t next = amp + 1 + taken;
        if (taken == 0)
            out.push_back('&');
        std::size_t following = text.find('&', next);
        out.append(text.substr(next, following == std::string_view::npos ? std::string_view::npos
                                                                         : following - next));
        amp = following;
    }
    return out;
}

} // namespace tarnu
