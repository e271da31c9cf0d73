/*
 * Carries HTTP over TLS by driving an OpenSSL connection directly on the socket's descriptor, kept
 * non-blocking, and turning OpenSSL's want-read and want-write answers into waits on the socket.
 * read, write, handshake and sendPiece all hand their failures to outcome, which sorts them the
 * same way. handshake must finish before data moves, and it also records whether the kernel took
 * over sending. That decides how sendFile sends a file: through SSL_sendfile pieces, or through a
 * user-space buffer filled with pread. startsTls stands apart: it peeks at a connection's first
 * byte to tell a TLS client from a plain HTTP one, which gets a 400 answer.
 */
#include "tls_stream.hpp"

#include "failure.hpp"
#include "log.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tarnu {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// A file goes through user space in pieces this large: one read(2) of the file feeds sixteen
// full records.
constexpr std::size_t kFilePiece = 256 * 1024;

// The first byte of a TLS record that carries a handshake message.
constexpr unsigned char kHandshakeRecord = 0x16;

// The body of the answer to plain HTTP; notTlsAnswer takes its size for Content-Length, so the
// header and the body always agree.
constexpr std::string_view kNotTlsBody =
    "400 Bad Request: this port speaks HTTPS; use an https:// address\n";

// GCC12: string-bugs. Appended piece by piece: made with "literal" + std::string, the same text
// gets a false out-of-bounds copy report (-Warray-bounds) at -O3.
std::string notTlsAnswer() {
    std::string answer = "HTTP/1.1 400 Bad Request\r\n"
                         "Content-Type: text/plain; charset=utf-8\r\n"
                         "Content-Length: ";
    answer += std::to_string(kNotTlsBody.size());
    answer += "\r\nConnection: close\r\n\r\n";
    answer += kNotTlsBody;
    return answer;
}

} // namespace

// The shared context pointer is kept so the context outlives its SSL object even after a reload
// replaces it. SSL_set_fd makes OpenSSL read and write the socket itself, beside asio.
TlsStream::TlsStream(Socket& socket, TlsContextPtr ctx) : ByteStream(socket), ctx_(std::move(ctx)) {
    ssl_ = SSL_new(ctx_.get());
    if (ssl_ == nullptr || SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
        ERR_clear_error();
        throw TlsError("cannot start TLS on a connection");
    }
    // Server side: the first SSL_do_handshake waits for the client's hello.
    SSL_set_accept_state(ssl_);
    // OpenSSL calls the socket itself, and must find it non-blocking to come back at once.
    if (!socket_.native_non_blocking())
        socket_.native_non_blocking(true);
}

TlsStream::~TlsStream() {
    SSL_free(ssl_);
}

TlsStream::Outcome TlsStream::outcome(int result) {
    // errno is saved first, because the OpenSSL calls below may change it. Peer close-notify
    // becomes eof; a system failure with errno 0, ECONNRESET or EPIPE becomes connection_reset;
    // any other OpenSSL failure takes its first queued code in the ssl category.
    int saved = errno;
    int err = SSL_get_error(ssl_, result);
    switch (err) {
    case SSL_ERROR_WANT_READ:
        return {Want::Read};
    case SSL_ERROR_WANT_WRITE:
        return {Want::Write};
    case SSL_ERROR_ZERO_RETURN:
        return {Want::Error, 0, asio::error::eof};
    case SSL_ERROR_SYSCALL: {
        ERR_clear_error();
        if (saved == 0 || saved == ECONNRESET || saved == EPIPE)
            return {Want::Error, 0, asio::error::connection_reset};
        return {Want::Error, 0, error_code(saved, boost::system::system_category())};
    }
    default: {
        unsigned long code = ERR_get_error();
        ERR_clear_error();
        return {Want::Error, 0,
                error_code(static_cast<int>(code), asio::error::get_ssl_category())};
    }
    }
}

TlsStream::Outcome TlsStream::read(void* data, std::size_t size) {
    // The error queue and errno are cleared so outcome sees only this call's cause. SSL_read takes
    // an int, so a larger buffer just gets a short read: a 3 GiB buffer gets at most INT_MAX
    // bytes.
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (n > 0)
        return {Want::Done, static_cast<std::size_t>(n)};
    return outcome(n);
}

TlsStream::Outcome TlsStream::write(const void* data, std::size_t size) {
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (n > 0)
        return {Want::Done, static_cast<std::size_t>(n)};
    return outcome(n);
}

asio::awaitable<error_code> TlsStream::handshake() {
    // Each want-read or want-write waits for that readiness and tries again. A handshake failure
    // or a failed wait ends the loop with its error.
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int rc = SSL_do_handshake(ssl_);
        if (rc == 1)
            break;
        Outcome next = outcome(rc);
        if (next.Next == Want::Error)
            co_return next.Error;
        error_code ec;
        co_await socket_.async_wait(next.Next == Want::Read ? Socket::wait_read
                                                            : Socket::wait_write,
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return ec;
    }
    // Positive only when the kernel took over the send side; sendFile picks its path by this.
    kernelSends_ = BIO_get_ktls_send(SSL_get_wbio(ssl_)) > 0;
    co_return error_code{};
}

ByteStream::Found TlsStream::readNow(asio::mutable_buffer into, bool afterWait, std::size_t& got) {
    // Without a wait, a read is tried only when OpenSSL already holds bytes, so nothing touches
    // the socket for nothing. A want answer after a wait reads as Nothing; an error reads as End.
    if (!afterWait && SSL_has_pending(ssl_) == 0)
        return Found::Nothing;
    Outcome result = read(into.data(), into.size());
    if (result.Next == Want::Done) {
        got = result.Bytes;
        return got > 0 ? Found::Bytes : Found::Nothing;
    }
    return result.Next == Want::Error ? Found::End : Found::Nothing;
}

