#include "http_server.hpp"

#include "config.hpp"
#include "failure.hpp"
#include "guard.hpp"
#include "host_check.hpp"
#include "lib/mime.hpp"
#include "lib/path.hpp"
#include "lib/text.hpp"
#include "lib/url.hpp"
#include "log.hpp"
#include "methods.hpp"
#include "same_site.hpp"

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
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <dirent.h>
#include <sys/resource.h>
#include <charconv>
#include <chrono>
#include <csignal>
#include <ctime>
#include <iostream>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>

namespace tarnu {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Largest piece handed to one sendfile(2) call, so one fast download cannot hold a thread of
// the loop for long; the coroutine yields between pieces.
constexpr std::uint64_t kSendfilePiece = 2 << 20;
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

std::string_view reasonPhrase(int code) {
    switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

std::string formatHttpDate(std::time_t now);

// The Date header changes once a second; each thread keeps its own copy.
const std::string& httpNow() {
    thread_local std::time_t cachedAt = 0;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        cached = formatHttpDate(now);
        cachedAt = now;
    }
    return cached;
}

std::string formatHttpDate(std::time_t now) {
    std::tm gmt{};
    gmtime_r(&now, &gmt);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[gmt.tm_wday],
                  gmt.tm_mday, kMonths[gmt.tm_mon], gmt.tm_year + 1900, gmt.tm_hour, gmt.tm_min,
                  gmt.tm_sec);
    return buf;
}

std::string chunkSizeLine(std::uint64_t size) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, size, 16);
    return std::string(buf, end) + "\r\n";
}

bool bodyAllowed(int code) {
    return code >= 200 && code != 204 && code != 304;
}

// A carriage return or line feed in a header value goes out as a space.
std::string headerSafe(std::string_view value) {
    std::string out(value);
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return out;
}

} // namespace

//------------------------------------------------------------------------------ descriptors

// Connections open now; each holds one descriptor.
std::atomic<std::size_t> openConnections{0};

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
    return limit.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20 : static_cast<std::size_t>(limit.rlim_cur);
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

//------------------------------------------------------------------------------ connection

