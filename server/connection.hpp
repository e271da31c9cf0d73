// One client connection: reads each request's head, decides what the HTTP layer answers itself
// (a refused Host, a malformed target, a path that is not in clean form), and hands the rest
// to its route under the request guard, then takes the next request while the connection
// persists. Handlers see it only through their Exchange.
#pragma once

#include "address_counts.hpp"
#include "auth_gate.hpp"
#include "client_address.hpp"
#include "exchange.hpp"
#include "fair_share.hpp"
#include "response_writer.hpp"
#include "tls_context.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

struct Account;
struct Config;
struct HostPolicy;
struct Route;
class Router;
class ByteStream;

/// The request being served, as the connection made it from the request head. Made anew, as a
/// whole, for each request.
struct Request {
    std::string Method;
    /// As received: percent-encoded path, then "?" and the query if any.
    std::string Target;
    /// The path of the target, percent-decoded once.
    std::string Path;
    /// The text after the first "?" of the target.
    std::string_view Query;
    bool HasQuery = false;
    /// The route the path names; null until routing.
    const Route* Served = nullptr;
    /// The account the request signed in with, when the server has accounts.
    const Account* SignedIn = nullptr;
    /// Whether this request may change nothing: read-only mode, or a read-only account.
    bool ReadOnly = false;
    /// The client's address (see clientAddressOf), once asked for.
    std::string Client;
};

