/*
 * Moves a connection's bytes over a plain socket: reads that never wait, reads and writes through
 * asio coroutines, and file sends through the kernel's sendfile. A file send pushes the response
 * head first, then runs the shared sendPieces loop. In that loop sendPiece reports each piece as
 * bytes taken, a wait for the socket or an error, and sendPieces turns these into progress, an
 * asio wait or an early return.
 */
#include "byte_stream.hpp"

#include "failure.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <sys/sendfile.h>
#include <sys/socket.h>

namespace tarnu {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Largest piece handed to the kernel at once, so that one fast download cannot hold a thread of
// the loop for long: the coroutine yields between pieces.
constexpr std::uint64_t kSendfilePiece = 2 << 20;

} // namespace

// Each piece is at most 2 MiB, so a 5 MiB file goes as 2, 2 and 1 MiB. A post between pieces lets
// handlers already queued on the socket's executor run first, and no post follows the last piece.
// `sent` grows with every piece, so a caller can see how far a failed send got.
Task<error_code> ByteStream::sendPieces(int fd, std::uint64_t offset, std::uint64_t length,
                                        std::uint64_t& sent) {
    error_code ec;
    auto at = static_cast<off_t>(offset);
    std::uint64_t left = length;
    while (left > 0) {
        Piece piece = sendPiece(fd, at, static_cast<std::size_t>(std::min(left, kSendfilePiece)));
        if (piece.Bytes > 0) {
            at += static_cast<off_t>(piece.Bytes);
            left -= piece.Bytes;
            sent += piece.Bytes;
            if (left > 0)
                co_await asio::post(socket_.get_executor(), asio::use_awaitable);
            continue;
        }
        if (piece.Error)
            co_return piece.Error;
        // Zero bytes with no error and no wait means sendfile met the file's end before `length`
        // was sent. That is a fault of the file rather than of the connection, so it throws
        // instead of returning an error code.
        if (!piece.Wait)
            throw Failure("sendfile: file ended before its expected length");
        co_await socket_.async_wait(piece.WaitFor, asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return ec;
    }
    co_return ec;
}

//------------------------------------------------------------------------------ plain

ByteStream::Found PlainStream::readNow(asio::mutable_buffer into, bool /*afterWait*/,
                                       std::size_t& got) {
    for (;;) {
        ssize_t n = ::recv(socket_.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return Found::Bytes;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Found::Nothing;
        // A return of 0 is the peer's orderly close, and any error other than EINTR or EAGAIN is
        // reported as End as well.
        return Found::End;
    }
}

Task<std::size_t> PlainStream::readSome(asio::mutable_buffer into, error_code& ec) {
    co_return co_await socket_.async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
}

Task<void> PlainStream::writeAll(std::span<const asio::const_buffer> buffers, error_code& ec) {
    co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
}

Task<error_code> PlainStream::sendFile(std::string_view prefix, int fd, std::uint64_t offset,
                                       std::uint64_t length, std::uint64_t& sent) {
    // sendfile takes no per-call flag to avoid waiting, so the socket itself must be non-blocking
    // for sendPiece to get EAGAIN instead of holding a loop thread.
    if (!socket_.native_non_blocking())
        socket_.native_non_blocking(true);
    if (!prefix.empty()) {
        // This is a single attempt that never waits; a partial or refused send leaves the rest to
        // writeAll below. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        ssize_t n = ::send(socket_.native_handle(), prefix.data(), prefix.size(),
                           MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            prefix.remove_prefix(static_cast<std::size_t>(n));
            sent += static_cast<std::uint64_t>(n);
        }
    }
    if (!prefix.empty()) {
        error_code ec;
        asio::const_buffer rest(prefix.data(), prefix.size());
        co_await writeAll(std::span(&rest, 1), ec);
        if (ec)
            co_return ec;
        sent += prefix.size();
    }
    co_return co_await sendPieces(fd, offset, length, sent);
}

ByteStream::Piece PlainStream::sendPiece(int fd, off_t offset, std::size_t size) {
    for (;;) {
        off_t at = offset;
        ssize_t n = ::sendfile(socket_.native_handle(), fd, &at, size);
        if (n >= 0)
            return {static_cast<std::size_t>(n)};
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {0, true, Socket::wait_write};
        return {0, false, Socket::wait_write, error_code(errno, boost::system::system_category())};
    }
}

} // namespace tarnu
