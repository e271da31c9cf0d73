// One HTTP request and its response, as the handlers see them: the request, its body, the
// guard's operation context and the response writer, through plain types and coroutines, so
// handler files need only the light awaitable header, never Beast.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnu {

template <class T = void>
using Task = boost::asio::awaitable<T>;

struct Config;
class Connection;

class Exchange {
public:
    /// `context` holds the guard's operation context; it comes empty, and its room is the
    /// connection's, reused from one request to the next.
    Exchange(Connection& conn, std::vector<std::string>& context)
        : conn_(conn), context_(context) {}
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    //------------------------------------------------------------------ request

    std::string_view method() const;
    /// The path of the target, percent-decoded once.
    const std::string& path() const;
    /// The text after the first "?" of the target ("" when there is none).
    std::string_view rawQuery() const;
    bool hasQuery() const;
    /// The first value of a request header (names match without regard to case).
    std::optional<std::string_view> header(std::string_view name) const;
    const Config& config() const;
    /// True when this request may change nothing: read-only mode, or a read-only account.
    bool readOnly() const;
    /// The name of the account the request signed in with ("" without accounts).
    std::string_view account() const;
    /// True when the request's route changes the shared folder.
    bool changesShare() const;

    /// Reads the next piece of the request body into buf; 0 at its end. Throws PeerGone when
    /// the connection breaks or the body ends early.
    Task<std::size_t> readBody(char* buf, std::size_t size);
    /// Reads the next piece of the body like readBody while `work` runs on the blocking pool
    /// (writing the piece before to a file, say); resumes once both have ended. The work's
    /// exception, if any, is rethrown rather than the read's. An empty `work` is no work.
    Task<std::size_t> readBodyWhile(char* buf, std::size_t size, std::function<void()>& work);
    /// Reads the whole body; throws Failure("request body too large") past `limit` bytes,
    /// without reading the rest.
    Task<std::string> readWholeBody(std::size_t limit);

    //------------------------------------------------------------------ guard

    /// Arms the request guard with the operation context: an operation name and one operand.
    /// On a route that changes the shared folder, a request that a browser marks as sent from
    /// another site is refused here, by the Failure "cross-site request refused".
    void arm(std::string operation, std::string operand);
    /// The same with an operand already made safe for the log (a record's printed form).
    void armPrinted(std::string operation, std::string printedOperand);
    /// Replaces the operand of the context by a text already made safe for the log, e.g. the
    /// printed form of a record once it is decoded.
    void setOperand(std::string operand);
    bool armed() const;
    const std::vector<std::string>& context() const;

    //------------------------------------------------------------------ response

    /// Sets the status; once the response has begun a different status is ignored and noted
    /// in the log.
    void setStatus(int code);
    /// Replaces every value of a response header (ignored once the response has begun).
    void setHeader(std::string_view name, std::string_view value);
    void addHeader(std::string_view name, std::string_view value);
    /// True when the answer is the header alone (HEAD): decided once, when the request
    /// begins. Every producer returns after the header, doing no work for a body.
    bool headerOnly() const;
    /// Fixes the status and headers now; they leave with the first body bytes (or at finish),
    /// and a failure after this can only cut the body short.
    void commitHeader();
    /// True once the status and headers are fixed (committed, or gone out).
    bool started() const;
    /// True when the body goes out in chunks (its length was not declared).
    bool chunked() const;
    /// Ends the response as broken: no terminating chunk is sent and the connection closes, so
    /// the client sees a body cut short rather than a complete one.
    void abandon();

    /// Writes body bytes: the first call sends the header (chunked unless Content-Length was
    /// set; the content type is sniffed from these bytes if none was set). HEAD sends no
    /// body. Throws PeerGone when the peer has gone.
    Task<void> write(std::string_view data);
    /// A whole response with Content-Length: status, then body (sniffed type if none set).
    Task<void> reply(int code, std::string_view body);
    /// Sends `length` bytes of the open file `fd` from `offset` with sendfile(2), in bounded
    /// pieces, waiting for the socket between them. Content-Length must have been set.
    Task<void> sendFile(int fd, std::uint64_t offset, std::uint64_t length);
    /// Ends the response (sends the header if nothing was written, the last chunk if chunked).
    Task<void> finish();
    /// Sends an interim (1xx) response with `headers` ahead of the final one; nothing to an
    /// HTTP/1.0 client, nor once the final response has begun.
    Task<void> interim(int code, const std::vector<std::pair<std::string, std::string>>& headers);
    /// How a redirect is formed besides its status and Location.
    enum class RedirectForm {
        Page,      ///< the location as given; to GET and HEAD a small HTML page linking to it
        SameQuery, ///< the request's query appended to the location; an empty body
    };
    /// A redirect to `location`, a valid URL (relative ones resolve against the request's).
    Task<void> redirect(int code, std::string location, RedirectForm form = RedirectForm::Page);

    /// Runs blocking work on the server's small blocking pool, resuming here when it ends.
    /// Exceptions thrown by `work` are rethrown in the caller. Throws Busy when the client
    /// holds its share of the pool already, PeerGone when it left before the work started.
    Task<void> offload(std::function<void()> work);
    /// As offload, but run even when the client has left: for work that puts state right.
    Task<void> offloadToEnd(std::function<void()> work);
    /// Runs a piece of a listing on the listing threads, which are the listings' own so that
    /// many of them never keep other work waiting on the blocking pool. Each piece holds a
    /// place of its own while it runs (the first must be within the client's bounds, later
    /// ones `pastBounds`); throws as offload does.
    Task<void> offloadListing(std::function<void()> work, bool pastBounds);

    /// The key under which the request's client shares pools and caps with its other
    /// requests: its address (a trusted proxy's forwarded one), an IPv6 address by its /64.
    std::string clientKey() const;
    /// Asks, from any thread, whether the client is still there (false once it has closed its
    /// side of the connection): work that would be wasted on it can be dropped.
    std::function<bool()> stillThere() const;

private:
    friend class PoolWork;

    Connection& conn_;
    std::vector<std::string>& context_;
    bool armed_ = false;
};

/// One handler signature for every route.
using Handler = Task<void> (*)(Exchange&);

/// Who may send a route's requests: anyone, or (for the routes that change the shared folder)
/// no page of another site.
enum class Origin { Any, SameSite };

} // namespace tarnu
