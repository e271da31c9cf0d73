// A connection's bytes, plain or through TLS. The connection chooses its stream once, when it
// starts (plain, or TLS once a handshake begins), and from then on reads, writes, sends files
// and closes through this interface alone: no layer above asks which one it holds.
#pragma once

#include "exchange.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <sys/types.h>

namespace tarnu {

class ByteStream {
public:
    using Socket = boost::asio::ip::tcp::socket;

    explicit ByteStream(Socket& socket) : socket_(socket) {}
    virtual ~ByteStream() = default;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    /// What a read that may not wait found: bytes, nothing yet, or the end of the connection.
    enum class Found { Bytes, Nothing, End };
    /// Reads what has arrived into `into` without waiting; sets `got` when it found bytes.
    /// `afterWait`: the socket was just reported readable.
    virtual Found readNow(boost::asio::mutable_buffer into, bool afterWait, std::size_t& got) = 0;
    /// Reads at least one byte into `into`, waiting for it; asio's eof at the stream's end.
    virtual Task<std::size_t> readSome(boost::asio::mutable_buffer into,
                                       boost::system::error_code& ec) = 0;
    /// Writes every byte of `buffers`, in order.
    virtual Task<void> writeAll(std::span<const boost::asio::const_buffer> buffers,
                                boost::system::error_code& ec) = 0;
    /// Sends `prefix` (a response head not yet sent), then `length` bytes of the open file
    /// `fd` from `offset`; `sent` counts the bytes that left. Throws Failure when the file
    /// ends early or cannot be read; returns the connection's error, if any.
    virtual Task<boost::system::error_code> sendFile(std::string_view prefix, int fd,
                                                     std::uint64_t offset, std::uint64_t length,
                                                     std::uint64_t& sent) = 0;
    /// Ends the stream's own protocol (TLS's closing alert) if the socket takes it at once;
    /// never waits.
    virtual void closeNotify() {}

protected:
    /// What handing one piece of a file to the kernel came to: bytes taken, or a wait for
    /// the socket, or an error. No bytes, no wait and no error: the file ended.
    struct Piece {
        std::size_t Bytes = 0;
        bool Wait = false;
        Socket::wait_type WaitFor = Socket::wait_write;
        boost::system::error_code Error = {};
    };
    /// Hands up to `size` bytes of `fd` from `offset` to the kernel without waiting.
    virtual Piece sendPiece(int fd, off_t offset, std::size_t size) = 0;
    /// The one sendfile loop: the file in bounded pieces through sendPiece, letting the loop's
    /// other connections run between pieces and waiting whenever the socket is full.
    Task<boost::system::error_code> sendPieces(int fd, std::uint64_t offset, std::uint64_t length,
                                               std::uint64_t& sent);

    Socket& socket_;
};

/// Plain HTTP: the socket itself.
class PlainStream final : public ByteStream {
public:
    using ByteStream::ByteStream;

    Found readNow(boost::asio::mutable_buffer into, bool afterWait, std::size_t& got) override;
    Task<std::size_t> readSome(boost::asio::mutable_buffer into,
                               boost::system::error_code& ec) override;
    Task<void> writeAll(std::span<const boost::asio::const_buffer> buffers,
                        boost::system::error_code& ec) override;
    /// The head goes with MSG_MORE, so that it leaves in the same packets as the file's first
    /// bytes.
    Task<boost::system::error_code> sendFile(std::string_view prefix, int fd, std::uint64_t offset,
                                             std::uint64_t length, std::uint64_t& sent) override;

private:
    Piece sendPiece(int fd, off_t offset, std::size_t size) override;
};

} // namespace tarnu
