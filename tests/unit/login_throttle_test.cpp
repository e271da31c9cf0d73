#include "login_throttle.hpp" // Test that the header is self-contained.

#include "lib/gcc12_bugs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnu {
namespace {

using Clock = LoginThrottle::Clock;
using std::chrono::seconds;

TEST(LoginThrottle, DoublesTheDelayPerFailureUpToTheCap) {
    const Clock::duration want[] = {seconds(0),  seconds(1),  seconds(2),  seconds(4), seconds(8),
                                    seconds(16), seconds(32), seconds(32), seconds(32)};
    for (unsigned failures = 0; failures < std::size(want); ++failures)
        EXPECT_EQ(LoginThrottle::delayAfter(failures), want[failures]) << failures;
    EXPECT_EQ(LoginThrottle::delayAfter(1000), LoginThrottle::kMaxDelay); // no overflow
}

TEST(LoginThrottle, HoldsTheNextAttemptBackUntilTheDelayHasPassed) {
    LoginThrottle throttle;
    const Clock::time_point t0{std::chrono::hours(1)};
    EXPECT_EQ(throttle.admit("10.0.0.1", t0), t0); // nothing known: at once

    LoginThrottle::Strike first = throttle.fail("10.0.0.1", t0);
    EXPECT_EQ(first.Failures, 1u);
    EXPECT_EQ(first.NextWait, seconds(1));
    // Sooner than the delay: held back to its end. A person typing again is slower than that.
    EXPECT_EQ(throttle.admit("10.0.0.1", t0 + std::chrono::milliseconds(200)), t0 + seconds(1));
    LoginThrottle::Strike second = throttle.fail("10.0.0.1", t0 + seconds(1));
    EXPECT_EQ(second.Failures, 2u);
    EXPECT_EQ(second.NextWait, seconds(2));
    EXPECT_EQ(throttle.admit("10.0.0.1", t0 + seconds(10)), t0 + seconds(10));

    // Other addresses are not held back.
    EXPECT_EQ(throttle.admit("10.0.0.2", t0 + seconds(1)), t0 + seconds(1));
}

TEST(LoginThrottle, QueuesAttemptsSentAtOnce) {
    LoginThrottle throttle;
    const Clock::time_point t0{std::chrono::hours(1)};
    throttle.fail("10.0.0.1", t0);
    throttle.fail("10.0.0.1", t0);
    throttle.fail("10.0.0.1", t0); // three failures: four seconds between attempts
    // Ten attempts arriving together are spread one delay apart, not let through together.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(throttle.admit("10.0.0.1", t0), t0 + seconds(4) * (i + 1)) << i;
}

TEST(LoginThrottle, ForgetsAnAddressQuietForLong) {
    LoginThrottle throttle;
    const Clock::time_point t0{std::chrono::hours(1)};
    for (int i = 0; i < 6; ++i)
        throttle.fail("10.0.0.1", t0);
    const Clock::time_point later = t0 + LoginThrottle::kForgetAfter;
    EXPECT_EQ(throttle.admit("10.0.0.1", later), later);
    EXPECT_EQ(throttle.fail("10.0.0.1", later).Failures, 1u);
}

// GCC12: string-bugs
TARNU_GCC12_STRING_BUGS_BEGIN
TEST(LoginThrottle, RemembersABoundedNumberOfAddresses) {
    LoginThrottle throttle;
    const Clock::time_point t0{std::chrono::hours(1)};
    const std::size_t total = LoginThrottle::kCapacity + 5;
    for (std::size_t i = 0; i < total; ++i)
        throttle.fail("a" + std::to_string(i), t0 + std::chrono::milliseconds(i));
    EXPECT_EQ(throttle.size(), LoginThrottle::kCapacity);
    // The quietest went first; the latest are still held back.
    const Clock::time_point now = t0 + std::chrono::milliseconds(total);
    EXPECT_EQ(throttle.admit("a0", now), now);
    EXPECT_GT(throttle.admit("a" + std::to_string(total - 1), now), now);
}
TARNU_GCC12_STRING_BUGS_END

TEST(ThrottleKey, CountsAMachineOnce) {
    struct Case {
        std::string_view Address;
        std::optional<std::string> Want;
    } const cases[] = {
        {"192.168.1.5", "192.168.1.5"},
        {"::ffff:192.168.1.5", "192.168.1.5"}, // IPv4 through a dual-stack socket
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"::1", "::/64"},
        {"", std::nullopt},
        {"example.org", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(throttleKey(c.Address), c.Want) << c.Address;
}

} // namespace
} // namespace tarnu
