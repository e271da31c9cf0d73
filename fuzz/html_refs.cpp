// The HTML character-reference decoder: a text without "&" is unchanged; every text comes back
// from its escaped form; numeric references decode to the code point HTML prescribes (U+FFFD
// for invalid ones, Windows-1252 for 0x80-0x9F); every named reference with its ";" decodes
// to its text; valid UTF-8 stays valid UTF-8.
#include "check.hpp"
#include "lib/utf8.hpp"
#include "lib/html_entities.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <string>

using namespace tarnu;
using fuzz::shown;

namespace {

std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string utf8(std::uint32_t cp) {
    std::string out;
    tarnu::appendUtf8(out, cp);
    return out;
}

// What a numeric reference to `cp` stands for in HTML text.
std::uint32_t numericMeaning(std::uint64_t cp) {
    static constexpr std::uint32_t kWindows1252[32] = {
        0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0xFFFD;
    if (cp >= 0x80 && cp <= 0x9F)
        return kWindows1252[cp - 0x80];
    return static_cast<std::uint32_t>(cp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    std::string decoded = decodeHtmlReferences(raw);
    if (raw.find('&') == std::string_view::npos)
        FUZZ_CHECK(decoded == raw, shown(raw) + " changed to " + shown(decoded));
    if (tarnu::isValidUtf8(raw))
        FUZZ_CHECK(tarnu::isValidUtf8(decoded), shown(raw) + " decoded to invalid UTF-8 " + shown(decoded));

    FuzzedDataProvider in(data, size);
    std::string before = in.ConsumeRandomLengthString(32);
    std::string after = in.ConsumeRandomLengthString(32);

    // The escaped form of any text decodes back to it.
    std::string text = before + after;
    FUZZ_CHECK(decodeHtmlReferences(escaped(text)) == text, shown(escaped(text)));

    // A numeric reference, decimal or hexadecimal, with its ";" or before a character that
    // cannot continue it.
    std::uint64_t cp = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 0x110000)
                                        : in.ConsumeIntegral<std::uint64_t>();
    char digits[40];
    bool hex = in.ConsumeBool();
    std::snprintf(digits, sizeof digits, hex ? "&#%s%llx" : "&#%s%llu", hex ? (in.ConsumeBool() ? "x" : "X") : "",
                  static_cast<unsigned long long>(cp));
    bool semicolon = in.ConsumeBool();
    std::string tail = semicolon ? ";" + escaped(after) : " " + escaped(after);
    std::string reference = escaped(before) + digits + tail;
    std::string want = before + utf8(numericMeaning(cp)) + (semicolon ? after : " " + after);
    std::string got = decodeHtmlReferences(reference);
    FUZZ_CHECK(got == want, shown(reference) + " gave " + shown(got) + " wanted " + shown(want));

    // A named reference with its ";".
    if (kNamedReferenceCount > 0) {
        const NamedReference& named =
            kNamedReferences[in.ConsumeIntegralInRange<std::size_t>(0, kNamedReferenceCount - 1)];
        if (named.Name.ends_with(";")) {
            std::string ref = escaped(before) + "&" + std::string(named.Name) + escaped(after);
            std::string gotNamed = decodeHtmlReferences(ref);
            std::string wantNamed = before + std::string(named.Text) + after;
            FUZZ_CHECK(gotNamed == wantNamed, shown(ref) + " gave " + shown(gotNamed));
        }
    }
    return 0;
}
