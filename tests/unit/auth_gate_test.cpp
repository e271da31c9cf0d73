/*
 * Tests AuthGate, which turns an HTTP Basic header into a Grant. known() answers from grants
 * remembered earlier and returns nothing for a header it has never verified. verify() or signIn()
 * then checks the password hash, logs failures to stderr and makes the failing address wait before
 * its next try, which turn() reports. replace() installs a new account table; if it differs from
 * the old one, the generation changes and remembered grants are dropped. ConnectionSignIn is a
 * smaller memo of the same kind, kept for a single connection.
 */
#include "auth_gate.hpp" // Test that the header is self-contained.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnu {
namespace {

// SHA-512 hashes (cheap to verify) of "right one" for alice and bob, bob read-only.
AccountTable accounts() {
    // Both accounts carry the same hash, so one password signs in either of them; only the last
    // field, the read-only flag, tells them apart.
    return AccountTable({
        {"alice",
         "$6$tgOxK3hhDBw3Abh0$ztPgvWd2qxYjssVIMKhNBVxTLTih8bSKkarQGJLlfGRxc4CLN"
         "oqzvgi17hCMH.nq8cKTMQFJ16GqE3KlBq.ZR/",
         false},
        {"bob",
         "$6$tgOxK3hhDBw3Abh0$ztPgvWd2qxYjssVIMKhNBVxTLTih8bSKkarQGJLlfGRxc4CLN"
         "oqzvgi17hCMH.nq8cKTMQFJ16GqE3KlBq.ZR/",
         true},
    });
}

// "Basic " + base64("alice:right one") and friends.
constexpr std::string_view kAlice = "Basic YWxpY2U6cmlnaHQgb25l";
constexpr std::string_view kBob = "Basic Ym9iOnJpZ2h0IG9uZQ==";
constexpr std::string_view kAliceWrong = "Basic YWhhA8X9g1Isumnvu96s"; // alice:wrong one

TEST(AuthGate, AsksFirstThenRemembersAGrant) {
    // The second argument turns verbose logging off, so only failures are written.
    AuthGate gate(accounts(), false);
    const auto now = AuthGate::Clock::now();
    // A request with no header gets a definite refusal with no account, not an empty answer, so no
    // hash is ever computed for it.
    std::optional<Grant> none = gate.known(std::nullopt, now);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->What, Access::Refused);
    EXPECT_EQ(none->Who, nullptr);
    EXPECT_FALSE(gate.known(kAlice, now).has_value()); // never verified
    // turn() gives the earliest time an address may try again; an address that has never failed
    // gets `now`, which means no wait.
    EXPECT_EQ(gate.turn("127.0.0.1", now), now);

    const Account* alice = gate.accounts().find("alice");
    const Account* bob = gate.accounts().find("bob");
    struct Case {
        std::string_view Header;
        Access What;
        const Account* Who;
    } const cases[] = {{kAlice, Access::ReadWrite, alice}, {kBob, Access::ReadOnly, bob}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Header);
        // A successful verify also remembers the grant, which is why known() answers straight
        // afterwards without hashing again.
        Grant verified = gate.verify(c.Header, "127.0.0.1");
        EXPECT_EQ(verified.What, c.What);
        EXPECT_EQ(verified.Who, c.Who);
        std::optional<Grant> remembered = gate.known(c.Header, AuthGate::Clock::now());
        ASSERT_TRUE(remembered.has_value());
        EXPECT_EQ(remembered->What, c.What);
        EXPECT_EQ(remembered->Who, c.Who);
    }
}

