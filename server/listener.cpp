#include "listener.hpp"

#include "address_counts.hpp"
#include "auth_gate.hpp"
#include "client_address.hpp"
#include "config.hpp"
#include "connection.hpp"
#include "fair_share.hpp"
#include "hangup.hpp"
#include "host_check.hpp"
#include "log.hpp"
#include "metrics.hpp"
#include "metrics_listener.hpp"
#include "options.hpp"
#include "shutdown.hpp"
#include "tls_stream.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <dirent.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace tarnu {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using Loops = std::vector<std::unique_ptr<asio::io_context>>;

// The blocking pool: two threads; one address may run on both (an archive compresses on one
// while it reads on the other), and hold 16 places (requests using the pool at once), of 1024.
constexpr FairShare::Limits kBlockingLimits{2, 2, 16, 1024};
// The listing threads: listings read folders and render pages on threads of their own, so that
// many of them at once never keep removals and archives waiting on the blocking pool. One
// address runs on one thread at most, so the other stays free for the others however large the
// folders it lists; it has at most 4 folders being read at once.
constexpr FairShare::Limits kListingLimits{2, 1, 4, 1024};

//------------------------------------------------------------------------------ descriptors

// Raises the soft limit on open descriptors to the hard one; returns the limit in force.
std::size_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20
                                           : static_cast<std::size_t>(limit.rlim_cur);
}

// Descriptors open in the process now.
std::size_t openDescriptors() {
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir))
            count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

// How many connections may be open at once under a descriptor limit of `limit`, with
// `inUse` descriptors already open and `loops` event loops, each of which opens a few more
// once it runs: an eighth of the limit (16 at least) stays in reserve for the files, folders
// and temporary files of the requests in flight.
std::size_t connectionBudget(std::size_t limit, std::size_t inUse, std::size_t loops) {
    std::size_t reserve = std::clamp<std::size_t>(limit / 8, 16, 4096);
    std::size_t fixed = inUse + 4 * loops + reserve;
    return limit > fixed + 1 ? limit - fixed : 1;
}

// Notes, at most once a second, that accepting waits for descriptors.
void noteDescriptorLimit(std::chrono::steady_clock::time_point& last, std::size_t limit,
                         std::string_view why) {
    auto now = std::chrono::steady_clock::now();
    if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::seconds(1))
        return;
    last = now;
    logLine("http: accepting paused: " + std::string(why) + " (descriptor limit " +
            std::to_string(limit) + ")");
}

//------------------------------------------------------------------------------ accepting

// What every connection shares: the configuration, the Host policy, the routes, the blocking
// pool and the listing threads, and the descriptor figures accepting watches.
struct Shared {
    const Config& Settings;
    const HostPolicy& Hosts;
    const Router& Routes;
    asio::thread_pool& Pool;
    FairShare& Blocking; ///< the blocking pool shared among addresses
    FairShare& Listing;  ///< the listing threads shared among addresses
    std::size_t Limit;
    std::size_t Budget;
    TlsContexts* Tls;           ///< null for plain HTTP
    AddressCounts& Connections; ///< connections open per address, capped
};

Task<void> pauseAccepting(std::chrono::milliseconds howLong) {
    asio::steady_timer pause(co_await asio::this_coro::executor, howLong);
    co_await pause.async_wait(asio::use_awaitable);
}

// Memory for a Handoff's wake: at most one is in flight, since the loop frees a handler's
// memory before running it, so one block serves them all. Through Asio's own recycling, each
// wake would take the block the next accept keeps for itself and leave a small hole beside the
// reactor states once the loop frees it.
struct WakeBlock {
    alignas(std::max_align_t) unsigned char Bytes[256];
    std::atomic<bool> Busy{false};
};

template <class T>
struct WakeAllocator {
    using value_type = T; // NOLINT(readability-identifier-naming): the allocator requirements
    WakeBlock* Block;

    explicit WakeAllocator(WakeBlock* block) : Block(block) {}
    template <class U>
    WakeAllocator(const WakeAllocator<U>& other) : Block(other.Block) {}

