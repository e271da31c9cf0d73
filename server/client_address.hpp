// Who a request comes from: the peer's address, or the address a trusted reverse proxy says it
// forwards for; and the key under which one client's requests share their bounds (connections,
// pool places, sign-in attempts).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

/// `address` (an IPv4 or IPv6 literal) in its usual written form, an IPv4-mapped IPv6 address
/// as IPv4 and an IPv6 scope dropped; nullopt when it is no IP address.
std::optional<std::string> normalAddress(std::string_view address);

/// The addresses of -trust-proxy ("10.0.0.2,::1"), each in its normal form; throws
/// std::invalid_argument naming an entry that is no IP address.
std::vector<std::string> parseTrustedProxies(std::string_view list);

/// Whether `peer` (a normal address) is one of `trusted`.
bool isTrustedProxy(const std::vector<std::string>& trusted, std::string_view peer);

/// The client of a request that `peer` sent: `peer` itself, unless it is a trusted proxy and
/// the request carries "X-Forwarded-For" values (`forwardedFor`, every field's value in
/// order). Then the last address of that list that is not itself a trusted proxy: what comes
/// before it was written by the client and proves nothing. A value that is no IP address ends
/// the search with the proxy's own address.
std::string clientAddressOf(std::string_view peer,
                            const std::vector<std::string_view>& forwardedFor,
                            const std::vector<std::string>& trusted);

/// The key under which a client's requests share their bounds: an IPv4 address as such, an
/// IPv6 address by its /64 network (one machine commonly holds a whole /64); any other text
/// as it is.
std::string clientKey(std::string_view address);

} // namespace tarnu
