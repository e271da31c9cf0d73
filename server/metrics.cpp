/*
 * Keeps the counters behind the metrics page and renders them as Prometheus text. Per-thread
 * blocks, made by mine() on a thread's first count and listed in the registry, hold requests by
 * route and status, bytes, connections and sign-in failures. metricsText copies the block list
 * under the registry lock, then sums each field over all blocks. Pool counters are process-wide
 * atomics that PoolTicket moves when work is queued, starts and finishes, and its wait goes into a
 * histogram with fixed bounds.
 */
#include "metrics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <vector>

namespace tarnu {

namespace {

constexpr std::size_t kRoutes = 5;
constexpr int kFirstCode = 100;
// Status s maps to index s - 100, so 404 lands in slot 304; 99 or 600 land in slot 500, the extra
// one, printed as "other".
constexpr int kCodes = 500; // 100 to 599, then one slot for anything else
constexpr std::array<std::string_view, kRoutes> kRouteNames = {"none", "content", "rpc", "post",
                                                               "zip"};
constexpr std::array<std::string_view, 2> kPoolNames = {"blocking", "listing"};
// Upper bounds of the pool-wait histogram's buckets, in seconds; +Inf follows.
constexpr std::array<double, 6> kWaitBounds = {0.0001, 0.001, 0.01, 0.1, 1, 10};
constexpr std::array<std::string_view, 6> kWaitBoundTexts = {"0.0001", "0.001", "0.01",
                                                             "0.1",    "1",     "10"};

using Counter = std::atomic<std::uint64_t>;

// What one thread counts; only that thread writes it.
struct alignas(64) ThreadCounts {
    // 5 routes times 501 status slots per thread, each an 8-byte counter, so every thread's block
    // is about 20 KB.
    std::array<std::array<Counter, kCodes + 1>, kRoutes> Requests{};
    Counter BytesIn{0};
    Counter BytesOut{0};
    Counter SignInFailures{0};
    Counter Connections{0};
};

// Every thread's block. Blocks are never freed: a thread's counts outlive it.
struct Registry {
    std::mutex Lock;
    std::vector<ThreadCounts*> Blocks; // guarded by Lock
};

Registry& registry() {
    // Made on the heap and never deleted, so it is never destroyed and the blocks it lists stay
    // reachable however late a thread counts.
    static Registry* const kRegistry = new Registry; // NOLINT(cppcoreguidelines-owning-memory)
    return *kRegistry;
}

ThreadCounts& mine() {
    // Runs once per thread, on its first count; the lock is taken only here, never on later
    // counts.
    thread_local ThreadCounts* const kMine = [] {
        auto* block = new ThreadCounts; // NOLINT(cppcoreguidelines-owning-memory)
        Registry& r = registry();
        std::lock_guard<std::mutex> held(r.Lock);
        r.Blocks.push_back(block);
        return block;
    }();
    return *kMine;
}

// A count only its thread writes: a plain load and store, no locked instruction.
void bump(Counter& counter, std::uint64_t by = 1) {
    // A load and a store instead of fetch_add: correct only while a single thread writes the
    // counter, and a reader may see an older total but never a torn one.
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

struct PoolCounts {
    // Signed, and clamped to zero when printed, since a reader loads each gauge separately from
    // the threads moving it.
    std::atomic<std::int64_t> Queued{0};
    std::atomic<std::int64_t> Running{0};
    Counter Tasks{0};
    Counter WaitNanos{0};
    std::array<Counter, kWaitBounds.size() + 1> Buckets{}; // each bucket alone, +Inf last
};

// Indexed by the PoolLabel value, in the same order as kPoolNames.
std::array<PoolCounts, kPoolNames.size()> pools;

PoolCounts& poolOf(PoolLabel pool) {
    return pools[static_cast<std::size_t>(pool)];
}

// Total of one per-thread field, chosen by a pointer to member, over every block.
std::uint64_t sum(Counter ThreadCounts::*field, const std::vector<ThreadCounts*>& blocks) {
    std::uint64_t total = 0;
    for (const ThreadCounts* block : blocks)
        total += (block->*field).load(std::memory_order_relaxed);
    return total;
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void sample(std::string& out, std::string_view name, std::string_view labels, double value) {
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    char number[64];
    // %.17g gives enough significant digits for a double to read back as the same value.
    std::snprintf(number, sizeof number, " %.17g\n", value);
    out += number;
}

void sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value) {
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

} // namespace

void countRequest(RouteLabel route, int status) {
    std::size_t code = status >= kFirstCode && status < kFirstCode + kCodes
                           ? static_cast<std::size_t>(status - kFirstCode)
                           : kCodes;
    bump(mine().Requests[static_cast<std::size_t>(route)][code]);
}

void countBytesIn(std::uint64_t bytes) {
    bump(mine().BytesIn, bytes);
}

void countBytesOut(std::uint64_t bytes) {
    bump(mine().BytesOut, bytes);
}

void countSignInFailure() {
    bump(mine().SignInFailures);
}

void countConnection() {
    bump(mine().Connections);
}

PoolTicket::PoolTicket(PoolLabel pool) : pool_(pool), queued_(std::chrono::steady_clock::now()) {
    poolOf(pool).Queued.fetch_add(1, std::memory_order_relaxed);
}

void PoolTicket::started() const {
    PoolCounts& p = poolOf(pool_);
    auto waited = std::chrono::steady_clock::now() - queued_;
    double seconds = std::chrono::duration<double>(waited).count();
    std::size_t bucket = 0;
    // Picks the first bound the wait does not exceed: 0.005 s passes 0.0001 and 0.001 and stops at
    // 0.01, bucket 2; a wait of exactly 0.01 stays there too; over 10 s it reaches 6, the +Inf
    // bucket.
    while (bucket < kWaitBounds.size() && seconds > kWaitBounds[bucket])
        ++bucket;
    p.Buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    p.WaitNanos.fetch_add(static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()),
                          std::memory_order_relaxed);
    p.Tasks.fetch_add(1, std::memory_order_relaxed);
    // Queued falls before Running rises, so a reader in between sees the task in neither gauge.
    p.Queued.fetch_sub(1, std::memory_order_relaxed);
    p.Running.fetch_add(1, std::memory_order_relaxed);
}

void PoolTicket::finished() const {
    poolOf(pool_).Running.fetch_sub(1, std::memory_order_relaxed);
}

std::string metricsText(std::size_t openConnections) {
    std::vector<ThreadCounts*> blocks;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> held(r.Lock);
        // The pointers are copied so that summing runs without the lock; a thread registering
        // after the copy is missing from this output only.
        blocks = r.Blocks;
    }
    std::string out;
    family(out, "tarnu_http_requests_total", "counter",
           "Requests answered, by the route they reached (none: answered before routing) and "
           "status code.");
    for (std::size_t route = 0; route < kRoutes; ++route) {
        for (int code = 0; code <= kCodes; ++code) {
            std::uint64_t n = 0;
            for (const ThreadCounts* block : blocks)
                n += block->Requests[route][static_cast<std::size_t>(code)].load(
                    std::memory_order_relaxed);
            // Route and status pairs never counted are left out, so the output lists only what
            // occurred.
            if (n == 0)
                continue;
            std::string labels =
                "route=\"" + std::string(kRouteNames[route]) + "\",code=\"" +
                (code == kCodes ? std::string("other") : std::to_string(code + kFirstCode)) + "\"";
            sample(out, "tarnu_http_requests_total", labels, n);
        }
    }
    family(out, "tarnu_received_bytes_total", "counter",
           "Bytes read from clients: request heads and bodies (after TLS).");
    sample(out, "tarnu_received_bytes_total", "", sum(&ThreadCounts::BytesIn, blocks));
    family(out, "tarnu_sent_bytes_total", "counter",
           "Bytes written to clients: response heads and bodies (before TLS).");
    sample(out, "tarnu_sent_bytes_total", "", sum(&ThreadCounts::BytesOut, blocks));
    family(out, "tarnu_open_connections", "gauge", "Client connections open now.");
    sample(out, "tarnu_open_connections", "", static_cast<std::uint64_t>(openConnections));
    family(out, "tarnu_connections_total", "counter", "Client connections accepted.");
    sample(out, "tarnu_connections_total", "", sum(&ThreadCounts::Connections, blocks));
    family(out, "tarnu_sign_in_failures_total", "counter",
           "Failed sign-ins: a wrong name or password.");
    sample(out, "tarnu_sign_in_failures_total", "", sum(&ThreadCounts::SignInFailures, blocks));