    T* allocate(std::size_t n) {
        if (n * sizeof(T) <= sizeof(Block->Bytes) && alignof(T) <= alignof(std::max_align_t) &&
            !Block->Busy.exchange(true, std::memory_order_acquire))
            return reinterpret_cast<T*>(Block->Bytes);
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) {
        if (reinterpret_cast<unsigned char*>(p) == Block->Bytes)
            Block->Busy.store(false, std::memory_order_release);
        else
            std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WakeAllocator<U>& other) const {
        return Block == other.Block;
    }
};

// Sockets accepted for one loop and not yet taken up by it. Accepting appends to it and wakes
// the loop only when it was empty, so the accepting thread allocates nothing for a connection
// but the socket's reactor state (see runServer), and those states lie packed.
class Handoff {
public:
    Handoff(asio::io_context& loop, const Shared& shared) : loop_(loop), shared_(shared) {}

    asio::io_context& loop() { return loop_; }

    void give(tcp::socket socket, AddressCounts::Ticket counted, TlsContextPtr tls) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> held(lock_);
            wake = waiting_.empty();
            waiting_.push_back({std::move(socket), std::move(counted), std::move(tls)});
        }
        if (wake)
            asio::post(loop_,
                       asio::bind_allocator(WakeAllocator<void>(&wake_), [this] { takeUp(); }));
    }

private:
    struct Accepted {
        tcp::socket Socket;
        AddressCounts::Ticket Counted;
        TlsContextPtr Tls;
    };

    // On the loop: each waiting socket becomes a connection made here, whose thread's malloc
    // arena then holds what it allocates.
    void takeUp() {
        {
            std::lock_guard<std::mutex> held(lock_);
            std::swap(waiting_, taking_);
        }
        for (Accepted& accepted : taking_)
            Connection::start(std::make_shared<Connection>(
                std::move(accepted.Socket), shared_.Settings, shared_.Hosts, shared_.Routes,
                shared_.Pool, shared_.Blocking, shared_.Listing, std::move(accepted.Counted),
                std::move(accepted.Tls)));
        taking_.clear();
        // A burst's backlog is not kept as capacity.
        if (taking_.capacity() > kKeptCapacity)
            std::vector<Accepted>().swap(taking_);
    }

    static constexpr std::size_t kKeptCapacity = 64;
    asio::io_context& loop_;
    const Shared& shared_;
    WakeBlock wake_;
    std::mutex lock_;
    std::vector<Accepted> waiting_; // guarded by lock_
    std::vector<Accepted> taking_;  // the loop's own
};

// Counts a connection for its peer's address: a ticket (empty for a trusted proxy, which the
// cap exempts), or nullopt when the address holds its share already: the socket is then
// closed, and that noted at most once a second.
std::optional<AddressCounts::Ticket> admitConnection(tcp::socket& socket, const Shared& shared,
                                                     std::chrono::steady_clock::time_point& noted) {
    boost::system::error_code ec;
    asio::ip::address peer = socket.remote_endpoint(ec).address();
    if (ec)
        return AddressCounts::Ticket();
    std::string address = normalAddress(peer.to_string()).value_or(peer.to_string());
    if (isTrustedProxy(shared.Settings.TrustedProxies, address))
        return AddressCounts::Ticket();
    std::string key = clientKey(address);
    std::optional<AddressCounts::Ticket> ticket = shared.Connections.enter(key);
    if (ticket)
        return ticket;
    socket.close(ec);
    auto now = std::chrono::steady_clock::now();
    if (noted == std::chrono::steady_clock::time_point{} ||
        now - noted >= std::chrono::seconds(1)) {
        noted = now;
        logLine("http: refused a connection from " + key + ": it holds " +
                std::to_string(shared.Connections.cap()) +
                " connections already (-conns-per-address)");
    }
    return std::nullopt;
}

