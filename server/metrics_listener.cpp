/*
 * Serves a small HTTP endpoint on an acceptor of its own. The constructor resolves and binds the
 * address, then spawns acceptScrapers, which starts one serveScraper coroutine per accepted socket
 * while fewer than kMostConnections are open. Each serveScraper reads one request at a time,
 * answers it through answer(), and keeps the connection only while both sides allow keep-alive.
 * The openScrapers counter is shared by the accept loop and the serving coroutines. metricsAddress
 * is separate: it parses the -metrics value into the host and port the constructor takes.
 */
#include "metrics_listener.hpp"

#include "connection.hpp"
#include "log.hpp"
#include "metrics.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <charconv>
#include <memory>

namespace tarnu {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Scrapers are few: connections past this many are closed at once.
constexpr std::size_t kMostConnections = 16;
// A request head larger than this makes async_read fail, which ends the connection.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;

// Connections open now; touched only on the listener's thread.
std::size_t openScrapers = 0;

http::response<http::string_body> answer(const http::request<http::empty_body>& req) {
    std::string_view target = req.target();
    // The query is dropped so that "/metrics?x=1" still matches; with no '?', find gives npos and
    // the whole target is kept.
    target = target.substr(0, target.find('?'));
    http::response<http::string_body> res;
    res.version(11);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    if (target != "/metrics") {
        res.result(http::status::not_found);
        res.body() = "404 Not Found: the metrics are at /metrics\n";
    } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
        res.result(http::status::method_not_allowed);
        res.set(http::field::allow, "GET, HEAD");
        res.body() = "405 Method Not Allowed\n";
    } else {
        res.result(http::status::ok);
        // This replaces the content type set above with the Prometheus text exposition type.
        res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        res.set(http::field::cache_control, "no-store");
        res.body() = metricsText(Connection::openCount());
    }
    // Content-Length is computed from the full body here, before a HEAD answer clears it.
    res.prepare_payload();
    if (req.method() == http::verb::head)
        res.body().clear(); // the length of the GET answer stays announced
    return res;
}

Task<void> serveScraper(tcp::socket socket) {
    // The counter is raised before the first await, so the accept loop's cap check already sees
    // this connection.
    ++openScrapers;
    beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code ec;
        // A fresh parser is made for each request, since a parser takes one message. The buffer
        // outlives the loop, so bytes read past one request start the next.
        http::request_parser<http::empty_body> parser;
        parser.header_limit(kHeaderLimit);
        co_await http::async_read(socket, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
        auto res = answer(parser.get());
        // The reply mirrors the request: for example, HTTP/1.1 without "Connection: close" stays
        // open, and HTTP/1.0 without keep-alive closes.
        res.keep_alive(parser.keep_alive());
        co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !res.keep_alive())
            break;
    }
    boost::system::error_code ignored;
    // Errors are ignored because the peer may already be gone.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    --openScrapers;
}

Task<void> acceptScrapers(tcp::acceptor& acceptor) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        // An aborted accept or a closed acceptor ends the loop; any other accept error only skips
        // that attempt.
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
            co_return;
        if (ec)
            continue;
        // Past the cap, the accepted socket is destroyed at the end of this iteration, which
        // closes it.
        if (openScrapers >= kMostConnections)
            continue; // the socket closes here
        asio::co_spawn(acceptor.get_executor(), serveScraper(std::move(socket)), asio::detached);
    }
}

} // namespace

std::optional<std::pair<std::string, std::string>> metricsAddress(std::string_view text) {
    std::string host = "127.0.0.1";
    std::string_view port = text;
    // The last colon separates the port. "[::1]:9100" gives host "::1"; ":9100" and "9100" keep
    // the loopback host.
    if (std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        std::string_view given = text.substr(0, colon);
        port = text.substr(colon + 1);
        // An unbracketed host holding a colon, such as "::1:9100", cannot be split and is refused.
        if (given.starts_with('[') && given.ends_with(']'))
            given = given.substr(1, given.size() - 2);
        else if (given.find(':') != std::string_view::npos)
            return std::nullopt; // an IPv6 address goes in brackets
        if (!given.empty())
            host = std::string(given);
    }
    unsigned number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars rejects a sign or leading non-digits. The end check rejects trailing text such as
    // "80x", and the bound rejects "70000".
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number > 65535)
        return std::nullopt;
    return std::pair{host, std::string(port)};
}

MetricsListener::MetricsListener(asio::io_context& loop, const std::string& host,
                                 const std::string& port)
    : acceptor_(loop) {
    tcp::resolver resolver(loop);
    tcp::endpoint endpoint =
        resolver.resolve(host, port, tcp::resolver::passive).begin()->endpoint();
    acceptor_.open(endpoint.protocol());
    // The option must be set before bind to take effect. It lets a restart bind again while old
    // connections linger.
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // The accept loop holds a reference to acceptor_, so this object must stay alive while the
    // loop runs it.
    asio::co_spawn(loop, acceptScrapers(acceptor_), asio::detached);
}

unsigned short MetricsListener::port() const {
    boost::system::error_code ec;
    // When the port was given as "0", this reports the port the system chose. On an error, the
    // default endpoint yields 0.
    return acceptor_.local_endpoint(ec).port();
}

} // namespace tarnu