    family(out, "tarnu_pool_queued_tasks", "gauge",
           "Pieces of blocking work waiting for a thread of their pool.");
    for (std::size_t i = 0; i < pools.size(); ++i) {
        std::int64_t n = pools[i].Queued.load(std::memory_order_relaxed);
        sample(out, "tarnu_pool_queued_tasks", "pool=\"" + std::string(kPoolNames[i]) + "\"",
               static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)));
    }
    family(out, "tarnu_pool_running_tasks", "gauge",
           "Pieces of blocking work running on a thread of their pool.");
    for (std::size_t i = 0; i < pools.size(); ++i) {
        std::int64_t n = pools[i].Running.load(std::memory_order_relaxed);
        sample(out, "tarnu_pool_running_tasks", "pool=\"" + std::string(kPoolNames[i]) + "\"",
               static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)));
    }
    family(out, "tarnu_pool_wait_seconds", "histogram",
           "How long pieces of blocking work waited for a thread of their pool.");
    for (std::size_t i = 0; i < pools.size(); ++i) {
        const PoolCounts& p = pools[i];
        std::string pool = "pool=\"" + std::string(kPoolNames[i]) + "\"";
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b <= kWaitBounds.size(); ++b) {
            // Prometheus buckets are cumulative: each holds every wait up to its bound, so after
            // the +Inf bucket `cumulative` equals the number of tasks, reused below as _count.
            cumulative += p.Buckets[b].load(std::memory_order_relaxed);
            std::string le = b < kWaitBounds.size() ? std::string(kWaitBoundTexts[b]) : "+Inf";
            sample(out, "tarnu_pool_wait_seconds_bucket", pool + ",le=\"" + le + "\"", cumulative);
        }
        sample(out, "tarnu_pool_wait_seconds_sum", pool,
               static_cast<double>(p.WaitNanos.load(std::memory_order_relaxed)) / 1e9);
        sample(out, "tarnu_pool_wait_seconds_count", pool, cumulative);
    }
    return out;
}

} // namespace tarnu
