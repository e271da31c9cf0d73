#include "lib/random_token.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace tarnu {
namespace {

TEST(RandomToken, HasTheLengthAndOnlyTheAlphabetsCharacters) {
    for (std::string_view alphabet : {kHexDigits, kLowerAlphanumerics, std::string_view("x")}) {
        for (std::size_t length : {0, 1, 12, 32}) {
            std::string token = randomToken(length, alphabet);
            EXPECT_EQ(token.size(), length);
            EXPECT_EQ(token.find_first_not_of(alphabet), std::string::npos) << token;
        }
    }
}

TEST(RandomToken, DrawsEveryCharacterOfTheAlphabet) {
    // 36 characters over 3,600 draws: the chance that any one never comes is below 1e-40.
    std::set<char> seen;
    for (int i = 0; i < 100; ++i)
        for (char c : randomToken(36, kLowerAlphanumerics))
            seen.insert(c);
    EXPECT_EQ(seen.size(), kLowerAlphanumerics.size());
}

TEST(RandomToken, DiffersBetweenCallsAndBetweenThreads) {
    std::set<std::string> tokens;
    for (int i = 0; i < 1000; ++i)
        tokens.insert(randomToken(12, kLowerAlphanumerics));
    EXPECT_EQ(tokens.size(), 1000u);

    // Each thread seeds its own generator: two threads started at once do not repeat each other.
    std::string first, second;
    std::thread a([&] { first = randomToken(32, kHexDigits); });
    std::thread b([&] { second = randomToken(32, kHexDigits); });
    a.join();
    b.join();
    EXPECT_NE(first, second);
}

TEST(SecretToken, IsHexOfTwiceTheByteCountAndNeverRepeats) {
    std::set<std::string> tokens;
    for (int i = 0; i < 1000; ++i) {
        std::string token = secretToken(16);
        ASSERT_EQ(token.size(), 32u);
        EXPECT_EQ(token.find_first_not_of(kHexDigits), std::string::npos) << token;
        tokens.insert(token);
    }
    EXPECT_EQ(tokens.size(), 1000u);
    // Every hex digit turns up in both halves of a byte over 16,000 bytes.
    std::set<char> high, low;
    for (const std::string& token : tokens)
        for (std::size_t i = 0; i < token.size(); i += 2) {
            high.insert(token[i]);
            low.insert(token[i + 1]);
        }
    EXPECT_EQ(high.size(), 16u);
    EXPECT_EQ(low.size(), 16u);
    EXPECT_EQ(secretToken(0), "");
}

} // namespace
} // namespace tarnu
