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

using Verdict = LoginThrottle::Verdict;

// Attempts sent at once cannot all pass before the first failure is known: the first is
// admitted and counted, every other one is turned away at once with the time to wait.
TEST(LoginThrottle, AdmitsOneOfABurstAndTurnsTheRestAwayAtOnce) {
    LoginThrottle throttle;
    const Clock::time_point t0{std::chrono::hours(1)};
    int admitted = 0;
    for (int i = 0; i < 300; ++i) {
        LoginThrottle::Admission a = throttle.admit("10.0.0.1", "name" + std::to_string(i), t0);
        if (a.Result == Verdict::Admitted) {
            ++admitted;
        } else {
            EXPECT_EQ(a.Result, Verdict::TooSoon) << i;
            EXPECT_EQ(a.RetryAfter, seconds(1)) << i;
        }
    }
    EXPECT_EQ(admitted, 1);
    // Another address is not held back.
    EXPECT_EQ(throttle.admit("10.0.0.2", "name0", t0).Result, Verdict::Admitted);
}

TEST(LoginThrottle, EachAdmittedFailureDoublesTheWaitBeforeTheNext) {
    LoginThrottle throttle;
    const Clock::time_point t0{std::chrono::hours(1)};
    // (when an attempt arrives, what it comes to, the wait it is told or the failure count
    // and next wait once its check fails)
    struct Step {
        Clock::duration At;
        Verdict Want;
        Clock::duration RetryAfter; // for a verdict other than Admitted
        unsigned Failures;          // for Admitted: the strike of its failure
        Clock::duration NextWait;
    } const steps[] = {
        {seconds(0), Verdict::Admitted, {}, 1, seconds(1)},
        {std::chrono::milliseconds(200), Verdict::TooSoon, std::chrono::milliseconds(800), 0, {}},
        {seconds(1), Verdict::Admitted, {}, 2, seconds(2)},
        {seconds(2), Verdict::TooSoon, seconds(1), 0, {}},
        {seconds(3), Verdict::Admitted, {}, 3, seconds(4)},
        {seconds(7), Verdict::Admitted, {}, 4, seconds(8)},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(step.At).count());
        LoginThrottle::Admission a = throttle.admit("10.0.0.1", "alice", t0 + step.At);
        ASSERT_EQ(a.Result, step.Want);
        if (a.Result != Verdict::Admitted) {
            EXPECT_EQ(a.RetryAfter, step.RetryAfter);
            continue;
        }
        LoginThrottle::Strike strike = throttle.failed("10.0.0.1", "alice", t0 + step.At);
        EXPECT_EQ(strike.Failures, step.Failures);
        EXPECT_EQ(strike.NextWait, step.NextWait);
    }
}

TEST(LoginThrottle, ChecksOneNameAtATimePerAddress) {
    LoginThrottle throttle;
    const Clock::time_point t0{std::chrono::hours(1)};
    ASSERT_EQ(throttle.admit("10.0.0.1", "alice", t0).Result, Verdict::Admitted);
    // Still being checked when the wait is over: the same name waits, another goes.
    EXPECT_EQ(throttle.admit("10.0.0.1", "alice", t0 + seconds(5)).Result, Verdict::Busy);
    EXPECT_EQ(throttle.admit("10.0.0.1", "bob", t0 + seconds(5)).Result, Verdict::Admitted);
    // From another address the same name is no business of this one.
    EXPECT_EQ(throttle.admit("10.0.0.2", "alice", t0).Result, Verdict::Admitted);
    throttle.failed("10.0.0.1", "alice", t0 + seconds(6));
    EXPECT_EQ(throttle.admit("10.0.0.1", "alice", t0 + seconds(60)).Result, Verdict::Admitted);
}

TEST(LoginThrottle, ASuccessClearsTheRecordAndAnUncheckedAttemptCountsForNothing) {
    const Clock::time_point t0{std::chrono::hours(1)};
    for (bool succeeded : {true, false}) {
        SCOPED_TRACE(succeeded);
        LoginThrottle throttle;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(throttle.admit("10.0.0.1", "alice", t0 + seconds(100 * i)).Result,
                      Verdict::Admitted);
            throttle.failed("10.0.0.1", "alice", t0 + seconds(100 * i));
        }
        const Clock::time_point t1 = t0 + seconds(300);
        ASSERT_EQ(throttle.admit("10.0.0.1", "alice", t1).Result, Verdict::Admitted);
        if (succeeded)
            throttle.succeeded("10.0.0.1");
        else
            throttle.withdrawn("10.0.0.1", "alice");
        // Either way the next attempt goes at once; after a success it starts afresh, after a
        // withdrawn one the count goes on from the three failures.
        ASSERT_EQ(throttle.admit("10.0.0.1", "alice", t1).Result, Verdict::Admitted);
        EXPECT_EQ(throttle.failed("10.0.0.1", "alice", t1).Failures, succeeded ? 1u : 4u);
    }
}

TEST(LoginThrottle, ForgetsAnAddressQuietForLong) {
    LoginThrottle throttle;
    const Clock::time_point t0{std::chrono::hours(1)};
    for (int i = 0; i < 6; ++i)
        throttle.failed("10.0.0.1", "x", t0);
    const Clock::time_point later = t0 + LoginThrottle::kForgetAfter;
    EXPECT_EQ(throttle.admit("10.0.0.1", "x", later).Result, Verdict::Admitted);
    EXPECT_EQ(throttle.failed("10.0.0.1", "x", later).Failures, 1u);
}

// GCC12: string-bugs
TARNU_GCC12_STRING_BUGS_BEGIN
TEST(LoginThrottle, RemembersABoundedNumberOfAddresses) {
    LoginThrottle throttle;
    const Clock::time_point t0{std::chrono::hours(1)};
    const std::size_t total = LoginThrottle::kCapacity + 5;
    for (std::size_t i = 0; i < total; ++i)
        throttle.failed("a" + std::to_string(i), "x", t0 + std::chrono::milliseconds(i));
    EXPECT_EQ(throttle.size(), LoginThrottle::kCapacity);
    // The quietest went first; the latest are still held back.
    const Clock::time_point now = t0 + std::chrono::milliseconds(total);
    EXPECT_EQ(throttle.admit("a0", "x", now).Result, Verdict::Admitted);
    EXPECT_EQ(throttle.admit("a" + std::to_string(total - 1), "x", now).Result, Verdict::TooSoon);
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
