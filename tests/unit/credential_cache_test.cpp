/*
 * Tests CredentialCache, which keys entries by the digest that digestOf makes from a header value.
 * remember stores a number under a digest at a given time, and find returns it only before that
 * time plus kLifetime. Every test passes explicit time points, so expiry is checked without
 * waiting. The cache holds at most kCapacity entries and evicts the oldest first, and it drops
 * expired entries when a new one is remembered.
 */
#include "credential_cache.hpp" // Test that the header is self-contained.

#include <gtest/gtest.h>

#include <string>

namespace tarnu {
namespace {

using Clock = CredentialCache::Clock;

TEST(CredentialCache, KeysBySha256OfTheHeaderValue) {
    // SHA-256("abc"), the FIPS 180-2 example.
    CredentialCache::Digest digest = CredentialCache::digestOf("abc");
    const unsigned char want[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                  0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                  0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    // The whole digest must match the expected bytes one for one.
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), std::begin(want)));
}

TEST(CredentialCache, RemembersAVerifiedValueForItsLifetime) {
    CredentialCache cache;
    // A fixed instant one hour past the clock's epoch, so every later instant in the test is exact
    // arithmetic from it.
    const Clock::time_point t0{std::chrono::hours(1)};
    auto alice = CredentialCache::digestOf("Basic YWxpY2U6c2VjcmV0");
    auto other = CredentialCache::digestOf("Basic YWxpY2U6c2VjcmV1");
    EXPECT_EQ(cache.find(alice, t0), std::nullopt);
    cache.remember(alice, 7, t0);
    EXPECT_EQ(cache.find(alice, t0), 7u);
    // The lifetime is half-open: one second before t0 + kLifetime still finds the value, and at
    // exactly t0 + kLifetime it is gone.
    EXPECT_EQ(cache.find(alice, t0 + CredentialCache::kLifetime - std::chrono::seconds(1)), 7u);
    EXPECT_EQ(cache.find(alice, t0 + CredentialCache::kLifetime), std::nullopt);
    // other differs from alice by one character of the header, so its digest finds nothing.
    EXPECT_EQ(cache.find(other, t0), std::nullopt);

    // Verified again after it expired, it lives a new lifetime.
    const Clock::time_point t1 = t0 + CredentialCache::kLifetime + std::chrono::seconds(5);
    cache.remember(alice, 7, t1);
    EXPECT_EQ(cache.find(alice, t1 + CredentialCache::kLifetime - std::chrono::seconds(1)), 7u);
    // Remembering the same digest again replaces its entry rather than adding a second one.
    EXPECT_EQ(cache.size(), 1u);
}

TEST(CredentialCache, StaysWithinItsCapacityDroppingTheOldestFirst) {
    CredentialCache cache;
    const Clock::time_point t0{std::chrono::hours(1)};
    auto nth = [](std::size_t i) {
        return CredentialCache::digestOf("Basic " + std::to_string(i));
    };
    // Each entry is one millisecond later than the one before, so entries 0 to 9 are the oldest of
    // kCapacity + 10.
    const std::size_t total = CredentialCache::kCapacity + 10;
    for (std::size_t i = 0; i < total; ++i)
        cache.remember(nth(i), static_cast<std::uint32_t>(i), t0 + std::chrono::milliseconds(i));
    EXPECT_EQ(cache.size(), CredentialCache::kCapacity);
    // later must stay within kLifetime of every remembered time, or nth(10) would be missing
    // through expiry rather than kept.
    const Clock::time_point later = t0 + std::chrono::seconds(30);
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(cache.find(nth(i), later), std::nullopt) << i;
    EXPECT_EQ(cache.find(nth(10), later), 10u);
    EXPECT_EQ(cache.find(nth(total - 1), later), total - 1);
}

TEST(CredentialCache, ForgetsExpiredValuesAsNewOnesArrive) {
    CredentialCache cache;
    const Clock::time_point t0{std::chrono::hours(1)};
    for (int i = 0; i < 100; ++i)
        cache.remember(CredentialCache::digestOf(std::to_string(i)), 1, t0);
    // Remembered at exactly t0 + kLifetime, the instant the hundred earlier entries expire, so a
    // size of 1 shows they were purged when it arrived.
    cache.remember(CredentialCache::digestOf("late"), 2, t0 + CredentialCache::kLifetime);
    EXPECT_EQ(cache.size(), 1u);
}

} // namespace
} // namespace tarnu
