// HTTPS without sockets: the OpenSSL server context made from a certificate chain and its key,
// and the one new connections take, replaced when the files are loaded again.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace tarnu {

/// A certificate or key that cannot serve: its text names the file and the reason.
class TlsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using TlsContextPtr = std::shared_ptr<SSL_CTX>;

/// A server context from a PEM certificate chain (the server's certificate first, then the
/// intermediates) and its PEM private key: TLS 1.2 and 1.3 only, forward-secret AEAD suites,
/// no renegotiation, HTTP/1.1 by ALPN, and kernel TLS asked for when `kernelTls` is true.
/// Reads the files (blocking). Throws TlsError when a file cannot be read, holds no
/// certificate or no key (an encrypted key counts as none: nobody is there to type its
/// password), or when the key is not the certificate's.
TlsContextPtr makeTlsContext(const std::string& certFile, const std::string& keyFile,
                             bool kernelTls);

/// The serial number of the context's certificate, in upper-case hex ("" when it has none).
std::string certificateSerial(SSL_CTX* ctx);

/// Whether this kernel can take over the record layer of a TLS connection (the "tls" upper
/// layer protocol of TCP exists or loads on demand), so that files can go out with sendfile.
bool kernelTlsAvailable();

/// The context that new connections take. A connection keeps a reference to the context it
/// was made with, so reloading never disturbs a connection under way.
class TlsContexts {
public:
    /// Loads the files once; throws TlsError as makeTlsContext does.
    TlsContexts(std::string certFile, std::string keyFile);

    TlsContextPtr current() const;
    bool kernelTls() const { return kernelTls_; }

    /// Loads the files again (blocking: run it off the network loops). On success new
    /// connections take the new context and the log names the new serial number; on failure
    /// the log says why and the context in use stays.
    void reload();

private:
    std::string certFile_, keyFile_;
    bool kernelTls_;
    mutable std::mutex mutex_;
    TlsContextPtr current_;
};

} // namespace tarnu
