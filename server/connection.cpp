#include "connection.hpp"

#include "auth_gate.hpp"
#include "byte_stream.hpp"
#include "config.hpp"
#include "dav.hpp"
#include "failure.hpp"
#include "guard.hpp"
#include "host_check.hpp"
#include "lib/escape.hpp"
#include "lib/path.hpp"
#include "lib/text.hpp"
#include "lib/transfer_coding.hpp"
#include "lib/url.hpp"
#include "log.hpp"
#include "memory_return.hpp"
#include "methods.hpp"
#include "metrics.hpp"
#include "request_target.hpp"
#include "router.hpp"
#include "rpc.hpp"
#include "tls_stream.hpp"
#include "upload.hpp"
#include "zip.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tarnu {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// The room a request body is read with.
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// The room the first read of a request takes, at least and at most.
constexpr std::size_t kFirstReadBytes = 512;
constexpr std::size_t kFirstReadLimit = 16 * 1024;

std::atomic<std::size_t> openConnections{0};

// Shutting down: set once, before the loops are told; the function is written before the flag.
std::atomic<bool> draining{false};
std::function<void()> whenNoneOpen;

// The first of this loop's connections (see Connection::link).
thread_local Connection* loopConnections = nullptr;

bool isDraining() {
    return draining.load(std::memory_order_acquire);
}

RouteLabel routeLabel(const Route* route) {
    if (route == nullptr || route->Run == nullptr)
        return RouteLabel::None;
    if (route->Run == rpc)
        return RouteLabel::Rpc;
    if (route->Run == upload)
        return RouteLabel::Post;
    if (route->Run == zipRPC)
        return RouteLabel::Zip;
    return RouteLabel::Content;
}

// Cancels what waits on a socket once a deadline has passed, unless it is destroyed first:
// the limit of a request head or a TLS handshake. Everything runs on the socket's loop.
class Deadline {
public:
    Deadline(tcp::socket& socket, std::chrono::steady_clock::duration after)
        : state_(std::make_shared<State>(socket.get_executor())) {
        state_->Timer.expires_after(after);
        state_->Timer.async_wait([state = state_, &socket](boost::system::error_code ec) {
            if (ec || state->Over)
                return;
            state->Expired = true;
            boost::system::error_code ignored;
            socket.cancel(ignored);
        });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
        state_->Over = true;
        state_->Timer.cancel();
    }

private:
    struct State {
        explicit State(const asio::any_io_executor& loop) : Timer(loop) {}
        asio::steady_timer Timer;
        bool Over = false;
        bool Expired = false;
    };
    std::shared_ptr<State> state_;
};

