// Orderly shutdown on SIGTERM and SIGINT. SIGTERM stops accepting, closes the connections that
// wait for their next request, and lets the requests under way finish within a deadline; those
// still running then are cut, each ending as if its client had gone (an upload removes its
// temporary file, and never leaves a half-written file in place). SIGINT does the same with no
// deadline at all, and cuts at once a shutdown that SIGTERM began.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace tarnu {

/// Exit statuses of a server stopped by a signal.
inline constexpr int kExitFinished = 0; ///< every request under way finished
inline constexpr int kExitCut = 3;      ///< the deadline (or SIGINT) cut requests under way

class Shutdown {
public:
    /// Listens for SIGTERM and SIGINT on `accepting`, which runs `acceptor`; `loops` are the
    /// loops the connections run on. Once every connection has closed, `stop` runs there
    /// (and should stop every loop). Make it before listening, so that no signal sent once
    /// the port answers ends the process the old way.
    Shutdown(boost::asio::io_context& accepting, boost::asio::ip::tcp::acceptor& acceptor,
             std::vector<boost::asio::io_context*> loops, std::chrono::milliseconds deadline,
             std::function<void()> stop);
    ~Shutdown();
    Shutdown(const Shutdown&) = delete;
    Shutdown& operator=(const Shutdown&) = delete;

    /// Once serving has stopped: kExitFinished or kExitCut.
    int exitStatus() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tarnu
