// One HTTPS connection: OpenSSL reads and writes the connection's own socket, and the stream
// waits for the socket through Asio whenever OpenSSL asks to, so a loop never blocks. Because
// OpenSSL holds the socket itself, it can hand the record layer to the kernel, and files then
// go out with sendfile.
#pragma once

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

/// A TLS server stream over a connected socket it does not own: an Asio AsyncReadStream and
/// AsyncWriteStream (so Beast reads requests from it), plus the handshake, file delivery and
/// the closing alert. One read and one write at most may be under way at a time.
class TlsStream {
public:
    using Socket = boost::asio::ip::tcp::socket;
    // Asio's names for a stream's parts, here and below.
    using executor_type = Socket::executor_type; // NOLINT(readability-identifier-naming)

    /// Makes the connection's TLS state from `ctx`, which it keeps alive. Throws TlsError when
    /// OpenSSL cannot.
    TlsStream(Socket& socket, TlsContextPtr ctx);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() { // NOLINT(readability-identifier-naming)
        return socket_.get_executor();
    }

    /// The server's side of the handshake. An error names OpenSSL's reason.
    boost::asio::awaitable<boost::system::error_code> handshake();

    /// Whether OpenSSL holds bytes already read from the socket, so that a read needs no wait.
    bool hasPending() const;

    /// True once the kernel encrypts what this connection sends (known after the handshake).
    bool kernelSends() const { return kernelSends_; }

    /// Sends `prefix` (e.g. a response head not yet sent), then `length` bytes of the open
    /// file `fd` from `offset`: with sendfile when the kernel encrypts, else read in large
    /// pieces and written in full records. Throws Failure when the file ends early or cannot
    /// be read; returns the connection's error, if any.
    boost::asio::awaitable<boost::system::error_code>
    sendFile(std::string_view prefix, int fd, std::uint64_t offset, std::uint64_t length);

    /// Sends the closing alert if the socket takes it at once; never waits.
    void closeNotify();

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

    Socket& socket_;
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
