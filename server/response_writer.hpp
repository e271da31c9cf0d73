// The response to one request, as it goes onto the socket: status, headers and every framing
// decision (declared length, chunks, or the end of the connection; no body for HEAD, 204 and
// 304; "100 Continue"; file bodies by sendfile; a response abandoned half-way).
#pragma once

#include "exchange.hpp"

#include <boost/asio/buffer.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnu {

class ByteStream;

class ResponseWriter {
public:
    ResponseWriter() = default;
    ResponseWriter(const ResponseWriter&) = delete;
    ResponseWriter& operator=(const ResponseWriter&) = delete;

    /// Writes onto `stream`, the connection's, which outlives the writer; set before the first
    /// response.
    void useStream(ByteStream& stream) { stream_ = &stream; }

    /// Starts the response to a new request: status 200, no headers, nothing sent. `head`: the
    /// request is HEAD (framing headers, no body); `http10`: the client speaks HTTP/1.0;
    /// `keepAlive`: the client lets the connection persist; `expectContinue`: it waits for
    /// "100 Continue" before it sends its body.
    void begin(bool head, bool http10, bool keepAlive, bool expectContinue);

    /// Sets the status; once the response has begun a different status is ignored and noted
    /// in the log.
    void setStatus(int code);
    /// Replaces every value of a header; like addHeader, ignored once the response has begun.
    void setHeader(std::string_view name, std::string_view value);
    void addHeader(std::string_view name, std::string_view value);

    /// The status of the response (the one sent, once it has begun).
    int status() const { return status_; }
    /// True when the request is HEAD: the answer is the header alone.
    bool headerOnly() const { return head_; }
    /// Makes the status line and headers now (they leave with the first body bytes, or at
    /// finish); nothing changes them after this.
    void commit();
    /// True once the status line and headers have been made.
    bool started() const { return started_; }
    /// True when the body goes out in chunks.
    bool chunked() const { return chunked_; }
    /// True once the response has ended, whole or abandoned.
    bool finished() const { return finished_; }
    /// True once a write failed: the peer has gone and nothing more is written.
    bool broken() const { return broken_; }
    /// True while the connection can take another request after this response.
    bool keepAlive() const { return keepAlive_; }
    /// Closes the connection once this response ends.
    void closeConnection() { keepAlive_ = false; }
    /// Ends the response as broken: no terminating chunk and the connection closes.
    void abandon();
    /// Frees what the last response held, for a connection that now waits for its next request.
    void release();

    /// Body bytes: the first call makes the header (chunked, or close-delimited for HTTP/1.0,
    /// unless Content-Length was set; the content type sniffed from these bytes if none was
    /// set) and sends it with them. Throws PeerGone when the peer has gone.
    Task<void> write(std::string_view data);
    /// A whole response with Content-Length: status, then body.
    Task<void> reply(int code, std::string_view body);
    /// `length` bytes of the open file `fd` from `offset`, in bounded pieces (see ByteStream).
    Task<void> sendFile(int fd, std::uint64_t offset, std::uint64_t length);
    /// Ends the response: the header if nothing was written, the last chunk if chunked.
    Task<void> finish();

    /// A redirect to `location` (already a valid URL), with a small HTML page linking to it
    /// when `withPage` (for GET and HEAD alike, so that both announce one length), else with
    /// an empty body.
    Task<void> redirect(int code, std::string_view location, bool withPage);
    /// A plain-text answer of the HTTP layer itself; whatever the response held is dropped.
    Task<void> replyPlain(int code, std::string_view body);
    /// Sends "100 Continue" once, when the client asked for it and before its body is read.
    Task<void> continueIfExpected();
    /// An interim (1xx) response with `headers`; nothing to an HTTP/1.0 client (which knows no
    /// interim responses) nor once the final response has begun.
    Task<void> interim(int code, const std::vector<std::pair<std::string, std::string>>& headers);

private:
    void reset();
    std::optional<std::string_view> header(std::string_view name) const;
    void removeHeader(std::string_view name);
    bool bodyAllowed() const;
    void makeHeaderBlock(std::string_view firstBytes);
    Task<void> flushHeader();
    Task<void> writeAll(std::string_view bytes);
    Task<void> writeAll(std::span<const boost::asio::const_buffer> buffers);
    [[noreturn]] void breakOff(const std::string& why);

    ByteStream* stream_ = nullptr;
    int status_ = 200;
    std::vector<std::pair<std::string, std::string>> headers_;
    // The header block made but not yet sent: it leaves with the first body bytes.
    std::string headBlock_;
    bool head_ = false;
    bool http10_ = false;
    bool expectContinue_ = false;
    bool started_ = false;
    bool chunked_ = false;
    bool finished_ = false;
    bool keepAlive_ = true;
    // A write failed: the peer is gone and nothing more is written. Asio stops trying a write
    // at once after one that failed, and waits for the socket to become writable, an edge that
    // a reset socket whose writability was already reported never gives again: a second write
    // would wait for ever and hold the connection.
    bool broken_ = false;
};

} // namespace tarnu
