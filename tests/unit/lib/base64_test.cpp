#include "lib/base64.hpp" // Test that the header is self-contained.

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnu {
namespace {

TEST(Base64Decode, DecodesTheStandardAlphabetWithOrWithoutPadding) {
    struct Case {
        std::string_view Text;
        std::string Want;
    } const cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zg", "f"}, // padding left out
        {"Zm8=", "fo"},
        {"Zm8", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"YWxpY2U6c2VjcmV0", "alice:secret"},
        {"+/+/", "\xfb\xff\xbf"},                 // the last two letters of the alphabet
        {"AAEC", std::string("\x00\x01\x02", 3)}, // bytes below space survive
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(base64Decode(c.Text), std::optional<std::string>(c.Want));
    }
}

TEST(Base64Decode, RefusesWhatNoEncoderWrites) {
    const std::string_view bad[] = {
        "Z",        // a lone character holds no byte
        "Zm9vY",    // 4n + 1 characters
        "Zg=",      // padding that does not complete the group
        "Zg===",    // too much padding
        "=Zg=",     // padding at the front
        "Zg==Zg==", // padding in the middle
        "Zm 9v",    // whitespace inside
        "Zm9v\n",   // a trailing line feed
        "Zm9-",     // the URL-safe alphabet is another encoding
        "Zm9_",     "Zm9v\xc3\xa9",
    };
    for (std::string_view text : bad) {
        SCOPED_TRACE(testing::Message() << "[" << text << "]");
        EXPECT_EQ(base64Decode(text), std::nullopt);
    }
}

} // namespace
} // namespace tarnu
