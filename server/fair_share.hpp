// A pool of threads shared among client addresses: each address holds a bounded number of
// places in it (a request takes one for as long as it uses the pool), runs a bounded number of
// pieces at once, and the addresses with work waiting take turns, so one address's flood of
// work never stands in front of another's first piece. Work whose client has gone is dropped
// before it starts.
#pragma once

#include "exchange.hpp"
#include "metrics.hpp"

#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarnu {

class FairShare {
public:
    struct Limits {
        std::size_t Running;           ///< pieces run at once in all (the pool's threads)
        std::size_t RunningPerAddress; ///< pieces of one address run at once
        std::size_t PlacesPerAddress;  ///< places one address may hold
        std::size_t Places;            ///< places held in all
    };

    /// Seconds a client refused a place is asked to wait ("Retry-After").
    static constexpr int kRetryAfterSeconds = 1;

    /// Runs the pieces on `pool`, never more than limits.Running of them at once; with `label`,
    /// their waits and runs are counted in the metrics of that pool.
    FairShare(boost::asio::thread_pool& pool, Limits limits,
              std::optional<PoolLabel> label = std::nullopt);
    ~FairShare();
    FairShare(const FairShare&) = delete;
    FairShare& operator=(const FairShare&) = delete;

    struct Address; // one address's places, running pieces and waiting work

    /// One request's place, held until it is destroyed.
    class Place {
    public:
        Place(Place&& other) noexcept;
        Place& operator=(Place&& other) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place();

    private:
        friend class FairShare;
        Place(FairShare* share, Address* address) : share_(share), address_(address) {}
        FairShare* share_;
        Address* address_;
    };

    /// A place for the address `key` (the client's address, see clientKey), or nullopt when
    /// that address holds its share of places already, or the pool holds all it takes. With
    /// `pastBounds` (the rest of the work of a request admitted before) the place is given
    /// whatever the others hold.
    std::optional<Place> enter(const std::string& key, bool pastBounds = false);

    /// Queues `work` as the next piece of `place`'s address and returns at once. Just before
    /// the piece would start, `wanted` (when given) is asked on the pool: if it answers
    /// false, `work` is called with false and the piece is not run; else `work` is called with
    /// true. `work` must not throw.
    void post(const Place& place, std::function<void(bool run)> work,
              std::function<bool()> wanted = {});

    /// Runs `work` as a piece of `place`'s address and resumes the caller once it has ended:
    /// true then, false when `wanted` answered false and it was dropped. What `work` throws
    /// is rethrown here.
    Task<bool> run(const Place& place, std::function<void()> work,
                   std::function<bool()> wanted = {});

    /// For the end of serving, while the loops that callers of run() wait on still exist:
    /// drops every piece still waiting and waits for those handed to the pool. What a dropped
    /// piece held (its caller's hold on its loop) is let go of here, not later.
    void close();
    /// Places held now, and addresses known (for tests).
    std::size_t placesHeld() const;
    std::size_t addressesKnown() const;

private:
    struct Piece {
        std::function<void(bool)> Work;
        std::function<bool()> Wanted;
        std::optional<PoolTicket> Ticket;
    };
    void leave(Address* address);
    // Under the lock: starts waiting pieces while threads are free, addresses in turn.
    void startPieces();
    void finished(Address* address);
    void forgetIfIdle(Address* address);

    boost::asio::thread_pool& pool_;
    const Limits limits_;
    const std::optional<PoolLabel> label_;
    mutable std::mutex mutex_;
    std::condition_variable idle_; // told when no piece runs
    std::unordered_map<std::string, Address> addresses_;
    // The addresses with a piece waiting that may start one now, in the order of their turns.
    std::deque<Address*> turns_;
    std::size_t running_ = 0;
    std::size_t places_ = 0;
};

} // namespace tarnu
