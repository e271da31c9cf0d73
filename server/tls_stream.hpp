// One HTTPS connection: OpenSSL reads and writes the connection's own socket, and the stream
// waits for the socket through Asio whenever OpenSSL asks to, so a loop never blocks. Because
// OpenSSL holds the socket itself, it can hand the record layer to the kernel, and files then
// go out with sendfile.
#pragma once

#include "byte_stream.hpp"
#include "tls_context.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnu {

/// A TLS server stream over a connected socket it does not own: the connection's ByteStream
/// once a handshake begins, and an Asio AsyncReadStream and AsyncWriteStream for its own
/// writes. One read and one write at most may be under way at a time.
class TlsStream final : public ByteStream {
public:
    // Asio's names for a stream's parts, here and below.
    using executor_type = Socket::executor_type; // NOLINT(readability-identifier-naming)

    /// Makes the connection's TLS state from `ctx`, which it keeps alive. Throws TlsError when
    /// OpenSSL cannot.
    TlsStream(Socket& socket, TlsContextPtr ctx);
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() { // NOLINT(readability-identifier-naming)
        return socket_.get_executor();
    }

    /// The server's side of the handshake. An error names OpenSSL's reason.
    boost::asio::awaitable<boost::system::error_code> handshake();

    /// True once the kernel encrypts what this connection sends (known after the handshake).
    bool kernelSends() const { return kernelSends_; }

    /// Without a wait just reported, only what OpenSSL already holds decrypted: a call into
    /// OpenSSL would cost a read of the socket that finds nothing.
    Found readNow(boost::asio::mutable_buffer into, bool afterWait, std::size_t& got) override;
    Task<std::size_t> readSome(boost::asio::mutable_buffer into,
                               boost::system::error_code& ec) override;
    Task<void> writeAll(std::span<const boost::asio::const_buffer> buffers,
                        boost::system::error_code& ec) override;
    /// With sendfile when the kernel encrypts, else read in large pieces and written in full
    /// records; the head shares the first records with the file's first bytes.
    Task<boost::system::error_code> sendFile(std::string_view prefix, int fd, std::uint64_t offset,
                                             std::uint64_t length, std::uint64_t& sent) override;
    /// Sends the closing alert if the socket takes it at once; never waits.
    void closeNotify() override;

    //------------------------------------------------------------------ Asio streams

    template <class MutableBuffers, class Token>
    auto async_read_some( // NOLINT(readability-identifier-naming)
        const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            Op<ReadStep<MutableBuffers>>{this, {buffers}}, token, socket_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some( // NOLINT(readability-identifier-naming)
        const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            Op<WriteStep<ConstBuffers>>{this, {buffers}}, token, socket_);
    }

private:
    // What one call into OpenSSL came to: done (with a count), or wait for the socket, or an
    // error.
    enum class Want { Done, Read, Write, Error };
    struct Outcome {
        Want Next;
        std::size_t Bytes = 0;
        boost::system::error_code Error = {};
    };

    Outcome read(void* data, std::size_t size);
    Outcome write(const void* data, std::size_t size);
    Outcome outcome(int result);
    Piece sendPiece(int fd, off_t offset, std::size_t size) override;

    // A record holds at most 16 KiB: small buffers of one write (head, chunk line, body,
    // chunk end) are gathered up to that, so they leave in one record, not four.
    static constexpr std::size_t kRecord = 16 * 1024;

    template <class Buffers>
    struct ReadStep {
        Buffers Sequence;
        Outcome operator()(TlsStream& s) {
            for (auto it = boost::asio::buffer_sequence_begin(Sequence);
                 it != boost::asio::buffer_sequence_end(Sequence); ++it) {
                boost::asio::mutable_buffer b(*it);
                if (b.size() > 0)
                    return s.read(b.data(), b.size());
            }
            return {Want::Done};
        }
    };

    template <class Buffers>
    struct WriteStep {
        Buffers Sequence;
        std::string Staged = {}; // gathered small buffers, the same bytes on every retry
        bool Gathered = false;
        Outcome operator()(TlsStream& s) {
            auto it = boost::asio::buffer_sequence_begin(Sequence);
            auto end = boost::asio::buffer_sequence_end(Sequence);
            while (it != end && boost::asio::const_buffer(*it).size() == 0)
                ++it;
            if (it == end)
                return {Want::Done};
            boost::asio::const_buffer first(*it);
            if (first.size() >= kRecord || std::next(it) == end)
                return s.write(first.data(), first.size());
            if (!Gathered) {
                Gathered = true;
                for (; it != end && Staged.size() < kRecord; ++it) {
                    boost::asio::const_buffer b(*it);
                    std::size_t take = std::min(b.size(), kRecord - Staged.size());
                    Staged.append(static_cast<const char*>(b.data()), take);
                }
            }
            return s.write(Staged.data(), Staged.size());
        }
    };

    // Calls the step until OpenSSL is done with it, waiting for the socket in between. The
    // completion is posted when no wait came first, as a socket's own operations do.
    template <class Step>
    struct Op {
        TlsStream* Stream;
        Step Action;
        bool Waited = false;
        bool Finished = false;
        Outcome Result = {Want::Done};

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}) {
            if (Finished)
                return self.complete(Result.Error, Result.Bytes);
            if (ec)
                return self.complete(ec, 0);
            Result = Action(*Stream);
            if (Result.Next == Want::Read || Result.Next == Want::Write) {
                Waited = true;
                Stream->socket_.async_wait(Result.Next == Want::Read ? Socket::wait_read
                                                                     : Socket::wait_write,
                                           std::move(self));
                return;
            }
            if (Waited)
                return self.complete(Result.Error, Result.Bytes);
            Finished = true;
            boost::asio::post(Stream->socket_.get_executor(), std::move(self));
        }
    };

    TlsContextPtr ctx_;
    SSL* ssl_ = nullptr;
    bool kernelSends_ = false;
};

/// Answers a connection whose first byte is no TLS handshake (a plain HTTP request sent to
/// the HTTPS port) with a short plain-text 400 that says so, and closes it; returns false
/// then, or when the peer left before sending anything. Returns true, having read nothing,
/// when a handshake begins.
boost::asio::awaitable<bool> startsTls(boost::asio::ip::tcp::socket& socket);

} // namespace tarnu
