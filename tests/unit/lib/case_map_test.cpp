#include "lib/case_map.hpp"

#include <gtest/gtest.h>

using namespace tarnu;

TEST(LowerCase, MapsEachCodePointByTheSimpleMapping) {
    struct Case {
        std::string In, Want;
    } const cases[] = {
        {"", ""},        {"ABC.TXT", "abc.txt"}, {"already lower 123", "already lower 123"},
        {"ÀÉÎ", "àéî"},  {"ΣΑΣ", "σασ"}, // no final-sigma rule: the mapping has no context
        {"İ", "i"},                      // U+0130: one code point, no combining dot added
        {"ǅ", "ǆ"},                      // title case U+01C5
        {"\u212A", "k"},                 // KELVIN SIGN
        {"ẞ", "ß"},                      // U+1E9E
        {"Ꭰ", "ꭰ"},                    // Cherokee U+13A0 maps to U+AB70
        {"😀x", "😀x"},                    // four-byte sequence kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.In);
        EXPECT_EQ(lowerCase(c.In), c.Want);
    }
}

TEST(LowerCase, TurnsEachByteOfMalformedUtf8IntoAReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string In, Want;
    } const cases[] = {
        {"\xff", fffd},
        {"A\xC3", "a" + fffd}, // cut short at the end
        {"\xE2\x82"
         "A",
         fffd + fffd + "a"},                             // cut short before a letter
        {"\xC0\xAF", fffd + fffd},                       // overlong "/"
        {"\xE0\x80\xAF", fffd + fffd + fffd},            // overlong, three bytes
        {"\xED\xA0\x80", fffd + fffd + fffd},            // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // past U+10FFFF
        {"\x80"
         "B",
         fffd + "b"}, // a stray continuation byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.In));
        EXPECT_EQ(lowerCase(c.In), c.Want);
    }
}

TEST(LowerCase, AppendsAfterWhatTheBufferHolds) {
    std::string out = "Kept É ";
    appendLowerCase(out, "ÉTÉ \xC3");
    EXPECT_EQ(out, "Kept É été \xEF\xBF\xBD");
}
