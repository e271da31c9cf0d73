/*
 * Builds and sends one HTTP/1.1 response at a time onto a ByteStream, keeping status, headers and
 * framing flags as member state between calls. begin resets that state for each request, and the
 * setters gather headers until makeHeaderBlock fixes the framing (declared length, chunked, or
 * close for HTTP/1.0) and renders the head into headBlock_. The head is not sent alone when body
 * bytes follow: write and sendFile send it with their first bytes, while finish and flushHeader
 * send it by itself. Writes other than the file's go through writeAll, which marks the writer
 * broken and throws PeerGone on the first failure, so every later write throws at once.
 */
#include "response_writer.hpp"

#include "byte_stream.hpp"
#include "failure.hpp"
#include "lib/escape.hpp"
#include "lib/http_date.hpp"
#include "lib/mime.hpp"
#include "lib/text.hpp"
#include "log.hpp"
#include "metrics.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

namespace tarnu {

namespace asio = boost::asio;

namespace {

// A code not listed gets the generic phrase "Status"; the phrase is only text in the status line,
// so the number is still sent as given.
std::string_view reasonPhrase(int code) {
    switch (code) {
    case 100:
        return "Continue";
    case 104:
        return "Upload Resumption Supported";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 410:
        return "Gone";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 422:
        return "Unprocessable Content";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 507:
        return "Insufficient Storage";
    default:
        return "Status";
    }
}

// The Date header changes once a second; each thread keeps its own copy.
const std::string& httpNow() {
    // Starting at 0 makes the first call on each thread format the date; later calls within the
    // same second return the stored string unchanged.
    thread_local std::time_t cachedAt = 0;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        cached = formatHttpDate(now);
        cachedAt = now;
    }
    return cached;
}

std::string chunkSizeLine(std::uint64_t size) {
    char buf[24];
    // 24 bytes hold the at most 16 hex digits of any 64-bit size; for example, 1000 becomes
    // "3e8\r\n".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, size, 16);
    return std::string(buf, end) + "\r\n";
}

// Appends `value` to `out`, a carriage return or line feed going out as a space.
void appendHeaderSafe(std::string& out, std::string_view value) {
    // Only the bytes appended here are scanned, from `at` on, so what `out` already held is left
    // as it was.
    std::size_t at = out.size();
    out.append(value);
    std::replace_if(
        out.begin() + static_cast<std::ptrdiff_t>(at), out.end(),
        [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

} // namespace

//------------------------------------------------------------------------------ state

void ResponseWriter::begin(bool head, bool http10, bool keepAlive, bool expectContinue) {
    // reset runs before the flags are stored; broken_ and stream_ are not touched, so after a
    // failed write every later response on this writer still throws.
    reset();
    head_ = head;
    http10_ = http10;
    keepAlive_ = keepAlive;
    expectContinue_ = expectContinue;
}

void ResponseWriter::reset() {
    status_ = 200;
    headers_.clear();
    headBlock_.clear();
    // keepAlive_ and expectContinue_ are left alone, so replyPlain, which calls reset, keeps what
    // begin recorded for the request.
    started_ = chunked_ = finished_ = false;
}

void ResponseWriter::release() {
    // Swapped with empty ones: assigning {} would keep the storage.
    std::vector<std::pair<std::string, std::string>>().swap(headers_);
    std::string().swap(headBlock_);
}

void ResponseWriter::setStatus(int code) {
    // Once the head is made, repeating the same status is silent; only a different one is logged.
    if (started_) {
        if (code != status_)
            logLine("http: response already begun with status " + std::to_string(status_) +
                    ", status " + std::to_string(code) + " ignored");
        return;
    }
    status_ = code;
}

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
    if (started_)
        return;
    // Every earlier value, matched without regard to case, is dropped first, so exactly one value
    // remains, at the end of the list.
    removeHeader(name);
    headers_.emplace_back(std::string(name), std::string(value));
}

void ResponseWriter::addHeader(std::string_view name, std::string_view value) {
    if (!started_)
        headers_.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string_view> ResponseWriter::header(std::string_view name) const {
    // The first match wins; the view points into headers_ and holds only until that vector
    // changes.
    for (const auto& [k, v] : headers_)
        if (equalsIgnoringCase(k, name))
            return std::string_view(v);
    return std::nullopt;
}

void ResponseWriter::removeHeader(std::string_view name) {
    std::erase_if(headers_, [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
}

void ResponseWriter::abandon() {
    // finish returns at once on finished_, so an abandoned chunked response never gets its
    // terminating chunk.
    finished_ = true;
    keepAlive_ = false;
}

void ResponseWriter::commit() {
    if (!started_)
        makeHeaderBlock({});
}

bool ResponseWriter::bodyAllowed() const {
    // Interim codes (below 200), 204 and 304 carry no body; for example, 100 gives false and 200
    // gives true.
    return status_ >= 200 && status_ != 204 && status_ != 304;
}

//------------------------------------------------------------------------------ framing

// Decides the framing and makes the status line and headers; `firstBytes` decides the content
// type when none was set.
void ResponseWriter::makeHeaderBlock(std::string_view firstBytes) {
    // Sniffing needs bytes: commit, finish and sendFile pass an empty view, so they add no
    // Content-Type.
    if (!header("Content-Type") && bodyAllowed() && !firstBytes.empty())
        headers_.emplace_back("Content-Type", sniffContentType(firstBytes));
    // A body of unknown length goes chunked, or to an HTTP/1.0 client ends with the
    // connection. The answer to HEAD announces the same framing and sends no body, so its
    // connection stays.
    if (!header("Content-Length") && bodyAllowed()) {
        if (!http10_)
            chunked_ = true;
        else if (!head_)
            keepAlive_ = false;
    }
    // Set before rendering, so that every later setHeader, addHeader or setStatus change is
    // ignored.
    started_ = true;
    // Appended piece by piece into one buffer: this runs for every response.
    std::string out;
    out.reserve(256);
    out += "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    out += reasonPhrase(status_);
    out += "\r\n";
    if (!header("Date")) {
        out += "Date: ";
        out += httpNow();
        out += "\r\n";
    }
    for (const auto& [k, v] : headers_) {
        out += k;
        out += ": ";
        appendHeaderSafe(out, v);
        out += "\r\n";
    }
    if (chunked_)
        out += "Transfer-Encoding: chunked\r\n";
    // An HTTP/1.0 client closes after the answer unless told that the connection stays.
    if (!keepAlive_)
        out += "Connection: close\r\n";
    else if (http10_)
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    headBlock_ = std::move(out);
}

Task<void> ResponseWriter::flushHeader() {
    if (!headBlock_.empty()) {
        // The member is emptied before the await, so a second flush, or a write that follows,
        // sends nothing twice; clear() is needed because a moved-from string has an unspecified
        // value.
        std::string block = std::move(headBlock_);
        headBlock_.clear();
        co_await writeAll(std::string_view(block));
    }
}

// GCC12: coroutine-array-init (buffers are gathered in named vectors)
Task<void> ResponseWriter::write(std::string_view data) {
    if (!started_)
        makeHeaderBlock(data);
    // Empty data must not be framed, since an empty chunk would be the size line "0", which ends
    // the chunked body; the head still goes out.
    if (head_ || !bodyAllowed() || data.empty()) {
        co_await flushHeader();
        co_return;
    }
    // Head, size line, data and closing CRLF leave in one gathered write; block and sizeLine are
    // locals so their buffers stay alive across the await.
    std::vector<asio::const_buffer> bufs;
    std::string block = std::move(headBlock_);
    headBlock_.clear();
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
    co_await writeAll(std::span<const asio::const_buffer>(bufs));
}

Task<void> ResponseWriter::reply(int code, std::string_view body) {
    // After the head is out, only the body is written: no Content-Length and no finish, so the
    // caller must still end the response.
    if (started_) {
        setStatus(code);
        co_await write(body);
        co_return;
    }
    status_ = code;
    if (bodyAllowed()) {
        // Any length the caller set is replaced by the body's; a body "abc" gives Content-Length:
        // 3.
        removeHeader("Content-Length");
        headers_.emplace_back("Content-Length", std::to_string(body.size()));
    }
    co_await write(body);
    co_await finish();
}

// The head (and a chunk's size line) leaves with the file's first bytes; the stream picks how
// the file goes.
Task<void> ResponseWriter::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
    if (!started_)
        makeHeaderBlock({});
    if (head_ || !bodyAllowed() || length == 0) {
        co_await flushHeader();
        co_return;
    }
    // The file goes through stream_->sendFile rather than writeAll, so the broken check is
    // repeated here.
    if (broken_)
        throw PeerGone("sendfile: the connection is broken", true);
    std::string prefix = std::move(headBlock_);
    headBlock_.clear();
    if (chunked_)
        prefix += chunkSizeLine(length);
    std::uint64_t sent = 0;
    boost::system::error_code ec = co_await stream_->sendFile(prefix, fd, offset, length, sent);
    // sent is counted even when the transfer failed part-way, before breakOff throws.
    countBytesOut(sent);
    if (ec)
        breakOff("sendfile: " + ec.message());
    // Closes the chunk whose size line went out in the prefix.
    if (chunked_)
        co_await writeAll(std::string_view("\r\n"));
}

Task<void> ResponseWriter::finish() {
    if (finished_)
        co_return;
    if (!started_) {
        // An explicit length of 0 keeps makeHeaderBlock from choosing chunked framing, or closing
        // the connection of an HTTP/1.0 client, for an empty body.
        if (!header("Content-Length") && bodyAllowed())
            headers_.emplace_back("Content-Length", "0");
        makeHeaderBlock({});
    }
    co_await flushHeader();
    // Set only after the head went out: if that write throws, the response stays unfinished.
    finished_ = true;
    // HEAD announces chunked framing but sends no body, so no terminating chunk either.
    if (chunked_ && !head_)
        co_await writeAll(std::string_view("0\r\n\r\n"));
}

//------------------------------------------------------------------------------ layer's own answers

Task<void> ResponseWriter::redirect(int code, std::string_view location, bool withPage) {
    setHeader("Location", location);
    std::string body;
    if (withPage) {
        setHeader("Content-Type", "text/html; charset=utf-8");
        // The link text is the reason phrase; for example, 301 gives "Moved Permanently". Without
        // the page the body is empty and reply declares a length of 0.
        body = "<a href=\"" + escapeHtmlBasic(location) + "\">" + std::string(reasonPhrase(code)) +
               "</a>.\n";
    }
    co_await reply(code, body);
}

Task<void> ResponseWriter::replyPlain(int code, std::string_view body) {
    // reset also clears started_, so reply renders a fresh head with only this Content-Type and
    // the length.
    reset();
    headers_.emplace_back("Content-Type", "text/plain; charset=utf-8");
    co_await reply(code, body);
}

Task<void> ResponseWriter::continueIfExpected() {
    if (!expectContinue_)
        co_return;
    // Cleared before the write, so even a failed attempt is never repeated by a second call.
    expectContinue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await writeAll(kContinue);
}

Task<void>
ResponseWriter::interim(int code, const std::vector<std::pair<std::string, std::string>>& headers) {
    // HEAD requests get no interim response either.
    if (http10_ || started_ || head_)
        co_return;
    std::string block = "HTTP/1.1 " + std::to_string(code) + " ";
    block += reasonPhrase(code);
    block += "\r\n";
    for (const auto& [k, v] : headers) {
        block += k;
        block += ": ";
        appendHeaderSafe(block, v);
        block += "\r\n";
    }
    block += "\r\n";
    co_await writeAll(std::string_view(block));
}

//------------------------------------------------------------------------------ stream

Task<void> ResponseWriter::writeAll(std::string_view bytes) {
    // A single view is wrapped as a one-element buffer list so that one path does the check, the
    // write and the counting.
    asio::const_buffer one(bytes.data(), bytes.size());
    co_await writeAll(std::span(&one, 1));
}

Task<void> ResponseWriter::writeAll(std::span<const asio::const_buffer> buffers) {
    if (broken_)
        throw PeerGone("write: the connection is broken", true);
    boost::system::error_code ec;
    co_await stream_->writeAll(buffers, ec);
    if (ec)
        breakOff("write: " + ec.message());
    // Reached only on success, since breakOff throws before it.
    countBytesOut(asio::buffer_size(buffers));
}

void ResponseWriter::breakOff(const std::string& why) {
    broken_ = true;
    // The connection is not reused after a failed write.
    keepAlive_ = false;
    throw PeerGone(why, true);
}

} // namespace tarnu