class Connection {
public:
    /// With `tls`, the connection speaks HTTPS made with that context; else plain HTTP.
    /// `blocking` shares the blocking pool `pool` among addresses, `listing` the listing
    /// threads; `counted` counts the connection for its address while it lives (empty for a
    /// trusted proxy).
    Connection(boost::asio::ip::tcp::socket socket, const Config& config, const HostPolicy& hosts,
               const Router& router, boost::asio::thread_pool& pool, FairShare& blocking,
               FairShare& listing, AddressCounts::Ticket counted, TlsContextPtr tls = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Connections open in the process now; each holds one descriptor.
    static std::size_t openCount();
    /// Counts a connection as open from the moment it is accepted, before it is made on its
    /// loop; the Connection made for it counts it closed when it ends.
    static void accepted();

    /// Serves the connection's requests, on its socket's loop, until the client closes, the
    /// connection breaks, or a response ends the connection; then closes the socket. `self`
    /// stays alive until then.
    static void start(std::shared_ptr<Connection> self);

    //------------------------------------------------------------------ shutting down

    /// From now on every response closes its connection and a connection that has no request
    /// under way closes at once; `noneOpen` runs, on whichever thread closes the last one,
    /// once no connection is open (at once, here, when none is). It may run more than once.
    /// Once per process, from any thread; then run closeIdle() on every loop.
    static void beginDraining(std::function<void()> noneOpen);
    /// On a loop: closes the loop's connections that wait for their next request, and makes
    /// the answer of each request under way close its connection.
    static void closeIdle();
    /// On a loop, after closeIdle(): cuts the loop's connections: their reads end and their
    /// writes fail, so each request under way ends as if its client had gone (an upload's
    /// temporary file is removed).
    static void cutAll();
    /// Requests that cutAll() kept from ending whole: counted as each ends, before its
    /// connection closes.
    static std::size_t cutCount();

    //------------------------------------------------------------------ for the Exchange

    const Request& request() const { return request_; }
    const Config& config() const { return config_; }
    ResponseWriter& response() { return response_; }
    /// The first value of a request header (names match without regard to case).
    std::optional<std::string_view> header(std::string_view name) const;
    /// Reads the next piece of the request body into buf; 0 at its end. Throws PeerGone when
    /// the connection breaks or the body ends early.
    Task<std::size_t> readBody(char* buf, std::size_t size);
    /// Runs blocking work on the blocking pool, resuming here when it ends; throws Busy when
    /// the client has its share of the pool already, and PeerGone when the client has left
    /// before the work started (it is then not run).
    Task<void> offload(std::function<void()> work);
    /// As offload, but run even when the client has left: for work that puts state right
    /// after the client's part ended (a lock to give back).
    Task<void> offloadToEnd(std::function<void()> work);
    /// Runs a piece of a listing on the listing threads, with a place of its own taken for it
    /// (past the bounds with `pastBounds`: the rest of a listing admitted before) and given
    /// back when it ends; throws as offload does.
    Task<void> offloadListing(std::function<void()> work, bool pastBounds);
    /// The blocking pool's share, and this connection's own loop (for PoolWork).
    FairShare& blocking() { return blocking_; }
    boost::asio::any_io_executor loop() { return socket_.get_executor(); }
    /// The request's place in the blocking pool, taken on first use and held until the
    /// request ends; throws Busy when its client holds its share already.
    const FairShare::Place& blockingPlace();
    /// The request's client: the peer, or the address a trusted proxy forwards for.
    const std::string& clientAddress();
    /// The key under which the request's client shares its bounds (clientKey).
    std::string clientKey() { return tarnu::clientKey(clientAddress()); }
    /// Asks, from any thread, whether the client is still there: false once it has closed
    /// its side of the connection (work for it is then dropped).
    std::function<bool()> stillThere();

private:
    Task<void> runOn(FairShare& pool, const FairShare::Place& place, std::function<void()> work);
    using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

    void startRequest();
    Task<bool> answeredBeforeRouting();
    Task<bool> refusedFraming();
    Task<bool> refusedSignIn();
    const std::string& peerAddress();
    Task<void> dispatch(bool asterisk);
    Task<bool> startTls();
    enum class Arrival { Ready, Idle, Gone };
    Arrival takeArrived(bool woken);
    static Task<void> serve(std::shared_ptr<Connection> self, bool woken);
    static void park(std::shared_ptr<Connection> self);
    // Serves the requests that arrive without a wait; false once the connection is to end.
    Task<bool> serveArrived(bool woken);
    void close();
    std::size_t bytesQueued();
    void releaseRequest();
    Task<void> readHeader(boost::system::error_code& ec);
    Task<std::size_t> readSome(boost::asio::mutable_buffer into, boost::system::error_code& ec);
    Task<void> serveOne();
    Task<void> badRequest(std::string_view why);
    Task<std::size_t> readBodyDirect(char* buf, std::size_t size);
    Task<std::size_t> parseSome(Parser& parser, boost::system::error_code& ec);
    // True once the request's body has been read whole.
    bool bodyDone() const { return bodyLeft_ ? *bodyLeft_ == 0 : parser_->is_done(); }

    // The loop's connections, for shutting down: a list through the connections themselves,
    // touched only on the loop's thread.
    void link();
    void unlink();
    Connection* prev_ = nullptr;
    Connection* next_ = nullptr;
    bool parked_ = false; // waiting for the next request, with no coroutine
    bool busy_ = false;   // a request is under way: from its first bytes to its answer's end
    bool cut_ = false;    // cutAll() shut the socket down

    boost::asio::ip::tcp::socket socket_;
    TlsContextPtr tlsContext_;
    // Plain or TLS, chosen once when the connection starts.
    std::unique_ptr<ByteStream> stream_;
    boost::beast::flat_buffer buffer_;
    // Made for each request and gone between requests, with the header fields it holds.
    std::unique_ptr<Parser> parser_;
    // A body of known length is read past the parser, straight into the handler's buffer:
    // what is left of it, once the first such read has begun.
    std::optional<std::uint64_t> bodyLeft_;
    const Config& config_;
    const HostPolicy& hosts_;
    const Router& router_;
    boost::asio::thread_pool& pool_;
    FairShare& blocking_;
    FairShare& listing_;
    AddressCounts::Ticket counted_;
    Request request_;
    std::optional<FairShare::Place> blockingPlace_; // the request's, once it used the pool
    std::string peerAddress_;                       // the peer's address as text, once asked for
    ConnectionSignIn signedIn_;
    // The guard's operation context of the request being served (see Exchange).
    std::vector<std::string> guardContext_;
    ResponseWriter response_;
};

} // namespace tarnu
