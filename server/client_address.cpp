/*
 * Brings address text to one written form through inet_pton and inet_ntop, and picks a request's
 * client with it. The -trust-proxy list is parsed once into that form, and each X-Forwarded-For
 * hop is normalised before it is looked up in the list. Because both sides are normalised, a
 * trusted proxy is recognised by plain string equality.
 */
#include "client_address.hpp"

#include "lib/text.hpp"
#include "login_throttle.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <stdexcept>

namespace tarnu {

namespace {

// The comma-separated entries of `list`, trimmed, empty ones left out.
std::vector<std::string_view> entries(std::string_view list) {
    // "a, ,b" gives "a" and "b"; a list without a comma is one entry.
    std::vector<std::string_view> out;
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view entry = trimmed(list.substr(0, comma));
        if (!entry.empty())
            out.push_back(entry);
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    }
    return out;
}

} // namespace

std::optional<std::string> normalAddress(std::string_view address) {
    std::string text(address);
    if (std::size_t percent = text.find('%'); percent != std::string::npos)
        text.resize(percent);
    // "[::1]", as some proxies write an IPv6 address.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    unsigned char bytes[16];
    char out[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return std::string(::inet_ntop(AF_INET, bytes, out, sizeof out));
    if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1)
        return std::nullopt;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0)
        return std::string(::inet_ntop(AF_INET, bytes + 12, out, sizeof out));
    return std::string(::inet_ntop(AF_INET6, bytes, out, sizeof out));
}

std::vector<std::string> parseTrustedProxies(std::string_view list) {
    std::vector<std::string> trusted;
    for (std::string_view entry : entries(list)) {
        std::optional<std::string> address = normalAddress(entry);
        if (!address)
            throw std::invalid_argument("not an IP address: \"" + std::string(entry) + "\"");
        trusted.push_back(std::move(*address));
    }
    return trusted;
}

bool isTrustedProxy(const std::vector<std::string>& trusted, std::string_view peer) {
    return std::find(trusted.begin(), trusted.end(), peer) != trusted.end();
}

std::string clientAddressOf(std::string_view peer,
                            const std::vector<std::string_view>& forwardedFor,
                            const std::vector<std::string>& trusted) {
    if (forwardedFor.empty() || !isTrustedProxy(trusted, peer))
        return std::string(peer);
    std::vector<std::string_view> hops;
    for (std::string_view value : forwardedFor)
        for (std::string_view entry : entries(value))
            hops.push_back(entry);
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        std::optional<std::string> address = normalAddress(*hop);
        if (!address)
            break;
        if (!isTrustedProxy(trusted, *address))
            return *address;
    }
    return std::string(peer);
}

// An address for which the throttle gives no key falls back to its own text.
std::string clientKey(std::string_view address) {
    return throttleKey(address).value_or(std::string(address));
}

} // namespace tarnu