class Connection {
public:
    Connection(tcp::socket socket, const Config& config, const HostPolicy& hosts,
               const Router& router, asio::thread_pool& pool)
        : socket_(std::move(socket)), buffer_(kMaxHeaderBytes + 16 * 1024), config_(config),
          hosts_(hosts), router_(router), pool_(pool) {
        // The buffer's size sets how much one read takes from the socket: without room made
        // here it stays near the size of the request head, and a large body comes in pieces
        // of a few hundred bytes.
        buffer_.reserve(64 * 1024);
        openConnections.fetch_add(1, std::memory_order_relaxed);
    }
    ~Connection() { openConnections.fetch_sub(1, std::memory_order_relaxed); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Task<void> run();

    // Request state.
    tcp::socket socket_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::buffer_body>> parser_;
    const Config& config_;
    const HostPolicy& hosts_;
    const Router& router_;
    asio::thread_pool& pool_;
    std::string method_, target_, path_;
    std::string_view query_;
    bool hasQuery_ = false;
    bool expectContinue_ = false;
    bool http10_ = false;

    // The route and the guard's operation context.
    const Route* route_ = nullptr;
    std::vector<std::string> context_;
    bool armed_ = false;

    // Response state.
    int status_ = 200;
    std::vector<std::pair<std::string, std::string>> headers_;
    bool started_ = false;
    bool chunked_ = false;
    bool finished_ = false;
    bool head_ = false;
    bool keepAlive_ = true;
    // A write failed: the peer is gone and nothing more is written. Asio stops trying a write
    // at once after one that failed, and waits for the socket to become writable, an edge that
    // a reset socket whose writability was already reported never gives again: a second write
    // would wait for ever and hold the connection.
    bool broken_ = false;

    [[noreturn]] void breakOff(const std::string& why) {
        broken_ = true;
        keepAlive_ = false;
        throw PeerGone(why, true);
    }

    void resetResponse() {
        status_ = 200;
        headers_.clear();
        started_ = chunked_ = finished_ = false;
    }

    std::optional<std::string_view> responseHeader(std::string_view name) const {
        for (const auto& [k, v] : headers_)
            if (equalsIgnoringCase(k, name))
                return std::string_view(v);
        return std::nullopt;
    }

    void removeHeader(std::string_view name) {
        std::erase_if(headers_, [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
    }

    std::string headerBlock() {
        std::string out = "HTTP/1.1 " + std::to_string(status_) + " " +
                          std::string(reasonPhrase(status_)) + "\r\n";
        if (!responseHeader("Date"))
            out += "Date: " + httpNow() + "\r\n";
        for (const auto& [k, v] : headers_)
            out += k + ": " + headerSafe(v) + "\r\n";
        if (chunked_)
            out += "Transfer-Encoding: chunked\r\n";
        // An HTTP/1.0 client closes after the answer unless told that the connection stays.
        if (!keepAlive_)
            out += "Connection: close\r\n";
        else if (http10_)
            out += "Connection: keep-alive\r\n";
        out += "\r\n";
        return out;
    }

    // (Buffers are gathered in named vectors: g++ 12 rejects braced lists and local arrays
    // inside coroutines with "array used as initializer".)
    Task<void> writeAll(std::string_view bytes) {
        if (broken_)
            throw PeerGone("write: the connection is broken", true);
        boost::system::error_code ec;
        co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            breakOff("write: " + ec.message());
    }

    Task<void> writeAll(std::vector<asio::const_buffer> buffers) {
        if (broken_)
            throw PeerGone("write: the connection is broken", true);
        boost::system::error_code ec;
        co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            breakOff("write: " + ec.message());
    }

    // Sends the status line and headers; `firstBytes` decides the content type when none set.
    Task<void> startResponse(std::string_view firstBytes, bool sendNow) {
        if (!responseHeader("Content-Type") && bodyAllowed(status_) && !firstBytes.empty())
            headers_.emplace_back("Content-Type", sniffContentType(firstBytes));
        // A body of unknown length goes chunked, or to an HTTP/1.0 client ends with the
        // connection. The answer to HEAD announces the same framing and sends no body, so its
        // connection stays.
        if (!responseHeader("Content-Length") && bodyAllowed(status_)) {
            if (!http10_)
                chunked_ = true;
            else if (!head_)
                keepAlive_ = false;
        }
        started_ = true;
        head_block_ = headerBlock();
        if (sendNow) {
            co_await writeAll(std::string_view(head_block_));
            head_block_.clear();
        }
    }

    std::string head_block_; // header block not yet sent, to go out with the first body bytes

    Task<void> write(std::string_view data) {
        if (!started_)
            co_await startResponse(data, false);
        if (head_ || !bodyAllowed(status_) || data.empty()) {
            if (!head_block_.empty()) {
                std::string block = std::move(head_block_);
                head_block_.clear();
                co_await writeAll(std::string_view(block));
            }
            co_return;
        }
        std::vector<asio::const_buffer> bufs;
        std::string block = std::move(head_block_);
        head_block_.clear();
        if (!block.empty())
            bufs.push_back(asio::buffer(block));
        std::string sizeLine;
        if (chunked_) {
            sizeLine = chunkSizeLine(data.size());
            bufs.push_back(asio::buffer(sizeLine));
        }
        bufs.push_back(asio::buffer(data));
        if (chunked_)
            bufs.push_back(asio::buffer("\r\n", 2));
        co_await writeAll(std::move(bufs));
    }

    Task<void> flushHeader() {
        if (!head_block_.empty()) {
            std::string block = std::move(head_block_);
            head_block_.clear();
            co_await writeAll(std::string_view(block));
        }
    }

    // Sends what it can of the pending header block at once, telling the kernel that more
    // follows, so header and file leave in the same packets; the rest goes the usual way.
    Task<void> flushHeaderBeforeFile() {
        if (head_block_.empty())
            co_return;
        ssize_t n = ::send(socket_.native_handle(), head_block_.data(), head_block_.size(),
                           MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            head_block_.erase(0, static_cast<std::size_t>(n));
        co_await flushHeader();
    }

    Task<void> sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
        if (!started_)
            co_await startResponse({}, false);
        if (head_ || !bodyAllowed(status_) || length == 0 || chunked_)
            co_await flushHeader();
        else
            co_await flushHeaderBeforeFile();
        if (head_ || !bodyAllowed(status_) || length == 0)
            co_return;
        if (chunked_) {
            co_await writeAll(std::string_view(chunkSizeLine(length)));
        }
        if (broken_)
            throw PeerGone("sendfile: the connection is broken", true);
        if (!socket_.native_non_blocking())
            socket_.native_non_blocking(true);
        off_t off = static_cast<off_t>(offset);
        std::uint64_t left = length;
        while (left > 0) {
            std::size_t piece = static_cast<std::size_t>(std::min(left, kSendfilePiece));
            ssize_t sent = ::sendfile(socket_.native_handle(), fd, &off, piece);
            if (sent > 0) {
                left -= static_cast<std::uint64_t>(sent);
                // Let other coroutines on this thread run between pieces.
                if (left > 0)
                    co_await asio::post(socket_.get_executor(), asio::use_awaitable);
                continue;
            }
            if (sent == 0)
                throw Failure("sendfile: file ended before its expected length");
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                boost::system::error_code ec;
                co_await socket_.async_wait(tcp::socket::wait_write,
                                            asio::redirect_error(asio::use_awaitable, ec));
                if (ec)
                    breakOff("sendfile: " + ec.message());
                continue;
            }
            breakOff("sendfile: " + errorReason(errno));
        }
        if (chunked_)
            co_await writeAll(std::string_view("\r\n"));
    }

    Task<void> finish() {
        if (finished_)
            co_return;
        if (!started_) {
            if (!responseHeader("Content-Length") && bodyAllowed(status_))
                headers_.emplace_back("Content-Length", "0");
            co_await startResponse({}, true);
        }
        co_await flushHeader();
        finished_ = true;
        if (chunked_ && !head_)
            co_await writeAll(std::string_view("0\r\n\r\n"));
    }

    Task<std::size_t> readBody(char* buf, std::size_t size) {
        auto& parser = *parser_;
        if (size == 0)
            co_return 0;
        while (!parser.is_done()) {
            if (expectContinue_) {
                expectContinue_ = false;
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                co_await writeAll(kContinue);
            }
            parser.get().body().data = buf;
            parser.get().body().size = size;
            parser.get().body().more = true;
            boost::system::error_code ec;
            co_await http::async_read_some(socket_, buffer_, parser,
                                           asio::redirect_error(asio::use_awaitable, ec));
            if (ec == http::error::need_buffer)
                ec = {};
            if (ec) {
                keepAlive_ = false;
                throw PeerGone("read request body: " + ec.message(), false);
            }
            std::size_t got = size - parser.get().body().size;
            if (got > 0)
                co_return got;
        }
        co_return 0;
    }

    void setStatus(int code) {
        if (started_) {
            if (code != status_)
                logLine("http: response already begun with status " + std::to_string(status_) +
                        ", status " + std::to_string(code) + " ignored");
            return;
        }
        status_ = code;
    }

    Task<void> reply(int code, std::string_view body) {
        if (started_) {
            setStatus(code);
            co_await write(body);
            co_return;
        }
        status_ = code;
        if (bodyAllowed(code)) {
            removeHeader("Content-Length");
            headers_.emplace_back("Content-Length", std::to_string(body.size()));
        }
        co_await write(body);
        co_await finish();
    }

    Task<void> badRequest(std::string_view why) {
        resetResponse();
        keepAlive_ = false;
        headers_.emplace_back("Content-Type", "text/plain; charset=utf-8");
        co_await reply(400, "400 Bad Request: " + std::string(why));
    }

    // A Host this server does not answer to: a page whose name was rebound to this machine,
    // or a reverse proxy that passes its own name and was not named with -hosts.
    Task<void> refuseHost(std::string_view host) {
        logLine("http: refused Host " + logValue(host) + " (allowed with -hosts)");
        resetResponse();
        headers_.emplace_back("Content-Type", "text/plain; charset=utf-8");
        co_await reply(403, "403 Forbidden: this server does not answer to that host name; "
                            "start it with -hosts NAME to allow it (-hosts '*' allows any)\n");
    }

    Task<void> redirect(int code, std::string location) {
        headers_.emplace_back("Location", location);
        if (method_ == "GET" || method_ == "HEAD")
            headers_.emplace_back("Content-Type", "text/html; charset=utf-8");
        std::string body;
        // Made for HEAD too, so that its Content-Length is the one GET announces.
        if (method_ == "GET" || method_ == "HEAD")
            body = "<a href=\"" + location + "\">" + std::string(reasonPhrase(code)) + "</a>.\n\n";
        co_await reply(code, body);
    }

    Task<void> serveOne();
};

Task<void> Connection::serveOne() {
    resetResponse();
    auto& req = parser_->get();
    method_ = std::string(req.method_string());
    target_ = std::string(req.target());
    head_ = req.method() == http::verb::head;
    http10_ = req.version() < 11;
    keepAlive_ = parser_->keep_alive();
    auto expect = req.find(http::field::expect);
    expectContinue_ = expect != req.end() && equalsIgnoringCase(expect->value(), "100-continue") &&
                      !http10_ && !parser_->is_done();

    // Before anything else, so that a refused Host learns nothing, not even a redirect.
    if (auto host = req.find(http::field::host); host != req.end() &&
                                                 !hostAllowed(hosts_, host->value())) {
        co_await refuseHost(host->value());
        co_return;
    }

    // Split the target into path and query; absolute-form targets lose scheme and authority.
    std::string_view target = target_;
    if (target.starts_with("http://") || target.starts_with("https://")) {
        std::size_t authority = target.find("//") + 2;
        std::size_t slash = target.find_first_of("/?", authority);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    std::size_t q = target.find('?');
    hasQuery_ = q != std::string_view::npos;
    query_ = hasQuery_ ? target.substr(q + 1) : std::string_view{};
    std::string_view rawPath = target.substr(0, q);
    auto decoded = percentDecode(rawPath);
    if (!decoded) {
        co_await badRequest("invalid URL escape");
        co_return;
    }
    path_ = std::move(*decoded);
    if (req.method() != http::verb::connect && (path_.empty() || path_.front() != '/') &&
        rawPath != "*") {
        co_await badRequest("invalid request target");
        co_return;
    }

    bool asterisk = rawPath == "*" && req.method() != http::verb::connect;
    if (req.method() != http::verb::connect && !asterisk) {
        std::string clean = cleanRequestPath(path_);
        if (clean != path_) {
            std::string location = escapePath(clean);
            if (hasQuery_)
                location += "?" + std::string(query_);
            co_await redirect(301, location);
            co_return;
        }
    }

    route_ = &router_.find(path_);
    context_.clear();
    armed_ = false;
    Exchange ex(*this);
    if (asterisk) {
        // "OPTIONS *" asks about the server as a whole; no other method takes "*".
        std::string_view allowed = config_.ReadOnly ? "GET, HEAD" : "GET, HEAD, POST";
        bool answered = co_await answeredByMethod(ex, allowed);
        if (!answered)
            co_await badRequest("\"*\" is a target for OPTIONS alone");
    } else {
        bool answered = false;
        if (!route_->Allowed.empty())
            answered = co_await answeredByMethod(ex, route_->Allowed);
        if (!answered && route_->Run)
            co_await runGuarded(ex, route_->Run);
    }
    if (!finished_)
        co_await finish();
    // Unread request body: the connection cannot be reused safely.
    if (!parser_->is_done())
        keepAlive_ = false;
}

Task<void> Connection::run() {
    for (;;) {
        parser_.emplace();
        parser_->body_limit(boost::none);
        parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
        boost::system::error_code ec;
        co_await http::async_read_header(socket_, buffer_, *parser_,
                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
            break;
        if (ec) {
            method_.clear();
            head_ = false;
            http10_ = false;
            try {
                co_await badRequest(ec.message());
            } catch (const std::exception&) {
            }
            break;
        }
        try {
            co_await serveOne();
        } catch (const PeerGone&) {
            break;
        } catch (const std::exception& e) {
            // Only the HTTP layer's own failures get here: handlers run under their guard.
            logLine("http: " + logValue(e.what()));
            break;
        }
        if (!keepAlive_)
            break;
    }
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
}

//------------------------------------------------------------------------------ exchange

std::string_view Exchange::method() const { return conn_.method_; }
std::string_view Exchange::target() const { return conn_.target_; }
const std::string& Exchange::path() const { return conn_.path_; }
std::string_view Exchange::rawQuery() const { return conn_.query_; }
bool Exchange::hasQuery() const { return conn_.hasQuery_; }
const Config& Exchange::config() const { return conn_.config_; }

std::optional<std::string_view> Exchange::header(std::string_view name) const {
    const auto& req = conn_.parser_->get();
    auto it = req.find(name);
    if (it == req.end())
        return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

Task<std::size_t> Exchange::readBody(char* buf, std::size_t size) {
    co_return co_await conn_.readBody(buf, size);
}

Task<std::string> Exchange::readWholeBody(std::size_t limit) {
    std::string body;
    std::array<char, 16 * 1024> piece;
    for (;;) {
        std::size_t n = co_await conn_.readBody(piece.data(), piece.size());
        if (n == 0)
            break;
        if (body.size() + n > limit) {
            conn_.keepAlive_ = false;
            throw Failure("request body larger than " + std::to_string(limit) + " bytes");
        }
        body.append(piece.data(), n);
    }
    co_return body;
}

void Exchange::arm(std::string operation, std::string operand) {
    // A text from the request goes into the log escaped and cut short.
    armPrinted(std::move(operation), logValue(operand));
}

void Exchange::armPrinted(std::string operation, std::string printedOperand) {
    conn_.context_ = {std::move(operation), std::move(printedOperand)};
    conn_.armed_ = true;
    if (conn_.route_ && conn_.route_->From == Origin::SameSite)
        refuseCrossSite(*this);
}

void Exchange::setOperand(std::string operand) {
    if (conn_.context_.size() == 2)
        conn_.context_[1] = std::move(operand);
}

bool Exchange::armed() const { return conn_.armed_; }
const std::vector<std::string>& Exchange::context() const { return conn_.context_; }

void Exchange::setStatus(int code) { conn_.setStatus(code); }
int Exchange::status() const { return conn_.status_; }

void Exchange::setHeader(std::string_view name, std::string_view value) {
    conn_.removeHeader(name);
    addHeader(name, value);
}

void Exchange::addHeader(std::string_view name, std::string_view value) {
    if (conn_.started_)
        return;
    conn_.headers_.emplace_back(std::string(name), std::string(value));
}

void Exchange::removeHeader(std::string_view name) {
    if (!conn_.started_)
        conn_.removeHeader(name);
}

std::optional<std::string_view> Exchange::responseHeader(std::string_view name) const {
    return conn_.responseHeader(name);
}

bool Exchange::started() const { return conn_.started_; }
bool Exchange::chunked() const { return conn_.chunked_; }
void Exchange::abandon() {
    conn_.finished_ = true;
    conn_.keepAlive_ = false;
}
void Exchange::closeConnection() { conn_.keepAlive_ = false; }

Task<void> Exchange::write(std::string_view data) { co_await conn_.write(data); }
Task<void> Exchange::reply(int code, std::string_view body) { co_await conn_.reply(code, body); }
Task<void> Exchange::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
    co_await conn_.sendFile(fd, offset, length);
}
Task<void> Exchange::finish() { co_await conn_.finish(); }

Task<void> Exchange::offload(std::function<void()> work) {
    // g++ 12 destroys a capturing lambda coroutine handed to co_spawn twice (a double free
    // under a few thousand listings); a capture-less coroutine gets the work by pointer
    // instead, and the work lives in this frame until the pool has run it.
    auto run = [](std::function<void()>* w) -> Task<void> {
        (*w)();
        co_return;
    };
    co_await asio::co_spawn(conn_.pool_, run(&work), asio::use_awaitable);
}

Task<void> Exchange::offloadAll(std::vector<std::function<void()>>& work) {
    if (work.empty())
        co_return;
    // Each piece is posted to the pool on its own; the last one to end wakes this coroutine by
    // posting to its loop, whose single thread also runs the check below, so the wake-up cannot
    // be missed.
    struct Joint {
        explicit Joint(asio::any_io_executor loop, std::size_t n)
            : wake(loop, asio::steady_timer::time_point::max()), left(n) {}
        asio::steady_timer wake;
        std::atomic<std::size_t> left;
        std::mutex lock;
        std::exception_ptr failure;
        bool done = false;
    };
    auto loop = co_await asio::this_coro::executor;
    auto joint = std::make_shared<Joint>(loop, work.size());
    for (std::function<void()>& w : work) {
        asio::post(conn_.pool_, [joint, piece = &w] {
            try {
                (*piece)();
            } catch (...) {
                std::lock_guard<std::mutex> held(joint->lock);
                if (!joint->failure)
                    joint->failure = std::current_exception();
            }
            if (joint->left.fetch_sub(1) == 1)
                asio::post(joint->wake.get_executor(), [joint] {
                    joint->done = true;
                    joint->wake.cancel();
                });
        });
    }
    while (!joint->done) {
        boost::system::error_code ignored;
        co_await joint->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (joint->failure)
        std::rethrow_exception(joint->failure);
}

//------------------------------------------------------------------------------ router

void Router::add(std::string path, Handler handler, std::string allowed, Origin from) {
    routes_.emplace_back(std::move(path), Route{handler, from, std::move(allowed)});
}

const Route& Router::find(std::string_view path) const {
    for (const auto& [p, route] : routes_)
        if (p == path)
            return route;
    return catchAll_;
}

//------------------------------------------------------------------------------ listening

namespace {

// A plain coroutine function, not a capturing lambda: g++ 12 can destroy a capturing lambda
// coroutine handed to co_spawn twice.
Task<void> serveConnection(std::shared_ptr<Connection> conn) {
    co_await conn->run();
}

// Each accepted connection goes to the next loop in turn and stays there: its coroutine never
// moves between threads, and the loops share no queue, so no thread wakes another to hand over
// a completed read or write.
// Near the descriptor limit the loop stops accepting until connections close: new ones
// wait in the listen queue, and the requests in flight keep the descriptors they need.
Task<void> acceptLoop(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& loops,
                      const Config& config, const HostPolicy& hosts, const Router& router,
                      asio::thread_pool& pool, std::size_t limit, std::size_t budget) {
    auto executor = co_await asio::this_coro::executor;
    std::size_t next = 0;
    std::chrono::steady_clock::time_point noted{};
    for (;;) {
        if (openConnections.load(std::memory_order_relaxed) >= budget) {
            noteDescriptorLimit(noted, limit, std::to_string(budget) + " connections open");
            asio::steady_timer pause(executor, std::chrono::milliseconds(20));
            co_await pause.async_wait(asio::use_awaitable);
            continue;
        }
        boost::system::error_code ec;
        asio::io_context& loop = *loops[next];
        tcp::socket socket = co_await acceptor.async_accept(
            loop, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted)
                co_return;
            // Out of descriptors (files in flight took the reserve) and the like: back off a
            // moment, keep serving, note it at most once a second.
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE)
                noteDescriptorLimit(noted, limit, ec.message());
            else
                logLine("http: accept error: " + ec.message());
            asio::steady_timer pause(executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::use_awaitable);
            continue;
        }
        next = (next + 1) % loops.size();
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto conn = std::make_shared<Connection>(std::move(socket), config, hosts, router, pool);
        asio::co_spawn(loop, serveConnection(std::move(conn)), asio::detached);
    }
}

} // namespace

int runServer(const Config& config, const Router& router) {
    // A peer that vanishes must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::size_t limit = raiseDescriptorLimit();
    // One loop per core, each run by its own thread; the first also accepts.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (unsigned i = 0; i < threads; ++i)
        loops.push_back(std::make_unique<asio::io_context>(1));
    // Each loop's reactor (an epoll, an eventfd and a timerfd) is made now, as its timer service
    // starts, rather than when its first connection arrives: the descriptors the server holds at
    // rest are then fixed from start-up.
    for (auto& loop : loops)
        asio::steady_timer warm(*loop);
    asio::io_context& ioc = *loops.front();
    tcp::acceptor acceptor(ioc);
    try {
        tcp::resolver resolver(ioc);
        std::string host = config.Host;
        auto flags = tcp::resolver::passive;
        auto results = resolver.resolve(host.empty() ? std::string("::") : host, config.Port,
                                        flags);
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
    } catch (const boost::system::system_error& e) {
        std::cerr << "listen tcp " << config.Host << ":" << config.Port << ": "
                  << e.code().message() << std::endl;
        return 2;
    }

    // On loopback only loopback names are answered; on another address also IP literals and
    // the machine's own names. The wildcard address counts as another address.
    boost::system::error_code ec;
    bool loopback = acceptor.local_endpoint(ec).address().is_loopback() && !ec;
    const HostPolicy hosts = makeHostPolicy(loopback, config.Hosts, machineHostName());

    asio::thread_pool pool(2);
    std::size_t budget = connectionBudget(limit, openDescriptors(), loops.size());
    asio::co_spawn(ioc, acceptLoop(acceptor, loops, config, hosts, router, pool, limit, budget),
                   asio::detached);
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
    for (std::size_t i = 1; i < loops.size(); ++i)
        workers.emplace_back(runLoop, std::ref(*loops[i]));
    runLoop(ioc);
    for (auto& w : workers)
        w.join();
    return 2;
}

} // namespace tarnu
