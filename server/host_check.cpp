/*
 * Decides whether a Host header value names this server, and takes apart absolute-form request
 * targets. parseHost turns a raw value into a lower-cased name, or the address inside IPv6
 * brackets, and rejects malformed text. makeHostPolicy runs each -hosts entry through that same
 * parser, so entries and headers compare in one form. hostAllowed then tries, in order: AcceptAny,
 * loopback names and addresses, any IP literal when not on loopback, and finally the policy's
 * Names.
 */
#include "host_check.hpp"

#include "lib/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace tarnu {

namespace {

// A Host value taken apart: the name in lower case without its trailing dot, or the address
// between the brackets of an IPv6 literal.
struct ParsedHost {
    std::string Name;
    // Set only when the text between the brackets is a valid IPv6 address; ipv4 and wildcard
    // matching skip such hosts.
    bool Bracketed = false;
};

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isAsciiDigit);
}

bool nameChar(char c) {
    return isAsciiAlnum(c) || c == '-' || c == '.' || c == '_';
}

// Example: " Example.ORG.:8080 " gives the name "example.org"; "[::1]:80" gives the bracketed name
// "::1"; "host:" fails, because an empty port is not all digits.
std::optional<ParsedHost> parseHost(std::string_view value) {
    value = trimmed(value);
    ParsedHost parsed;
    std::string_view port;
    bool hasPort = false;
    if (value.starts_with('[')) {
        std::size_t close = value.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        parsed.Bracketed = true;
        // The leading '[' puts close at 1 or more, so close - 1 cannot wrap.
        parsed.Name = std::string(value.substr(1, close - 1));
        std::string_view rest = value.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            hasPort = true;
            port = rest.substr(1);
        }
        in6_addr address;
        if (::inet_pton(AF_INET6, parsed.Name.c_str(), &address) != 1)
            return std::nullopt;
    } else {
        // Only the first colon is taken. An unbracketed IPv6 value such as "::1" leaves an empty
        // name and is rejected; "a:b:c" leaves the port "b:c", which fails the digit test.
        std::size_t colon = value.find(':');
        if (colon != std::string_view::npos) {
            hasPort = true;
            port = value.substr(colon + 1);
            value = value.substr(0, colon);
        }
        // Only one trailing dot is dropped.
        if (value.ends_with('.'))
            value.remove_suffix(1);
        if (value.empty() || !std::all_of(value.begin(), value.end(), nameChar))
            return std::nullopt;
        parsed.Name = std::string(value);
    }
    if (hasPort && !allDigits(port))
        return std::nullopt;
    parsed.Name = asciiLowered(parsed.Name);
    return parsed;
}

std::optional<in_addr> ipv4(const ParsedHost& host) {
    in_addr address;
    if (host.Bracketed || ::inet_pton(AF_INET, host.Name.c_str(), &address) != 1)
        return std::nullopt;
    return address;
}

bool isLoopback(const ParsedHost& host) {
    if (host.Bracketed) {
        in6_addr address;
        ::inet_pton(AF_INET6, host.Name.c_str(), &address);
        if (IN6_IS_ADDR_LOOPBACK(&address))
            return true;
        // Byte 12 is the first octet of the IPv4 address embedded in ::ffff:a.b.c.d.
        return IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127;
    }
    if (auto v4 = ipv4(host))
        return (ntohl(v4->s_addr) >> 24) == 127;
    return host.Name == "localhost" || host.Name.ends_with(".localhost");
}

bool matchesName(const std::string& entry, const ParsedHost& host) {
    // For "*.example.org", entry.size() - 1 is the length of ".example.org". "a.example.org"
    // matches, but "example.org" itself is not longer and does not match.
    if (entry.starts_with("*."))
        return host.Name.size() > entry.size() - 1 && !host.Bracketed &&
               host.Name.ends_with(std::string_view(entry).substr(1));
    return entry == host.Name;
}

} // namespace

HostPolicy makeHostPolicy(bool loopback, std::string_view hostsOption,
                          std::string_view machineName) {
    HostPolicy policy;
    policy.Loopback = loopback;
    // Example: machine name "Box.lan" yields "box.lan", "box.lan.local", "box" and "box.local";
    // "box.local" yields just "box" and "box.local".
    if (!loopback && !machineName.empty()) {
        std::string name = asciiLowered(machineName);
        if (name.ends_with(".local"))
            name.resize(name.size() - 6);
        policy.Names.push_back(name);
        policy.Names.push_back(name + ".local");
        // A fully qualified host name is also reached by its first label.
        if (std::size_t dot = name.find('.'); dot != std::string::npos && dot > 0) {
            policy.Names.push_back(name.substr(0, dot));
            policy.Names.push_back(name.substr(0, dot) + ".local");
        }
    }
    // Empty or malformed entries fail parseHost and are skipped. An entry's port is dropped, so
    // "name:80" accepts "name" on any port.
    while (!hostsOption.empty()) {
        std::size_t comma = hostsOption.find(',');
        std::string_view entry = trimmed(hostsOption.substr(0, comma));
        hostsOption =
            comma == std::string_view::npos ? std::string_view() : hostsOption.substr(comma + 1);
        if (entry == "*") {
            policy.AcceptAny = true;
            continue;
        }
        bool wildcard = entry.starts_with("*.");
        // The "*." prefix is stripped before parsing, so the rest is checked like a plain name,
        // then put back.
        if (wildcard)
            entry.remove_prefix(2);
        if (auto parsed = parseHost(entry))
            policy.Names.push_back((wildcard ? "*." : "") + parsed->Name);
    }
    return policy;
}

bool hostAllowed(const HostPolicy& policy, std::string_view host) {
    if (policy.AcceptAny)
        return true;
    auto parsed = parseHost(host);
    if (!parsed)
        return false;
    if (isLoopback(*parsed))
        return true;
    if (!policy.Loopback && (parsed->Bracketed || ipv4(*parsed)))
        return true;
    return std::any_of(policy.Names.begin(), policy.Names.end(),
                       [&](const std::string& entry) { return matchesName(entry, *parsed); });
}

AbsoluteTarget splitAbsoluteTarget(std::string_view target) {
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos ||
        (!equalsIgnoringCase(target.substr(0, scheme), "http") &&
         !equalsIgnoringCase(target.substr(0, scheme), "https")))
        return {};
    std::string_view rest = target.substr(scheme + 3);
    std::size_t end = rest.find_first_of("/?#");
    AbsoluteTarget split{AbsoluteTarget::Absolute, rest.substr(0, end), "/"};
    if (end != std::string_view::npos)
        split.PathAndQuery = rest.substr(end);
    // An http URI names a host; user information in it is a way to mislead (RFC 9110 4.2.4).
    if (split.Authority.empty() || split.Authority.find('@') != std::string_view::npos)
        return {AbsoluteTarget::Invalid, {}, {}};
    return split;
}

std::string machineHostName() {
    char name[256] = {};
    // The buffer is zeroed and one byte is held back, so a truncated name still ends in a NUL.
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

} // namespace tarnu
