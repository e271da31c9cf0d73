// Counters for operators, shown in the Prometheus text format by the metrics listener:
// requests by route and status, bytes in and out, connections, the blocking pools' queues and
// waits, sign-in failures. Counting takes no lock: each thread counts into a block of its own
// (found through a thread-local pointer, made on its first count), which only that thread
// writes, with plain atomic stores that a reader sums without stopping anyone; the pools'
// gauges, shared by the threads that queue work and those that run it, are relaxed atomics.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace tarnu {

/// The route a request reached; None for requests the HTTP layer answered itself (a refused
/// Host, a missing sign-in, a malformed request, a redirect to the clean path).
enum class RouteLabel : std::uint8_t { None, Content, Rpc, Post, Zip };

/// The server's thread pools for blocking work.
enum class PoolLabel : std::uint8_t { Blocking, Listing };

/// One request answered with `status` (100 to 599; others count as 0, shown as "other").
void countRequest(RouteLabel route, int status);
/// Bytes read from clients (request heads and bodies, after TLS) and written to them.
void countBytesIn(std::uint64_t bytes);
void countBytesOut(std::uint64_t bytes);
/// One failed sign-in (a wrong name or password; a request without any is no failure).
void countSignInFailure();
/// One connection accepted.
void countConnection();

/// A piece of work queued on `pool` now; started() when a thread of the pool takes it, and
/// the object ends when the work has.
class PoolTicket {
public:
    explicit PoolTicket(PoolLabel pool);
    PoolTicket(const PoolTicket&) = default;
    PoolTicket& operator=(const PoolTicket&) = default;
    /// On the pool's thread, before the work: notes how long it waited.
    void started() const;
    /// On the pool's thread, after the work.
    void finished() const;

private:
    PoolLabel pool_;
    std::chrono::steady_clock::time_point queued_;
};

/// `work` wrapped so that its wait for a thread of `pool` and its run there are counted, as
/// queued from now: post the result to the pool.
template <class Work>
auto countedOn(PoolLabel pool, Work work) {
    return [ticket = PoolTicket(pool), work = std::move(work)]() mutable {
        ticket.started();
        struct Ended {
            const PoolTicket& Ticket;
            ~Ended() { Ticket.finished(); }
        } ended{ticket};
        work();
    };
}

/// Every metric in the Prometheus text format (version 0.0.4), with `openConnections` as the
/// open-connections gauge.
std::string metricsText(std::size_t openConnections);

} // namespace tarnu