// Each accepted connection goes to the next loop in turn and stays there: its coroutine never
// moves between threads, and the loops share no queue, so no thread wakes another to hand over
// a completed read or write.
// Near the descriptor limit the loop stops accepting until connections close: new ones
// wait in the listen queue, and the requests in flight keep the descriptors they need.
Task<void> acceptLoop(tcp::acceptor& acceptor, std::vector<std::unique_ptr<Handoff>>& handoffs,
                      const Shared& shared) {
    std::size_t next = 0;
    std::chrono::steady_clock::time_point noted{};
    std::chrono::steady_clock::time_point capped{};
    // Shutting down closes the acceptor: a pause then ends the loop too.
    while (acceptor.is_open()) {
        if (Connection::openCount() >= shared.Budget) {
            noteDescriptorLimit(noted, shared.Limit,
                                std::to_string(shared.Budget) + " connections open");
            co_await pauseAccepting(std::chrono::milliseconds(20));
            continue;
        }
        boost::system::error_code ec;
        Handoff& handoff = *handoffs[next];
        tcp::socket socket = co_await acceptor.async_accept(
            handoff.loop(), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted)
                co_return;
            // Out of descriptors (files in flight took the reserve) and the like: back off a
            // moment, keep serving, note it at most once a second.
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE)
                noteDescriptorLimit(noted, shared.Limit, ec.message());
            else
                logLine("http: accept error: " + ec.message());
            co_await pauseAccepting(std::chrono::milliseconds(100));
            continue;
        }
        std::optional<AddressCounts::Ticket> counted = admitConnection(socket, shared, capped);
        if (!counted)
            continue; // closed: its address holds its share of connections
        next = (next + 1) % handoffs.size();
        Connection::accepted();
        countConnection();
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // Each connection takes the context in force when it arrives, and keeps it.
        handoff.give(std::move(socket), std::move(*counted),
                     shared.Tls ? shared.Tls->current() : nullptr);
    }
}

//------------------------------------------------------------------------------ listening

// Opens, binds and listens on config.Host:config.Port, or takes up the socket handed over in
// config.ListenFd; throws boost::system::system_error.
void listen(tcp::acceptor& acceptor, const Config& config) {
    if (config.ListenFd >= 0) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        ::getsockname(config.ListenFd, reinterpret_cast<sockaddr*>(&address), &size);
        acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), config.ListenFd);
        return;
    }
    tcp::resolver resolver(acceptor.get_executor());
    const std::string& host = config.Host;
    auto results = resolver.resolve(host.empty() ? std::string("::") : host, config.Port,
                                    tcp::resolver::passive);
    if (host.empty()) {
        // Every local address: prefer the dual-stack wildcard, fall back to IPv4.
        boost::system::error_code ec;
        tcp::endpoint any6(asio::ip::address_v6::any(), results.begin()->endpoint().port());
        acceptor.open(any6.protocol(), ec);
        if (!ec) {
            acceptor.set_option(asio::ip::v6_only(false), ec);
            acceptor.set_option(tcp::acceptor::reuse_address(true));
            acceptor.bind(any6, ec);
        }
        if (ec) {
            if (acceptor.is_open())
                acceptor.close();
            tcp::endpoint any4(asio::ip::address_v4::any(), any6.port());
            acceptor.open(any4.protocol());
            acceptor.set_option(tcp::acceptor::reuse_address(true));
            acceptor.bind(any4);
        }
    } else {
        tcp::endpoint endpoint = results.begin()->endpoint();
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
    }
    acceptor.listen(asio::socket_base::max_listen_connections);
}

// Runs every loop, each on its own thread, the first on the calling one, and `accepting` on
// a thread of its own; returns when all have stopped. A failure escaping a loop ends the
// process.
void runLoops(Loops& loops, asio::io_context& accepting) {
    auto runLoop = [](asio::io_context& loop) {
        auto keep = asio::make_work_guard(loop);
        try {
            loop.run();
        } catch (const std::exception& e) {
            std::cerr << e.what() << std::endl;
            std::_Exit(2);
        }
    };
    std::vector<std::thread> workers;
    workers.emplace_back(runLoop, std::ref(accepting));
    for (std::size_t i = 1; i < loops.size(); ++i)
        workers.emplace_back(runLoop, std::ref(*loops[i]));
    runLoop(*loops.front());
    for (auto& w : workers)
        w.join();
}

// The metrics, when asked for, on an address of their own (loopback unless one is named).
// False, after a line on standard error, when they cannot be served.
bool startMetrics(asio::io_context& accepting, const Config& config,
                  std::unique_ptr<MetricsListener>& metrics) {
    if (config.Metrics.empty())
        return true;
    auto address = metricsAddress(config.Metrics);
    if (!address) {
        std::cerr << "tarnu: -metrics takes PORT, HOST:PORT or [IPV6]:PORT, got \""
                  << config.Metrics << "\"" << std::endl;
        return false;
    }
    try {
        metrics = std::make_unique<MetricsListener>(accepting, address->first, address->second);
    } catch (const boost::system::system_error& e) {
        std::cerr << "listen tcp " << address->first << ":" << address->second
                  << " (metrics): " << e.code().message() << std::endl;
        return false;
    }
    return true;
}

} // namespace