Task<std::size_t> TlsStream::readSome(asio::mutable_buffer into, error_code& ec) {
    // Goes through this stream's own async_read_some and async_write, not the socket's, so every
    // byte passes through TLS.
    co_return co_await async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
}

Task<void> TlsStream::writeAll(std::span<const asio::const_buffer> buffers, error_code& ec) {
    co_await asio::async_write(*this, buffers, asio::redirect_error(asio::use_awaitable, ec));
}

ByteStream::Piece TlsStream::sendPiece(int fd, off_t offset, std::size_t size) {
    ERR_clear_error();
    errno = 0;
    // A negative result goes through outcome. A want becomes a Piece asking to wait on the
    // direction OpenSSL named; an error is carried with wait_write.
    ossl_ssize_t sent = SSL_sendfile(ssl_, fd, offset, size, 0);
    if (sent > 0)
        return {static_cast<std::size_t>(sent)};
    if (sent == 0)
        return {};
    Outcome next = outcome(static_cast<int>(sent));
    if (next.Next == Want::Error)
        return {0, false, Socket::wait_write, next.Error};
    return {0, true, next.Next == Want::Read ? Socket::wait_read : Socket::wait_write};
}

Task<error_code> TlsStream::sendFile(std::string_view prefix, int fd, std::uint64_t offset,
                                     std::uint64_t length, std::uint64_t& sent) {
    error_code ec;
    off_t off = static_cast<off_t>(offset);
    std::uint64_t left = length;

    if (kernelSends_) {
        // With kernel TLS the head goes out as ordinary records first, then the file in kernel
        // pieces.
        if (!prefix.empty()) {
            co_await asio::async_write(*this, asio::buffer(prefix.data(), prefix.size()),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return ec;
            sent += prefix.size();
        }
        co_return co_await sendPieces(fd, offset, length, sent);
    }

    // Through user space: the head, then the file, in pieces of kFilePiece; the head shares
    // the first records with the file's first bytes.
    std::vector<char> piece(
        static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, prefix.size() + length)));
    // The buffer holds min(256 KiB, head + length). For a 300-byte head and a 1000-byte file it is
    // 1300 bytes: the head is staged, 1000 bytes are read in after it, and one write sends both.
    std::size_t staged = std::min(prefix.size(), piece.size());
    std::copy_n(prefix.data(), staged, piece.data());
    std::string_view rest = prefix.substr(staged); // a head larger than a piece
    bool first = true;
    while (left > 0 || staged > 0 || !rest.empty()) {
        // File bytes are read only once no head remains, so they never go ahead of it. pread at an
        // explicit offset leaves the descriptor's position alone. A file shorter than length
        // cannot be made up for, so it throws.
        while (left > 0 && staged < piece.size() && rest.empty()) {
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size() - staged));
            ssize_t n = ::pread(fd, piece.data() + staged, want, off);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw Failure("read: " + errorReason(errno));
            if (n == 0)
                throw Failure("read: file ended before its expected length");
            staged += static_cast<std::size_t>(n);
            off += n;
            left -= static_cast<std::uint64_t>(n);
        }
        // Every piece after the first yields to the executor first, so one large file does not
        // hold back other connections.
        if (!first)
            co_await asio::post(socket_.get_executor(), asio::use_awaitable);
        first = false;
        co_await asio::async_write(*this, asio::buffer(piece.data(), staged),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return ec;
        sent += staged;
        staged = 0;
        // A head larger than a piece goes out in piece-sized parts before any file byte is read.
        if (!rest.empty()) {
            staged = std::min(rest.size(), piece.size());
            std::copy_n(rest.data(), staged, piece.data());
            rest.remove_prefix(staged);
        }
    }
    co_return ec;
}

void TlsStream::closeNotify() {
    ERR_clear_error();
    // Close-notify is sent only after a finished handshake. Its result is ignored, and the queue
    // is cleared so nothing is left for the next OpenSSL call on this thread.
    if (SSL_is_init_finished(ssl_))
        SSL_shutdown(ssl_);
    ERR_clear_error();
}

asio::awaitable<bool> startsTls(tcp::socket& socket) {
    error_code ec;
    unsigned char first = 0;
    for (;;) {
        co_await socket.async_wait(tcp::socket::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return false;
        // MSG_PEEK leaves the byte in place for the handshake to read. EAGAIN after readiness
        // waits again; a close or any other error gives false.
        ssize_t n = ::recv(socket.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0)
            break;
        if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            co_return false; // gone before saying anything
    }
    if (first == kHandshakeRecord)
        co_return true;

    logLine("http: plain HTTP on the HTTPS port refused");
    std::string answer = notTlsAnswer();
    co_await asio::async_write(socket, asio::buffer(answer),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return false;
    // Closing a socket with unread bytes sends a reset, which may destroy the answer before
    // the client has read it: stop sending, then read what the client sent until it closes
    // (a bounded amount).
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> sink(4096);
    std::size_t drained = 0;
    // Reads and throws away at most 1 MiB from the client, and stops early on any error, end of
    // stream included.
    while (drained < (1u << 20)) {
        std::size_t got = co_await socket.async_read_some(
            asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
        drained += got;
    }
    co_return false;
}

} // namespace tarnu
