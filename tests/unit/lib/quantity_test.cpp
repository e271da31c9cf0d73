/*
 * Checks parseDuration and parseByteCount on valid and refused texts. A duration is a positive
 * integer with an optional s, m, h or d suffix, up to 3660 days, which is 316224000 seconds. A
 * byte count takes K, M, G or T as powers of 1024, up to 4194304T, which is 2^62 bytes. Zero,
 * signs, fractions, spaces, and unknown or wrongly cased suffixes give no value.
 */
#include "lib/quantity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tarnu {
namespace {

TEST(Quantity, Durations) {
    struct Case {
        std::string_view Text;
        std::optional<long long> Seconds;
    } cases[] = {
        {"30", 30},
        {"30s", 30},
        {"90m", 5400},
        {"24h", 86400},
        {"2d", 172800},
        {"3660d", 316224000},
        {"3661d", std::nullopt},
        {"0", std::nullopt},
        {"0h", std::nullopt},
        {"", std::nullopt},
        {"h", std::nullopt},
        {"1.5h", std::nullopt},
        {"-1s", std::nullopt},
        {"1w", std::nullopt},
        {"1hh", std::nullopt},
        {" 1h", std::nullopt},
        {"1H", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = parseDuration(c.Text);
        // ASSERT ends the test at the first case whose presence differs, so *c.Seconds below is
        // never read from an empty optional.
        ASSERT_EQ(got.has_value(), c.Seconds.has_value()) << '"' << c.Text << '"';
        if (got) {
            EXPECT_EQ(got->count(), *c.Seconds) << '"' << c.Text << '"';
        }
    }
}

TEST(Quantity, ByteCounts) {
    struct Case {
        std::string_view Text;
        std::optional<std::uint64_t> Bytes;
    } cases[] = {
        {"1", 1},
        {"512M", 512ULL << 20},
        {"64G", 64ULL << 30},
        {"2K", 2048},
        {"4T", 4ULL << 40},
        {"4194304T", 1ULL << 62}, // the largest
        {"4194305T", std::nullopt},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"G", std::nullopt},
        {"1g", std::nullopt},
        {"1GB", std::nullopt},
        {"1.5G", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseByteCount(c.Text), c.Bytes) << '"' << c.Text << '"';
}

} // namespace
} // namespace tarnu
