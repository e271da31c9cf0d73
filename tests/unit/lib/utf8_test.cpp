#include "lib/utf8.hpp"

#include <gtest/gtest.h>

namespace tarnu {
namespace {

TEST(Utf8SequenceLength, AcceptsOnlyWellFormedSequences) {
    struct Case {
        std::string_view Text;
        std::size_t Length;
    };
    const Case cases[] = {
        {"a", 1},
        {"\xC2\x80", 2},         // U+0080, the first two-byte form
        {"\xDF\xBF", 2},         // U+07FF
        {"\xE0\xA0\x80", 3},     // U+0800
        {"\xED\x9F\xBF", 3},     // U+D7FF, just below the surrogates
        {"\xEF\xBF\xBD", 3},     // U+FFFD
        {"\xF0\x90\x80\x80", 4}, // U+10000
        {"\xF4\x8F\xBF\xBF", 4}, // U+10FFFF
        {"\xC0\x80", 0},         // overlong NUL
        {"\xC1\xBF", 0},         // overlong
        {"\xE0\x9F\xBF", 0},     // overlong below U+0800
        {"\xED\xA0\x80", 0},     // a surrogate
        {"\xF0\x8F\xBF\xBF", 0}, // overlong below U+10000
        {"\xF4\x90\x80\x80", 0}, // past U+10FFFF
        {"\xF5\x80\x80\x80", 0}, // no such lead byte
        {"\x80", 0},             // a stray continuation byte
        {"\xE2\x82", 0},         // cut off by the end
        {"\xE2\x28\xA1", 0},     // a missing continuation byte
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8SequenceLength(c.Text, 0), c.Length) << testing::PrintToString(c.Text);
    EXPECT_TRUE(isValidUtf8("plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"));
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_FALSE(isValidUtf8("ok then \xFF"));
}

TEST(Utf8, CodePointsRoundTripThroughTheEncoder) {
    for (char32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu,
                        0xFFFFu, 0x10000u, 0x1F600u, 0x10FFFFu}) {
        std::string text;
        appendUtf8(text, cp);
        std::size_t length = utf8SequenceLength(text, 0);
        ASSERT_EQ(length, text.size()) << std::hex << static_cast<unsigned>(cp);
        EXPECT_EQ(utf8CodePoint(text, 0, length), cp);
    }
}

} // namespace
} // namespace tarnu
