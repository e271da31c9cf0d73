#include "tls_context.hpp"

#include "failure.hpp"
#include "lib/descriptor.hpp"
#include "log.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnu {

namespace {

// A certificate chain or key file is a few KiB; anything far larger is not one.
constexpr std::size_t kMaxPemBytes = 1 << 20;

// The suites TLS 1.2 may use: ephemeral key exchange (forward secrecy) and AEAD ciphers only.
// TLS 1.3 has only such suites.
constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The reason of OpenSSL's last error (and the error queue emptied), for a message.
std::string openSslReason() {
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown reason";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "error " + std::to_string(code);
}

// The whole of a PEM file; the message names the system's reason.
std::string readPemFile(const std::string& option, const std::string& file) {
    WholeFile pem = readWholeFile(file, kMaxPemBytes);
    if (pem.Error == EFBIG)
        throw TlsError(option + " " + file + ": larger than a PEM file can be");
    if (pem.NotRegular)
        throw TlsError(option + " " + file + ": not a regular file");
    if (pem.Error != 0)
        throw TlsError(option + " " + file + ": " + errorReason(pem.Error));
    return std::move(pem.Text);
}

std::unique_ptr<BIO, BioFree> memoryBio(const std::string& text) {
    return std::unique_ptr<BIO, BioFree>(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The password callback of an encrypted key: there is no one to ask, so no password.
int noPassword(char*, int, int, void*) {
    return -1;
}

// HTTP/1.1 is the one protocol spoken; a client that offers others but not it goes on
// without ALPN and is answered in HTTP/1.1 all the same.
int selectHttp11(SSL*, const unsigned char** out, unsigned char* outLength,
                 const unsigned char* offered, unsigned int offeredLength, void*) {
    static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, offered, offeredLength, kHttp11,
                              sizeof kHttp11) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

} // namespace

TlsContextPtr makeTlsContext(const std::string& certFile, const std::string& keyFile,
                             bool kernelTls) {
    ERR_clear_error();
    std::string certText = readPemFile("-tls-cert", certFile);
    std::string keyText = readPemFile("-tls-key", keyFile);

    TlsContextPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx)
        throw TlsError("cannot make a TLS context: " + openSslReason());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
    if (SSL_CTX_set_cipher_list(ctx.get(), kTls12Ciphers) != 1)
        throw TlsError("cannot set the TLS 1.2 cipher suites: " + openSslReason());
    // Renegotiation would let a client make the server redo handshakes at will. Many clients
    // close without the closing alert; HTTP's own framing tells a cut request, so that is an
    // end like any other. Kernel TLS lets files go out with sendfile after the handshake.
    std::uint64_t options =
        SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF;
    if (kernelTls)
        options |= SSL_OP_ENABLE_KTLS;
    SSL_CTX_set_options(ctx.get(), options);
    // Writes are retried with the same bytes from wherever the coroutine's buffer lives, and
    // an idle connection gives its record buffers back (10,000 idle connections would
    // otherwise hold some 340 MB).
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                    SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // A record's header and body in one read(2), not two.
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    SSL_CTX_set_alpn_select_cb(ctx.get(), selectHttp11, nullptr);
    // Sessions resume from tickets, which the client keeps; a server-side cache would hold
    // every session of the last hours (up to 20,000 of them) in memory.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);

    // The certificate, then each intermediate of the chain.
    auto certBio = memoryBio(certText);
    std::unique_ptr<X509, X509Free> leaf(
        PEM_read_bio_X509_AUX(certBio.get(), nullptr, noPassword, nullptr));
    if (!leaf) {
        ERR_clear_error();
        throw TlsError("-tls-cert " + certFile + ": no PEM certificate in it");
    }
    if (SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1)
        throw TlsError("-tls-cert " + certFile + ": " + openSslReason());
    while (X509* next = PEM_read_bio_X509(certBio.get(), nullptr, noPassword, nullptr)) {
        if (SSL_CTX_add0_chain_cert(ctx.get(), next) != 1) {
            X509_free(next);
            throw TlsError("-tls-cert " + certFile + ": " + openSslReason());
        }
    }
    // The loop ends on "no start line" at the end of the text; anything else is a fault.
    unsigned long last = ERR_peek_last_error();
    if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE)
        throw TlsError("-tls-cert " + certFile + ": " + openSslReason());
    ERR_clear_error();

    auto keyBio = memoryBio(keyText);
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassword, nullptr));
    if (!key) {
        ERR_clear_error();
        if (keyText.find("ENCRYPTED") != std::string::npos)
            throw TlsError("-tls-key " + keyFile +
                           ": the key is encrypted, and nobody is there to type its password; "
                           "give it decrypted (openssl pkey -in KEY -out NEW_KEY)");
        throw TlsError("-tls-key " + keyFile + ": no PEM private key in it");
    }
    if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        ERR_clear_error();
        throw TlsError("-tls-key " + keyFile + " is not the key of the certificate in -tls-cert " +
                       certFile);
    }
    return ctx;
}

std::string certificateSerial(SSL_CTX* ctx) {
    X509* cert = SSL_CTX_get0_certificate(ctx);
    if (!cert)
        return "";
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    if (!number)
        return "";
    char* hex = BN_bn2hex(number);
    std::string out = hex ? hex : "";
    OPENSSL_free(hex);
    BN_free(number);
    return out;
}

bool kernelTlsAvailable() {
    // Asking an unconnected socket for the "tls" layer loads it if it can be loaded; the
    // kernel then refuses only because the socket is not connected. Without it the answer
    // is ENOENT.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int rc = ::setsockopt(fd, IPPROTO_TCP, TCP_ULP, "tls", 3);
    int err = errno;
    ::close(fd);
    return rc == 0 || err != ENOENT;
}

//------------------------------------------------------------------------------ contexts

TlsContexts::TlsContexts(std::string certFile, std::string keyFile)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)),
      kernelTls_(kernelTlsAvailable()), current_(makeTlsContext(certFile_, keyFile_, kernelTls_)) {}

TlsContextPtr TlsContexts::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void TlsContexts::reload() {
    TlsContextPtr next;
    try {
        next = makeTlsContext(certFile_, keyFile_, kernelTls_);
    } catch (const TlsError& e) {
        logLine(std::string("tls: reload failed, the certificate in use stays: ") + e.what());
        return;
    }
    std::string serial = certificateSerial(next.get());
    {
        std::lock_guard lock(mutex_);
        current_ = std::move(next);
    }
    logLine("tls: certificate reloaded from " + logValue(certFile_) + ", serial " + serial);
}

} // namespace tarnu
