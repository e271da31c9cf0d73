// The metrics listener: a small HTTP server of its own, off unless -metrics names an address,
// that answers GET /metrics with every counter in the Prometheus text format. It runs on the
// accepting thread; a scrape takes a lock only to list the counting threads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnu {

/// The host and port of a -metrics value: "PORT" or ":PORT" listen on loopback (127.0.0.1);
/// "HOST:PORT" and "[IPV6]:PORT" on that address. nullopt when it has no port, or a port that
/// is not a number from 1 to 65535 (0 too, for a port the system picks).
std::optional<std::pair<std::string, std::string>> metricsAddress(std::string_view text);

class MetricsListener {
public:
    /// Listens on `host`:`port` and serves from `loop`; throws boost::system::system_error
    /// when the address does not resolve or cannot be bound.
    MetricsListener(boost::asio::io_context& loop, const std::string& host,
                    const std::string& port);
    MetricsListener(const MetricsListener&) = delete;
    MetricsListener& operator=(const MetricsListener&) = delete;

    /// The port it listens on.
    unsigned short port() const;

private:
    boost::asio::ip::tcp::acceptor acceptor_;
};

} // namespace tarnu
