// The process-wide configuration: filled once at start-up, read without locks afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tarnu {

class AuthGate;

struct Config {
    std::string Host = "127.0.0.1";    ///< listen host ("" listens on every local address)
    std::string Port = "8001";         ///< listen port, as text
    int ListenFd = -1;                 ///< listening socket handed over at start; -1: bind
    std::string Prefix = "/";          ///< URL prefix, begins and ends with "/"
    bool FollowLinks = false;          ///< -symlinks
    bool Verbose = false;              ///< -verb
    bool SkipHidden = true;            ///< -k
    bool ReadOnly = false;             ///< -ro
    bool Dav = true;                   ///< -dav: WebDAV on every address under the prefix
    std::string Hosts;                 ///< -hosts: more Host names to answer to, comma-separated
    std::string AuthFile;              ///< -auth: the accounts file; "" serves without accounts
    std::string TlsCert;               ///< -tls-cert: certificate chain (PEM); with TlsKey, HTTPS
    std::string TlsKey;                ///< -tls-key: the certificate's private key (PEM)
    std::string Shutdown = "30";       ///< -shutdown-timeout: seconds, as text
    std::string UploadExpiry = "24h";  ///< -upload-expiry: unfinished resumable uploads' lifetime
    std::string UploadStaging = "64G"; ///< -upload-staging: bound on bytes held for them
    std::string Metrics;               ///< -metrics: the metrics listener's address; "" for none
    std::string TrustProxy;            ///< -trust-proxy: proxies whose X-Forwarded-For is believed
    std::string HeadTimeout = "30";    ///< -head-timeout: seconds for a request head or handshake
    std::string ConnsPerAddress;       ///< -conns-per-address: "" for a quarter of the budget
    std::string Root = ".";            ///< shared root: absolute and lexically clean after start-up
    std::string ResolvedRoot;          ///< the shared root resolved through its links at start-up
    int RootFd = -1;                   ///< O_PATH descriptor of the shared root, opened at start-up
    AuthGate* Gate = nullptr;          ///< the accounts of -auth and their sign-in state, if any
    /// -trust-proxy parsed: the proxies' addresses, each in its normal form.
    std::vector<std::string> TrustedProxies;
    /// -head-timeout parsed: how long a request head may take from its first byte, and a TLS
    /// handshake from its first byte.
    std::chrono::seconds HeadDeadline{30};
    /// -conns-per-address parsed: connections one address may hold; 0 for a quarter of the
    /// connection budget.
    std::size_t ConnectionsPerAddress = 0;
};

} // namespace tarnu
