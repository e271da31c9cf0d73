#include "memory_return.hpp"

#include "metrics.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <malloc.h>
#include <memory>

namespace tarnu {

namespace asio = boost::asio;

namespace {

// Blocks from this size on are mapped on their own and unmapped when freed. Set, it no longer
// rises (up to 32 MiB) after each large block freed, with the heap then keeping twice that at
// its top: a large listing page or call body goes back to the system at once. A file piece of
// 256 KiB still comes from the heap.
constexpr int kMmapThreshold = 512 * 1024;

} // namespace

void TrimPolicy::opened(std::size_t open) {
    open_ = open;
    peak_ = std::max(peak_, open);
}

std::optional<TrimPolicy::Clock::duration> TrimPolicy::closed(std::size_t open,
                                                              Clock::time_point now) {
    open_ = open;
    if (planned_ || peak_ < kBurst || open > peak_ / kFallTo)
        return std::nullopt;
    planned_ = true;
    if (!last_ || now - *last_ >= kGap)
        return Clock::duration::zero();
    return *last_ + kGap - now;
}

void TrimPolicy::trimmed(Clock::time_point now) {
    planned_ = false;
    last_ = now;
    peak_ = open_;
}

void MemoryReturn::opened(std::size_t open) {
    std::lock_guard<std::mutex> held(lock_);
    policy_.opened(open);
}

void MemoryReturn::closed(std::size_t open, const asio::any_io_executor& loop,
                          asio::thread_pool& pool) {
    std::optional<TrimPolicy::Clock::duration> delay;
    {
        std::lock_guard<std::mutex> held(lock_);
        delay = policy_.closed(open, TrimPolicy::Clock::now());
    }
    if (!delay)
        return;
    if (*delay == TrimPolicy::Clock::duration::zero()) {
        asio::post(pool, countedOn(PoolLabel::Blocking, [this] { trim(); }));
        return;
    }
    // The wait is the loop's (whose reactor is there already), the trim the pool's.
    auto timer = std::make_shared<asio::steady_timer>(loop, *delay);
    timer->async_wait([this, timer, &pool](const boost::system::error_code&) {
        asio::post(pool, countedOn(PoolLabel::Blocking, [this] { trim(); }));
    });
}

void MemoryReturn::trim() {
    ::malloc_trim(0);
    std::lock_guard<std::mutex> held(lock_);
    policy_.trimmed(TrimPolicy::Clock::now());
}

MemoryReturn& memoryReturn() {
    static MemoryReturn one;
    return one;
}

void tuneAllocator() {
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

} // namespace tarnu
