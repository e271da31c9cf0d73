#include "memory_return.hpp" // Test that the header is self-contained.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tarnu {
namespace {

using Clock = TrimPolicy::Clock;
using std::chrono::milliseconds;

const Clock::time_point kT0{std::chrono::hours(1)};

// Opens `n` connections one by one.
void openUpTo(TrimPolicy& policy, std::size_t n) {
    for (std::size_t open = 1; open <= n; ++open)
        policy.opened(open);
}

// Closes connections one by one from `from` down to `to`; the counts at which a trim was
// planned.
std::vector<std::size_t> closeDownTo(TrimPolicy& policy, std::size_t from, std::size_t to,
                                     Clock::time_point now) {
    std::vector<std::size_t> planned;
    for (std::size_t open = from; open-- > to;)
        if (policy.closed(open, now))
            planned.push_back(open);
    return planned;
}

TEST(TrimPolicy, TrimsOnceTheCountFallsToAnEighthOfAPeakThatWasABurst) {
    struct Case {
        std::size_t Peak;
        std::vector<std::size_t> Planned; // counts at which a trim is planned, closing to 0
    };
    const Case cases[] = {
        {1, {}},
        {TrimPolicy::kBurst - 1, {}}, // a few connections come and go all day: nothing to do
        {TrimPolicy::kBurst, {TrimPolicy::kBurst / TrimPolicy::kFallTo}},
        {10000, {1250}}, // one trim planned, however many close after it
    };
    for (const Case& c : cases) {
        TrimPolicy policy;
        openUpTo(policy, c.Peak);
        EXPECT_EQ(closeDownTo(policy, c.Peak, 0, kT0), c.Planned) << c.Peak;
    }
}

TEST(TrimPolicy, AFirstTrimRunsAtOnceAndTheNextNoSoonerThanTheGap) {
    TrimPolicy policy;
    openUpTo(policy, 1000);
    EXPECT_EQ(policy.closed(125, kT0), Clock::duration::zero());
    policy.trimmed(kT0);

    // Another burst right after: its trim waits out the rest of the gap.
    openUpTo(policy, 1000);
    std::optional<Clock::duration> delay = policy.closed(100, kT0 + milliseconds(300));
    ASSERT_TRUE(delay);
    EXPECT_EQ(*delay, TrimPolicy::kGap - milliseconds(300));
    policy.trimmed(kT0 + TrimPolicy::kGap);

    // Long after: at once again.
    openUpTo(policy, 1000);
    EXPECT_EQ(policy.closed(0, kT0 + TrimPolicy::kGap * 5), Clock::duration::zero());
}

TEST(TrimPolicy, ThePeakStartsAgainFromWhatWasOpenAtTheTrim) {
    using Counts = std::vector<std::size_t>;
    TrimPolicy policy;
    openUpTo(policy, 1000);
    ASSERT_TRUE(policy.closed(125, kT0));
    // While the trim waits its turn, more close: nothing more is planned.
    EXPECT_EQ(closeDownTo(policy, 125, 100, kT0), Counts{});
    policy.trimmed(kT0);

    // The 100 still open at the trim are a burst of their own: once an eighth of them is left,
    // a second trim gives back what they held.
    EXPECT_EQ(closeDownTo(policy, 100, 0, kT0 + TrimPolicy::kGap), Counts{12});
    policy.trimmed(kT0 + TrimPolicy::kGap);
    // None was open then: a few coming and going afterwards plan nothing.
    openUpTo(policy, 10);
    EXPECT_EQ(closeDownTo(policy, 10, 0, kT0 + TrimPolicy::kGap * 3), Counts{});
}

} // namespace
} // namespace tarnu
