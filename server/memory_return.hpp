// Memory back to the system after a burst of connections. Blocks that idle connections freed
// lie scattered through the heap among blocks still in use, so malloc keeps their pages; once
// the number of open connections falls to an eighth of its peak, malloc_trim gives every whole
// free page back, run on the blocking pool (it walks every arena), at most once a second.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace tarnu {

/// When to trim, from the count of open connections as it rises and falls. Not thread-safe.
class TrimPolicy {
public:
    using Clock = std::chrono::steady_clock;
    /// A peak below this many connections is no burst: nothing to give back.
    static constexpr std::size_t kBurst = 64;
    /// A trim is due once the count is at most the peak divided by this.
    static constexpr std::size_t kFallTo = 8;
    /// Trims are at least this far apart.
    static constexpr Clock::duration kGap = std::chrono::seconds(1);

    /// A connection opened; `open` are open now.
    void opened(std::size_t open);
    /// A connection closed; `open` are open now. Returns the delay after which to trim when a
    /// trim becomes due now; none when one is planned already or none is due.
    std::optional<Clock::duration> closed(std::size_t open, Clock::time_point now);
    /// The planned trim ran at `now`: the peak starts again from the connections open then.
    void trimmed(Clock::time_point now);

private:
    std::size_t open_ = 0;
    std::size_t peak_ = 0;
    bool planned_ = false;
    std::optional<Clock::time_point> last_;
};

class MemoryReturn {
public:
    void opened(std::size_t open);
    /// May plan a trim, run on `pool` after a wait (if any) on `loop`.
    void closed(std::size_t open, const boost::asio::any_io_executor& loop,
                boost::asio::thread_pool& pool);

private:
    void trim();

    std::mutex lock_;
    TrimPolicy policy_;
};

/// The process's one.
MemoryReturn& memoryReturn();

/// Sets malloc's thresholds for a server that must give memory back (called once at start).
void tuneAllocator();

} // namespace tarnu