// Whether the peer of socket `fd` has closed its side (or the connection broke). Safe from any
// thread while the connection lives.
bool peerHasLeft(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace

Connection::Connection(tcp::socket socket, const Config& config, const HostPolicy& hosts,
                       const Router& router, asio::thread_pool& pool, FairShare& blocking,
                       FairShare& listing, AddressCounts::Ticket counted, TlsContextPtr tls)
    : socket_(std::move(socket)), tlsContext_(std::move(tls)), buffer_(kMaxHeaderBytes + 16 * 1024),
      config_(config), hosts_(hosts), router_(router), pool_(pool), blocking_(blocking),
      listing_(listing), counted_(std::move(counted)) {
    link();
}

void Connection::accepted() {
    std::size_t open = openConnections.fetch_add(1, std::memory_order_relaxed) + 1;
    memoryReturn().opened(open);
}

Connection::~Connection() {
    unlink();
    std::size_t open = openConnections.fetch_sub(1, std::memory_order_acq_rel) - 1;
    memoryReturn().closed(open, socket_.get_executor(), pool_);
    if (open == 0 && isDraining())
        whenNoneOpen();
}

std::size_t Connection::openCount() {
    return openConnections.load(std::memory_order_relaxed);
}

//------------------------------------------------------------------------------ shutting down

// Made on its loop's thread (by the handoff) and ended there, so the list needs no lock.
void Connection::link() {
    next_ = loopConnections;
    if (next_ != nullptr)
        next_->prev_ = this;
    loopConnections = this;
}

void Connection::unlink() {
    if (prev_ != nullptr)
        prev_->next_ = next_;
    else if (loopConnections == this)
        loopConnections = next_;
    if (next_ != nullptr)
        next_->prev_ = prev_;
    prev_ = next_ = nullptr;
}

void Connection::beginDraining(std::function<void()> noneOpen) {
    whenNoneOpen = std::move(noneOpen);
    draining.store(true, std::memory_order_release);
    if (openConnections.load(std::memory_order_acquire) == 0)
        whenNoneOpen();
}

std::atomic<std::size_t> cutRequests{0};

// A cancelled wait runs its handler later, on this loop, which then closes the connection:
// nothing here ends a connection while the list is walked.
void Connection::closeIdle() {
    for (Connection* c = loopConnections; c != nullptr; c = c->next_) {
        if (!c->parked_) {
            // Told in the answer's head, unless that has gone out already.
            c->response_.closeConnection();
            continue;
        }
        boost::system::error_code ignored;
        c->socket_.cancel(ignored);
    }
}

// Shutting the socket down both ways ends a read under way at once (as the end of the stream)
// and makes every later write fail, whatever the request is doing now: waiting for the
// blocking pool, for the socket, or about to send more.
void Connection::cutAll() {
    for (Connection* c = loopConnections; c != nullptr; c = c->next_) {
        c->cut_ = true;
        boost::system::error_code ignored;
        c->socket_.shutdown(tcp::socket::shutdown_both, ignored);
        c->socket_.cancel(ignored);
    }
}

std::size_t Connection::cutCount() {
    return cutRequests.load(std::memory_order_acquire);
}

//------------------------------------------------------------------------------ read loop

// Before HTTP: a first byte that begins no handshake gets the plain-text refusal, then the
// handshake. False when the connection ends here.
Task<bool> Connection::startTls() {
    if (!co_await startsTls(socket_))
        co_return false;
    std::unique_ptr<TlsStream> tls;
    try {
        tls = std::make_unique<TlsStream>(socket_, std::move(tlsContext_));
    } catch (const TlsError& e) {
        logLine(std::string("tls: ") + e.what());
        co_return false;
    }
    TlsStream& handshaking = *tls;
    stream_ = std::move(tls);
    boost::system::error_code ec;
    {
        // Counted from the first byte, which startsTls waited for.
        Deadline deadline(socket_, config_.HeadDeadline);
        ec = co_await handshaking.handshake();
    }
    if (!ec)
        co_return true;
    if (ec == asio::error::operation_aborted)
        co_return false; // the deadline passed
    // A client that hangs up, or rejects the certificate with an alert, is worth a line: it is
    // how a wrong certificate or an old client shows.
    if (ec != asio::error::eof && ec != asio::error::connection_reset)
        logLine("tls: handshake failed: " + ec.message());
    co_return false;
}

// Takes what the client has sent, if anything, without waiting: Ready when the buffer holds
// bytes (or, over TLS, the next read will find some), Idle when nothing is there yet, Gone when
// the connection ended or broke.
Connection::Arrival Connection::takeArrived(bool woken) {
    // A busy client's next request is usually there already: one read into the loop's scratch
    // takes it, and the buffer is made the size of what came. The scratch is made on a loop's
    // first read, so that threads which never read a request (and their stacks, which hold
    // their thread-local data) do not carry it.
    thread_local std::unique_ptr<char[]> scratch =
        std::make_unique_for_overwrite<char[]>(kFirstReadLimit);
    std::size_t got = 0;
    switch (stream_->readNow(asio::buffer(scratch.get(), kFirstReadLimit), woken, got)) {
    case ByteStream::Found::Bytes: {
        auto room = buffer_.prepare(got);
        std::memcpy(room.data(), scratch.get(), got);
        buffer_.commit(got);
        return Arrival::Ready;
    }
    case ByteStream::Found::Nothing:
        return Arrival::Idle;
    case ByteStream::Found::End:
        break;
    }
    return Arrival::Gone;
}

// Bytes the kernel holds for this connection, not yet read (for TLS, still encrypted).
std::size_t Connection::bytesQueued() {
    int queued = 0;
    if (::ioctl(socket_.native_handle(), FIONREAD, &queued) != 0 || queued < 0)
        return 0;
    return static_cast<std::size_t>(queued);
}

// Gives back what the request just served held, unless pipelined bytes of the next one wait
// in the buffer: they stay, and are parsed without a wait.
void Connection::releaseRequest() {
    parser_.reset();
    // Swapped with empty ones: assigning {} would keep the strings' storage.
    Request none;
    std::swap(request_, none);
    std::vector<std::string>().swap(guardContext_);
    blockingPlace_.reset();
    response_.release();
    if (buffer_.size() == 0)
        buffer_.shrink_to_fit();
}

// Reads the request head into the parser. Each read takes about what has arrived, so an
// unfinished head holds memory in proportion to its bytes; a head not whole within the
// deadline (from its first byte, which has arrived) ends with operation_aborted.
Task<void> Connection::readHeader(boost::system::error_code& ec) {
    Parser& parser = *parser_;
    std::optional<Deadline> deadline;
    for (;;) {
        if (buffer_.size() > 0) {
            std::size_t used = parser.put(buffer_.data(), ec);
            buffer_.consume(used);
            countBytesIn(used);
            if (ec == http::error::need_more)
                ec = {};
            if (ec || parser.is_header_done())
                co_return;
        }
        std::size_t room = buffer_.max_size() - buffer_.size();
        if (room == 0) {
            ec = http::error::header_limit;
            co_return;
        }
        if (!deadline)
            deadline.emplace(socket_, config_.HeadDeadline);
        std::size_t want = std::min(std::max(bytesQueued(), kFirstReadBytes), room);
        auto into = buffer_.prepare(want);
        std::size_t got = co_await readSome(into, ec);
        buffer_.commit(got);
        if (ec == asio::error::eof)
            ec = buffer_.size() == 0 ? http::error::end_of_stream : http::error::partial_message;
        if (ec)
            co_return;
    }
}

void Connection::start(std::shared_ptr<Connection> self) {
    asio::any_io_executor loop = self->socket_.get_executor();
    asio::co_spawn(loop, serve(std::move(self), false), asio::detached);
}

Task<void> Connection::serve(std::shared_ptr<Connection> self, bool woken) {
    Connection& c = *self;
    if (!c.stream_) {
        if (c.tlsContext_ && !co_await c.startTls()) {
            boost::system::error_code ignored;
            c.socket_.close(ignored);
            co_return;
        }
        if (!c.stream_)
            c.stream_ = std::make_unique<PlainStream>(c.socket_);
        c.response_.useStream(*c.stream_);
    }
    if (co_await c.serveArrived(woken))
        park(std::move(self));
    else
        c.close();
}

// Between requests the connection holds no coroutine and no buffer: only its socket's wait,
// whose handler keeps the connection alive and serves again once the client sends. The wait
// has no limit: the head's deadline starts with its first byte.
void Connection::park(std::shared_ptr<Connection> self) {
    // Shutting down: a connection between requests closes at once.
    if (isDraining()) {
        self->close();
        return;
    }
    tcp::socket& socket = self->socket_;
    self->parked_ = true;
    socket.async_wait(tcp::socket::wait_read,
                      [self = std::move(self)](boost::system::error_code ec) mutable {
                          self->parked_ = false;
                          // Cancelled by closeIdle, or broken; a request that arrived first is
                          // still served, with the connection closing after it.
                          if (ec) {
                              self->close();
                              return;
                          }
                          asio::any_io_executor loop = self->socket_.get_executor();
                          asio::co_spawn(loop, serve(std::move(self), true), asio::detached);
                      });
}

Task<bool> Connection::serveArrived(bool woken) {
    for (;;) {
        boost::system::error_code ec;
        if (buffer_.size() == 0) {
            Arrival arrival = takeArrived(woken);
            if (arrival == Arrival::Idle)
                co_return true;
            if (arrival == Arrival::Gone)
                co_return false;
        }
        woken = false;
        busy_ = true;
        parser_ = std::make_unique<Parser>();
        parser_->body_limit(boost::none);
        parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
        // The rest of the head, within the head deadline.
        co_await readHeader(ec);
        if (ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
            // Cut in the middle of a head (not before one began).
            if (cut_ && buffer_.size() > 0)
                cutRequests.fetch_add(1, std::memory_order_release);
            co_return false;
        }
        if (ec) {
            request_ = {};
            response_.begin(false, false, false, false);
            try {
                co_await badRequest(ec.message());
            } catch (const std::exception&) {}
            countRequest(RouteLabel::None, response_.status());
            co_return false;
        }
        bool ended = false;
        try {
            co_await serveOne();
        } catch (const PeerGone&) {
            ended = true;
        } catch (const std::exception& e) {
            // Only the HTTP layer's own failures get here: handlers run under their guard.
            logLine("http: " + logValue(e.what()));
            ended = true;
        }
        countRequest(routeLabel(request_.Served), response_.status());
        busy_ = false;
        // An answer that went out whole before the cut is no cut request.
        if (cut_ && (ended || response_.broken() || !response_.finished()))
            cutRequests.fetch_add(1, std::memory_order_release);
        if (ended)
            co_return false;
        if (!response_.keepAlive() || isDraining())
            co_return false;
        releaseRequest();
    }
}

// Reads what has arrived into `into`.
Task<std::size_t> Connection::readSome(asio::mutable_buffer into, boost::system::error_code& ec) {
    co_return co_await stream_->readSome(into, ec);
}

void Connection::close() {
    busy_ = false;
    if (stream_)
        stream_->closeNotify();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
}

//------------------------------------------------------------------------------ one request

// A new record and a new response for the request whose head the parser holds.
void Connection::startRequest() {
    const auto& req = parser_->get();
    request_ = {};
    bodyLeft_.reset();
    request_.ReadOnly = config_.ReadOnly;
    request_.Method = req.method_string();
    request_.Target = req.target();
    bool http10 = req.version() < 11;
    auto expect = req.find(http::field::expect);
    bool expectContinue = expect != req.end() &&
                          equalsIgnoringCase(expect->value(), "100-continue") && !http10 &&
                          !parser_->is_done();
    response_.begin(req.method() == http::verb::head, http10, parser_->keep_alive(),
                    expectContinue);
    // Shutting down: the answer tells the client that this connection takes no more.
    if (isDraining())
        response_.closeConnection();
}

Task<void> Connection::serveOne() {
    startRequest();
    if (co_await answeredBeforeRouting()) {
        // A body left unread would be taken for the next request.
        if (!bodyDone())
            response_.closeConnection();
        co_return;
    }
    bool connect = parser_->get().method() == http::verb::connect;
    co_await dispatch(!connect && request_.Path == "*");
    if (!response_.finished())
        co_await response_.finish();
    // Unread request body: the connection cannot be reused safely.
    if (!bodyDone())
        response_.closeConnection();
}

// What the HTTP layer answers itself: a Host it does not serve, a target it cannot read, a
// path not in clean form. True when it answered.
Task<bool> Connection::answeredBeforeRouting() {
    auto& req = parser_->get();
    // Before any answer that keeps the connection: a body whose end is not known could hold
    // what would be read as the next request.
    // GCC12: co_await-condition
    bool refused = co_await refusedFraming();
    if (refused)
        co_return true;
    // One Host, always present in HTTP/1.1 (RFC 9112 section 3.2); an absolute-form target's
    // authority takes its place, and is checked as Host is.
    std::size_t hostLines = req.count(http::field::host);
    if (hostLines > 1 || (hostLines == 0 && req.version() >= 11)) {
        co_await badRequest(hostLines > 1 ? "more than one Host header" : "no Host header");
        co_return true;
    }
    AbsoluteTarget absolute = splitAbsoluteTarget(request_.Target);
    if (absolute.Form == AbsoluteTarget::Invalid) {
        co_await badRequest("invalid authority in the request target");
        co_return true;
    }
    if (absolute.Form == AbsoluteTarget::Absolute)
        req.set(http::field::host, absolute.Authority);
    // Before anything else, so that a refused Host learns nothing, not even a redirect. That
    // is a page whose name was rebound to this machine, or a reverse proxy that passes its
    // own name and was not named with -hosts.
    if (auto host = req.find(http::field::host);
        host != req.end() && !hostAllowed(hosts_, host->value())) {
        logLine("http: refused Host " + logValue(host->value()) + " (allowed with -hosts)");
        co_await response_.replyPlain(
            403, "403 Forbidden: this server does not answer to that host name; "
                 "start it with -hosts NAME to allow it (-hosts '*' allows any)\n");
        co_return true;
    }
    // With accounts, a request without one learns nothing either.
    if (config_.Gate && co_await refusedSignIn())
        co_return true;

    TargetReading reading = readTarget(request_.Target, req.method() == http::verb::connect);
    request_.HasQuery = reading.HasQuery;
    request_.Query = reading.Query;
    request_.Path = std::move(reading.Path);
    switch (reading.What) {
    case TargetReading::Outcome::BadRequest:
        co_await badRequest(reading.Reason);
        co_return true;
    case TargetReading::Outcome::Redirect: {
        // WebDAV clients follow no redirect of a method that changes or describes the share
        // (rclone writes "/./name" for a name holding ":"): they are served at the clean path.
        if (config_.Dav && isDavMethod(request_.Method) && request_.Method != "OPTIONS") {
            request_.Path = cleanRequestPath(request_.Path);
            co_return false;
        }
        bool withPage = request_.Method == "GET" || request_.Method == "HEAD";
        co_await response_.redirect(301, reading.Location, withPage);
        co_return true;
    }
    case TargetReading::Outcome::Route:
        break;
    }
    co_return false;
}

// A request whose Transfer-Encoding leaves the end of its body unknown, or asks for a coding
// not decoded here, is answered and the connection closed: nothing after its head is read.
// True when it answered.
Task<bool> Connection::refusedFraming() {
    const auto& req = parser_->get();
    std::vector<std::string_view> codings;
    for (auto [it, end] = req.equal_range(http::field::transfer_encoding); it != end; ++it)
        codings.emplace_back(it->value().data(), it->value().size());
    BodyFraming framing = readTransferCoding(
        codings, req.find(http::field::content_length) != req.end(), req.version() < 11);
    switch (framing.Verdict) {
    case BodyFraming::Known:
        co_return false;
    case BodyFraming::Unknown:
        co_await badRequest(framing.Reason);
        co_return true;
    case BodyFraming::Unsupported:
        response_.closeConnection();
        co_await response_.replyPlain(501, "501 Not Implemented: " + framing.Reason);
        co_return true;
    }
    co_return true;
}

// Signs the request in with its "Authorization" header, or answers 401 with the challenge that
// makes a browser ask for a name and password; 429 or 503, with the time to wait, when the
// credentials cannot be checked now. True when it answered.
Task<bool> Connection::refusedSignIn() {
    std::optional<std::string_view> authorization = header("Authorization");
    auto now = AuthGate::Clock::now();
    std::optional<Grant> grant = signedIn_.find(authorization, now);
    SignInAnswer answer;
    // Accounts loaded again since: what this connection signed in with is verified again.
    if (grant && grant->Generation != config_.Gate->generation())
        grant.reset();
    if (!grant) {
        grant = config_.Gate->known(authorization, now);
        if (!grant) {
            // GCC12: co_await-temporary
            std::function<bool()> wanted = stillThere();
            answer =
                co_await config_.Gate->signIn(authorization, clientAddress(), std::move(wanted));
            grant = answer.Granted;
        }
        if (authorization)
            signedIn_.remember(*authorization, *grant, now);
    }
    if (grant->What != Access::Refused) {
        request_.SignedIn = grant->Who;
        request_.ReadOnly = request_.ReadOnly || grant->What == Access::ReadOnly;
        co_return false;
    }
    response_.setHeader("Content-Type", "text/plain; charset=utf-8");
    if (answer.Status != 0) {
        std::string wait = std::to_string(answer.RetryAfterSeconds);
        response_.setHeader("Retry-After", wait);
        // GCC12: co_await-temporary
        std::string why = answer.Status == 429
                              ? "429 Too Many Requests: sign-in attempts from this address come "
                                "too fast; try again in " +
                                    wait + " s\n"
                              : "503 Service Unavailable: too many sign-ins are being checked; "
                                "try again in " +
                                    wait + " s\n";
        co_await response_.reply(answer.Status, why);
        co_return true;
    }
    response_.setHeader("WWW-Authenticate", kChallenge);
    co_await response_.reply(401, "401 Unauthorized: sign in with the name and password of an "
                                  "account\n");
    co_return true;
}

const std::string& Connection::peerAddress() {
    if (!peerAddress_.empty())
        return peerAddress_;
    boost::system::error_code ec;
    asio::ip::address address = socket_.remote_endpoint(ec).address();
    if (ec) {
        peerAddress_ = "unknown";
        return peerAddress_;
    }
    // An IPv4 client of a dual-stack socket is shown as such.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    peerAddress_ = address.to_string();
    return peerAddress_;
}

const std::string& Connection::clientAddress() {
    if (!request_.Client.empty())
        return request_.Client;
    const std::string& peer = peerAddress();
    std::vector<std::string_view> forwarded;
    if (!config_.TrustedProxies.empty() && parser_) {
        auto [first, last] = parser_->get().equal_range("X-Forwarded-For");
        for (auto it = first; it != last; ++it)
            forwarded.emplace_back(it->value().data(), it->value().size());
    }
    request_.Client = clientAddressOf(peer, forwarded, config_.TrustedProxies);
    return request_.Client;
}

std::function<bool()> Connection::stillThere() {
    return [fd = socket_.native_handle()] { return !peerHasLeft(fd); };
}

const FairShare::Place& Connection::blockingPlace() {
    if (!blockingPlace_) {
        blockingPlace_ = blocking_.enter(clientKey());
        if (!blockingPlace_)
            throw Busy("the blocking pool's share of " + clientKey() + " is taken",
                       FairShare::kRetryAfterSeconds);
    }
    return *blockingPlace_;
}

// The route's handler under the request guard, after the methods it does not take were
// answered; "OPTIONS *" asks about the server as a whole, and no other method takes "*".
Task<void> Connection::dispatch(bool asterisk) {
    guardContext_.clear();
    Exchange ex(*this, guardContext_);
    request_.Served = &router_.find(ex);
    if (asterisk) {
        std::string_view allowed = request_.ReadOnly ? "GET, HEAD" : "GET, HEAD, POST";
        bool answered = co_await answeredByMethod(ex, allowed);
        if (!answered)
            co_await badRequest("\"*\" is a target for OPTIONS alone");
        co_return;
    }
    const Route& route = *request_.Served;
    // The routes that change the share are those that refuse other sites; a read-only
    // account may send them nothing.
    if (route.From == Origin::SameSite && request_.SignedIn && request_.SignedIn->ReadOnly) {
        logLine("auth: \"" + logValue(request_.SignedIn->Name) + "\" may only read: refused " +
                logValue(request_.Method) + " " + logValue(request_.Path));
        co_await response_.replyPlain(403, "403 Forbidden: this account may only read "
                                           "(a read-only account)\n");
        co_return;
    }
    bool answered = false;
    if (!route.Allowed.empty())
        answered = co_await answeredByMethod(ex, route.Allowed);
    if (!answered && route.Run)
        co_await runGuarded(ex, route.Run);
}

Task<void> Connection::badRequest(std::string_view why) {
    response_.closeConnection();
    co_await response_.replyPlain(400, "400 Bad Request: " + std::string(why));
}

//------------------------------------------------------------------------------ body

std::optional<std::string_view> Connection::header(std::string_view name) const {
    const auto& req = parser_->get();
    auto it = req.find(name);
    if (it == req.end())
        return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

Task<std::size_t> Connection::readBody(char* buf, std::size_t size) {
    auto& parser = *parser_;
    if (size == 0)
        co_return 0;
    if (bodyLeft_ || (!parser.is_done() && !parser.chunked() && parser.content_length()))
        co_return co_await readBodyDirect(buf, size);
    // How much one read takes from the socket is the room the buffer has: a chunked body
    // comes in large pieces, not in the few hundred bytes a request head needed. Given back
    // with the request.
    buffer_.reserve(kBodyReadBytes);
    while (!parser.is_done()) {
        co_await response_.continueIfExpected();
        parser.get().body().data = buf;
        parser.get().body().size = size;
        parser.get().body().more = true;
        boost::system::error_code ec;
        // Taken by the parser: the body and its chunks' framing.
        std::size_t bytes = co_await parseSome(parser, ec);
        if (ec == http::error::need_buffer)
            ec = {};
        if (ec) {
            response_.closeConnection();
            throw PeerGone("read request body: " + ec.message(), false);
        }
        countBytesIn(bytes);
        std::size_t got = size - parser.get().body().size;
        if (got > 0)
            co_return got;
    }
    co_return 0;
}

// Feeds the parser what the buffer holds, reading from the stream whenever the parser needs
// more (as Beast's read_some does); returns the bytes the parser took.
Task<std::size_t> Connection::parseSome(Parser& parser, boost::system::error_code& ec) {
    std::size_t taken = 0;
    for (;;) {
        if (buffer_.size() > 0) {
            std::size_t used = parser.put(buffer_.data(), ec);
            buffer_.consume(used);
            taken += used;
            if (ec != http::error::need_more)
                co_return taken;
            ec = {};
        }
        std::size_t room =
            std::min(std::max<std::size_t>(buffer_.capacity() - buffer_.size(), kFirstReadBytes),
                     buffer_.max_size() - buffer_.size());
        if (room == 0) {
            ec = http::error::buffer_overflow;
            co_return taken;
        }
        std::size_t got = co_await readSome(buffer_.prepare(room), ec);
        buffer_.commit(got);
        if (ec == asio::error::eof) {
            ec = {};
            parser.put_eof(ec);
            co_return taken;
        }
        if (ec)
            co_return taken;
    }
}

// A body of known length needs no parsing: what the head's read took past the head is handed
// out first, then each read takes from the socket as much as `buf` holds (the parser's reads
// would take at most 64 KiB and copy it once more).
Task<std::size_t> Connection::readBodyDirect(char* buf, std::size_t size) {
    if (!bodyLeft_)
        bodyLeft_ = *parser_->content_length_remaining();
    if (*bodyLeft_ == 0)
        co_return 0;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, *bodyLeft_));
    std::size_t got = 0;
    if (buffer_.size() > 0) {
        got = std::min(want, buffer_.size());
        std::memcpy(buf, buffer_.data().data(), got);
        buffer_.consume(got);
    } else {
        co_await response_.continueIfExpected();
        boost::system::error_code ec;
        got = co_await readSome(asio::buffer(buf, want), ec);
        if (ec == asio::error::eof)
            ec = http::error::partial_message; // as the parser names a body cut short
        if (ec) {
            response_.closeConnection();
            throw PeerGone("read request body: " + ec.message(), false);
        }
    }
    *bodyLeft_ -= got;
    countBytesIn(got);
    co_return got;
}

Task<void> Connection::offloadToEnd(std::function<void()> work) {
    co_await blocking_.run(blockingPlace(), std::move(work));
}

// The one way a request's work runs on a pool: as a piece of `place`'s address, dropped
// unstarted once its client has left.
Task<void> Connection::runOn(FairShare& pool, const FairShare::Place& place,
                             std::function<void()> work) {
    // GCC12: co_await-temporary, co_await-condition
    std::function<bool()> wanted = stillThere();
    bool ran = co_await pool.run(place, std::move(work), std::move(wanted));
    if (!ran) {
        response_.closeConnection();
        throw PeerGone("the client left before its work started", true);
    }
}

Task<void> Connection::offload(std::function<void()> work) {
    co_await runOn(blocking_, blockingPlace(), std::move(work));
}

Task<void> Connection::offloadListing(std::function<void()> work, bool pastBounds) {
    std::optional<FairShare::Place> place = listing_.enter(clientKey(), pastBounds);
    if (!place)
        throw Busy("the listing threads' share of " + clientKey() + " is taken",
                   FairShare::kRetryAfterSeconds);
    co_await runOn(listing_, *place, std::move(work));
}

} // namespace tarnu
