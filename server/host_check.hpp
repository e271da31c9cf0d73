// The answer to DNS rebinding: a page whose name an attacker points at this machine is
// same-origin with itself, so only the Host header tells its requests from those of the
// server's own pages. Requests are served only when Host names this server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

/// Which Host values the server answers to.
struct HostPolicy {
    /// "-hosts '*'": every Host is accepted.
    bool AcceptAny = false;
    /// Listening on a loopback address: only loopback names and addresses are accepted.
    /// Otherwise IP literals and the machine's own names are accepted as well.
    bool Loopback = true;
    /// Names accepted besides those (lower case, no port): the machine's names when not on
    /// loopback, and the -hosts list. An entry "*.example.org" accepts every name below
    /// example.org.
    std::vector<std::string> Names;
};

/// The policy for a server listening on a loopback address or not, with the -hosts text (a
/// comma-separated list of names, "*" alone turning the check off) and the machine's host
/// name (ignored on loopback).
HostPolicy makeHostPolicy(bool loopback, std::string_view hostsOption,
                          std::string_view machineName);

/// True when the Host header value `host` ("name", "name:port", "[v6]", "[v6]:port") names
/// this server under `policy`. A name matches without regard to letter case, and with or
/// without one trailing dot. An empty or malformed value never matches.
bool hostAllowed(const HostPolicy& policy, std::string_view host);

/// A request target taken apart when it is in absolute form ("http://host:port/path?query"),
/// whose authority stands in for the Host header (RFC 9112 section 3.2.2).
struct AbsoluteTarget {
    enum Kind {
        NotAbsolute, ///< origin form ("/path"), "*", or CONNECT's authority form
        Absolute,    ///< "http://" or "https://" (in any letter case), then an authority
        Invalid,     ///< absolute, but with an empty authority or one that holds user info
    };
    Kind Form = NotAbsolute;
    /// The authority ("host", "host:port", "[v6]:port"), when Absolute.
    std::string_view Authority;
    /// The path and query that follow the authority ("/" when there are none), when Absolute.
    std::string_view PathAndQuery;
};

/// Reads `target` as above; the views point into `target`, or at static text.
AbsoluteTarget splitAbsoluteTarget(std::string_view target);

/// The machine's host name, as gethostname(2) gives it ("" when it cannot).
std::string machineHostName();

} // namespace tarnu
