/*
 * Tests FairShare, which admits work from client addresses and runs it on a boost thread pool.
 * enter gives an optional Place within per-address and overall bounds, or past them when its
 * second argument is true. Destroying the Place gives its slot back. post queues callables on a
 * Place, and the pool runs them in turns between addresses and calls each one with a flag saying
 * whether to do its work. run is the coroutine form: it resumes its caller with whether the work
 * ran, or with the exception the work threw. With {1, 1, 2, 3}, the third and fourth numbers act
 * as the per-address and total place bounds.
 */
#include "fair_share.hpp" // Test that the header is self-contained.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnu {
namespace {

// Bounds every wait, so a hang fails the test instead of stalling it.
constexpr auto kDeadline = std::chrono::seconds(10);

// What the pieces did, in order, from any thread.
struct Journal {
    // Guards Lines, because pieces add to it from pool threads; lines() returns a copy taken under
    // the lock.
    std::mutex Lock;
    std::vector<std::string> Lines;
    void add(std::string line) {
        std::lock_guard held(Lock);
        Lines.push_back(std::move(line));
    }
    std::vector<std::string> lines() {
        std::lock_guard held(Lock);
        return Lines;
    }
};

TEST(FairShare, BoundsThePlacesOfEachAddressAndOfAll) {
    boost::asio::thread_pool pool(1);
    FairShare share(pool, {1, 1, 2, 3});
    std::optional<FairShare::Place> a1 = share.enter("a"), a2 = share.enter("a");
    ASSERT_TRUE(a1 && a2);
    EXPECT_FALSE(share.enter("a")) << "a third place for one address";
    std::optional<FairShare::Place> b1 = share.enter("b");
    ASSERT_TRUE(b1);
    EXPECT_FALSE(share.enter("c")) << "a fourth place in all";
    EXPECT_TRUE(share.enter("a", true)) << "the rest of admitted work goes past the bounds";
    a1.reset();
    EXPECT_TRUE(share.enter("c")) << "a place given back is free again";
    // The places from the forced enter and from enter("c") were temporaries inside EXPECT_TRUE and
    // are already given back, so only a2 and b1 count.
    EXPECT_EQ(share.placesHeld(), 2u);
    a2.reset();
    b1.reset();
    EXPECT_EQ(share.placesHeld(), 0u);
    // Once every place is given back, no address is tracked any longer.
    EXPECT_EQ(share.addressesKnown(), 0u); // nothing is kept for an address that holds nothing
}

// One thread; a flood of one address waits behind another's first piece.
TEST(FairShare, AddressesTakeTurns) {
    boost::asio::thread_pool pool(1);
    FairShare share(pool, {1, 1, 8, 64});
    Journal journal;
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::promise<void> allDone;
    // Counts the six pieces down; the last one to finish fulfils allDone.
    int left = 6;
    std::mutex leftLock;
    FairShare::Place a = *share.enter("a"), b = *share.enter("b");
    auto piece = [&](std::string name) {
        // name is copied because piece's parameter ends before the piece runs; everything else is
        // captured by reference and outlives the wait on allDone.
        return [&, name](bool run) {
            EXPECT_TRUE(run);
            if (name == "a0")
                opened.wait(); // holds the thread until every piece is queued
            journal.add(name);
            std::lock_guard held(leftLock);
            if (--left == 0)
                allDone.set_value();
        };
    };
    share.post(a, piece("a0"));
    for (const char* name : {"a1", "a2", "a3"})
        share.post(a, piece(name));
    share.post(b, piece("b1"));
    share.post(b, piece("b2"));
    open.set_value();
    ASSERT_EQ(allDone.get_future().wait_for(kDeadline), std::future_status::ready);
    // After a0, the two addresses alternate; when b has nothing left, a's remaining pieces run
    // back to back.
    EXPECT_EQ(journal.lines(), (std::vector<std::string>{"a0", "b1", "a1", "b2", "a2", "a3"}));
}

// Two threads, one piece per address at a time: while one address's long piece runs, another
// address's piece takes the other thread, and the first address's next piece waits.
TEST(FairShare, OneAddressLeavesTheOtherThreadsFree) {
    boost::asio::thread_pool pool(2);
    FairShare share(pool, {2, 1, 8, 64});
    Journal journal;
    std::promise<void> release, bDone, allDone;
    std::shared_future<void> released = release.get_future().share();
    FairShare::Place a = *share.enter("a"), b = *share.enter("b");
    // This piece takes one of the two threads until release is set.
    share.post(a, [&](bool) {
        released.wait();
        journal.add("a-long");
    });
    // Queued behind a-long, it cannot start while a-long runs even though a thread is free, so b
    // takes that thread.
    share.post(a, [&](bool) {
        journal.add("a-next");
        allDone.set_value();
    });
    share.post(b, [&](bool) {
        journal.add("b");
        bDone.set_value();
    });
    ASSERT_EQ(bDone.get_future().wait_for(kDeadline), std::future_status::ready);
    // Only b has run while a-long still holds its thread.
    EXPECT_EQ(journal.lines(), std::vector<std::string>{"b"});
    release.set_value();
    ASSERT_EQ(allDone.get_future().wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(journal.lines(), (std::vector<std::string>{"b", "a-long", "a-next"}));
}

Task<void> runAndNote(FairShare* share, const FairShare::Place* place, bool wanted, bool throwing,
                      std::vector<std::string>* out) {
    bool worked = false;
    try {
        // GCC12: co_await-temporary
        std::function<void()> work = [&] {
            worked = true;
            if (throwing)
                throw std::runtime_error("disk full");
        };
        std::function<bool()> stillWanted = [wanted] { return wanted; };
        // Suspends until the pool has dealt with the piece, then resumes with whether work ran. If
        // stillWanted says false, work never starts; an exception from work is rethrown here.
        bool ran = co_await share->run(*place, std::move(work), std::move(stillWanted));
        // worked shows whether the work body itself ran, apart from what run reported.
        out->push_back(std::string(ran ? "ran" : "dropped") + (worked ? " worked" : ""));
    } catch (const std::runtime_error& e) {
        out->push_back(std::string("threw ") + e.what());
    }
}

TEST(FairShare, RunResumesTheCallerWithTheOutcome) {
    struct Case {
        bool Wanted;
        bool Throwing;
        std::string Want;
    } const cases[] = {
        {true, false, "ran worked"},
        {false, false, "dropped"}, // the client left: the work never starts
        {true, true, "threw disk full"},
    };
    boost::asio::thread_pool pool(1);
    FairShare share(pool, {1, 1, 4, 4});
    // One place serves all three cases; each case runs its own event loop.
    FairShare::Place place = *share.enter("a");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Want);
        boost::asio::io_context loop;
        std::vector<std::string> out;
        boost::asio::co_spawn(loop, runAndNote(&share, &place, c.Wanted, c.Throwing, &out),
                              boost::asio::detached);
        loop.run(); // returns once the piece has resumed the coroutine and it has ended
        EXPECT_EQ(out, std::vector<std::string>{c.Want});
    }
}

} // namespace
} // namespace tarnu