TEST(AuthGate, CountsAndLogsAFailureOnceWithoutTheCredentials) {
    AuthGate gate(accounts(), false);
    testing::internal::CaptureStderr();
    // The mapped IPv6 form and the plain IPv4 form are counted under one key. The second failure
    // therefore reads "failure 2", and the hold-back doubles from 1 s to 2 s.
    Grant got = gate.verify(kAliceWrong, "::ffff:10.1.2.3");
    Grant unknown = gate.verify("Basic bWFsbG9yeTpyaWdodCBvbmU=", "10.1.2.3"); // mallory
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.What, Access::Refused);
    EXPECT_EQ(unknown.What, Access::Refused);
    EXPECT_NE(log.find("auth: failed sign-in from ::ffff:10.1.2.3: wrong password for \"alice\" "
                       "(failure 1 in a row from 10.1.2.3; the next attempt is held back 1 s)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("auth: failed sign-in from 10.1.2.3: no account of that name (failure 2 "
                       "in a row from 10.1.2.3; the next attempt is held back 2 s)\n"),
              std::string::npos)
        << log;
    // Exactly two lines: each failure is logged once, and a refusal writes nothing else.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
    for (std::string_view secret : {"wrong one", "mallory", "YWhhA8X9g1Isumnvu96s"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;

    // A failure is never remembered, and the address now waits.
    EXPECT_FALSE(gate.known(kAliceWrong, AuthGate::Clock::now()).has_value());
    const auto now = AuthGate::Clock::now();
    // Only the failing address is held back; an address next to it still goes at once.
    EXPECT_GT(gate.turn("10.1.2.3", now), now);
    EXPECT_EQ(gate.turn("10.1.2.4", now), now);
}

TEST(AuthGate, LogsAFreshSignInOnlyInVerboseMode) {
    for (bool verbose : {false, true}) {
        AuthGate gate(accounts(), verbose);
        testing::internal::CaptureStderr();
        gate.verify(kAlice, "127.0.0.1");
        std::string log = testing::internal::GetCapturedStderr();
        // The success line must appear exactly when verbose is on.
        EXPECT_EQ(log.find("auth: alice signed in from 127.0.0.1\n") != std::string::npos, verbose)
            << log;
    }
}

// Replacing the accounts drops what was verified against the old ones: a value is verified
// again against the new table, grants carry the table they came from, and an account a grant
// named before stays readable.
TEST(AuthGate, ReplacedAccountsAreInForceAtOnce) {
    AuthGate gate(accounts(), false);
    Grant before = gate.verify(kAlice, "127.0.0.1");
    ASSERT_EQ(before.What, Access::ReadWrite);
    EXPECT_EQ(before.Generation, gate.generation());
    ASSERT_TRUE(gate.known(kAlice, AuthGate::Clock::now()).has_value());

    // The same accounts again change nothing: what was verified stays verified.
    EXPECT_FALSE(gate.replace(accounts()));
    EXPECT_EQ(gate.generation(), before.Generation);
    ASSERT_TRUE(gate.known(kAlice, AuthGate::Clock::now()).has_value());

    // bob alone now, and no longer read-only.
    std::vector<Account> next = accounts().accounts();
    // Drops alice, who is first in the table, and leaves bob alone.
    next.erase(next.begin());
    next[0].ReadOnly = false;
    EXPECT_TRUE(gate.replace(AccountTable(next)));
    EXPECT_NE(gate.generation(), before.Generation);
    EXPECT_EQ(gate.accounts().accounts().size(), 1u);
    EXPECT_EQ(before.Who->Name, "alice"); // still readable for requests under way

    EXPECT_FALSE(gate.known(kAlice, AuthGate::Clock::now()).has_value());
    // The refusal's log line is captured only to keep it out of the test output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(gate.verify(kAlice, "127.0.0.1").What, Access::Refused);
    testing::internal::GetCapturedStderr();
    Grant bob = gate.verify(kBob, "127.0.0.2");
    EXPECT_EQ(bob.What, Access::ReadWrite);
    EXPECT_EQ(bob.Generation, gate.generation());
    std::optional<Grant> remembered = gate.known(kBob, AuthGate::Clock::now());
    ASSERT_TRUE(remembered.has_value());
    EXPECT_EQ(remembered->Who, bob.Who);
}

TEST(ConnectionSignIn, GrantsTheSameValueAgainForTheCachesLifetime) {
    const Account alice{"alice", "", false};
    const auto t0 = AuthGate::Clock::now();
    ConnectionSignIn memo;
    EXPECT_FALSE(memo.find(kAlice, t0).has_value());
    memo.remember(kAliceWrong, Grant{}, t0); // a refusal is never remembered
    EXPECT_FALSE(memo.find(kAliceWrong, t0).has_value());
    memo.remember(kAlice, {Access::ReadWrite, &alice}, t0);
    // Ten seconds later the same header still finds its grant.
    std::optional<Grant> again = memo.find(kAlice, t0 + std::chrono::seconds(10));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->Who, &alice);
    EXPECT_FALSE(memo.find(kAliceWrong, t0).has_value());
    EXPECT_FALSE(memo.find(std::nullopt, t0).has_value());
    // Lookup compares the exact header text, so a trailing space misses.
    EXPECT_FALSE(memo.find(std::string(kAlice) + " ", t0).has_value());
    // The lifetime bound is exclusive: exactly kLifetime after remembering, the entry is gone.
    EXPECT_FALSE(memo.find(kAlice, t0 + CredentialCache::kLifetime).has_value());
    // After forget(), even the valid header is no longer found.
    memo.forget();
    EXPECT_FALSE(memo.find(kAlice, t0).has_value());
}

// Runs `work` on a pool thread and resumes the caller once it has finished. `work` lives in this
// coroutine's frame, and the frame stays alive across the co_await, so the pointer passed to the
// spawned task stays valid.
Task<void> runOnPool(boost::asio::thread_pool* pool, std::function<void()> work) {
    auto run = [](std::function<void()>* w) -> Task<void> {
        (*w)();
        co_return;
    };
    co_await boost::asio::co_spawn(*pool, run(&work), boost::asio::use_awaitable);
}

Task<void> signInto(AuthGate* gate, std::string_view header, const AuthGate::Offload* offload,
                    std::vector<Grant>* grants) {
    // Grants are appended in the order the requests finish.
    grants->push_back(co_await gate->signIn(header, "10.9.9.9", *offload));
}

// A page's first requests arrive together, each carrying the same credentials: one hash is
// computed for all, and a wrong password counts, and is logged, once.
TEST(AuthGate, RequestsCarryingOneValueShareOneVerification) {
    for (bool right : {true, false}) {
        SCOPED_TRACE(right);
        // Verbose is on so that success also writes one line; the single-line check then covers
        // both outcomes.
        AuthGate gate(accounts(), true);
        boost::asio::io_context loop;
        // Two pool threads let the hash run off the loop while the six requests are still waiting.
        boost::asio::thread_pool pool(2);
        const AuthGate::Offload offload = [&](std::function<void()> work) {
            return runOnPool(&pool, std::move(work));
        };
        std::vector<Grant> grants;
        testing::internal::CaptureStderr();
        for (int i = 0; i < 6; ++i)
            boost::asio::co_spawn(loop,
                                  signInto(&gate, right ? kAlice : kAliceWrong, &offload, &grants),
                                  boost::asio::detached);
        // Returns once all six coroutines have finished.
        loop.run();
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(grants.size(), 6u);
        for (const Grant& g : grants)
            EXPECT_EQ(g.What, right ? Access::ReadWrite : Access::Refused);
        // One line for six requests shows that a single verification served all of them.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_NE(log.find(right ? "alice signed in" : "(failure 1 in a row"), std::string::npos)
            << log;
    }
}

} // namespace
} // namespace tarnu