int runServer(const Config& config, const Router& router, TlsContexts* tls) {
    // A peer that vanishes must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::size_t limit = raiseDescriptorLimit();
    // One loop per core, each run by its own thread.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    Loops loops;
    for (unsigned i = 0; i < threads; ++i)
        loops.push_back(std::make_unique<asio::io_context>(1));
    // Each loop's reactor (an epoll, an eventfd and a timerfd) is made now, as its timer service
    // starts, rather than when its first connection arrives: the descriptors the server holds at
    // rest are then fixed from start-up.
    for (auto& loop : loops)
        asio::steady_timer warm(*loop);
    asio::io_context& ioc = *loops.front();
    // Accepting has a thread of its own, which does nothing else. A socket's state in its
    // loop's reactor is made by the thread that accepts it and is kept for reuse after the
    // socket closes: here these states lie packed together in that thread's malloc arena,
    // rather than one among every few connections' blocks, where after a burst each would
    // keep a page from going back to the system.
    asio::io_context accepting(1);
    asio::steady_timer warm(accepting); // its reactor made now too, as the loops' above
    // Blocking work (file-system calls that can wait) runs here, off the loops, shared among
    // client addresses: each takes its turn, and holds a bounded number of places.
    asio::thread_pool pool(kBlockingLimits.Running);
    FairShare blocking(pool, kBlockingLimits, PoolLabel::Blocking);
    // Listings run on threads of their own (see kListingLimits).
    asio::thread_pool listingThreads(kListingLimits.Running);
    FairShare listing(listingThreads, kListingLimits, PoolLabel::Listing);
    // Before listening, so that no SIGHUP sent once the port answers can end the process.
    reloadOnHangup(ioc, pool, config, tls);
    tcp::acceptor acceptor(accepting);
    // SIGTERM and SIGINT too; serving ends once every connection has closed.
    std::vector<asio::io_context*> loopList;
    for (auto& loop : loops)
        loopList.push_back(loop.get());
    // The deadline was checked at start-up.
    auto deadline = parseSeconds(config.Shutdown).value_or(std::chrono::seconds(30));
    Shutdown shutdown(accepting, acceptor, loopList, deadline, [&] {
        accepting.stop();
        for (auto& loop : loops)
            loop->stop();
    });
    try {
        listen(acceptor, config);
    } catch (const boost::system::system_error& e) {
        std::cerr << "listen tcp " << config.Host << ":" << config.Port << ": "
                  << e.code().message() << std::endl;
        return 2;
    }

    std::unique_ptr<MetricsListener> metrics;
    if (!startMetrics(accepting, config, metrics))
        return 2;

    // On loopback only loopback names are answered; on another address also IP literals and
    // the machine's own names. The wildcard address counts as another address.
    boost::system::error_code ec;
    bool loopback = acceptor.local_endpoint(ec).address().is_loopback() && !ec;
    const HostPolicy hosts = makeHostPolicy(loopback, config.Hosts, machineHostName());

    std::size_t budget = connectionBudget(limit, openDescriptors(), loops.size());
    // One address may hold a quarter of the connections, unless told otherwise.
    AddressCounts connections(config.ConnectionsPerAddress != 0
                                  ? config.ConnectionsPerAddress
                                  : std::max<std::size_t>(budget / 4, 1));
    Shared shared{config, hosts, router, pool, blocking, listing, limit, budget, tls, connections};
    std::vector<std::unique_ptr<Handoff>> handoffs;
    for (auto& loop : loops)
        handoffs.push_back(std::make_unique<Handoff>(*loop, shared));
    asio::co_spawn(accepting, acceptLoop(acceptor, handoffs, shared), asio::detached);
    runLoops(loops, accepting);
    // Work still queued on the pools holds on to the loops its requests wait on: it goes now,
    // before the loops do.
    listing.close();
    if (config.Gate)
        config.Gate->close();
    blocking.close();
    return shutdown.exitStatus();
}

} // namespace tarnu
