/*
 * Decides whether a request was sent by a page of another site, judged from the headers a browser
 * sets, and refuses such a request with a Failure. isCrossSite trusts "Sec-Fetch-Site" when it is
 * present. Otherwise it compares the "Origin" with the host the request was sent to, using
 * splitAuthority and defaultPort on both sides.
 */
#include "same_site.hpp"

#include "failure.hpp"
#include "lib/text.hpp"

#include <algorithm>
#include <string>

namespace tarnu {

namespace {

struct Authority {
    std::string_view Host, Port; // port empty when none is written
};

// Splits "host", "host:port", "[v6]" or "[v6]:port".
Authority splitAuthority(std::string_view authority) {
    // Taking the last colon and the last bracket keeps an IPv6 address whole. In "[::1]:8080" the
    // colon at index 5 follows the bracket at 4, giving host "[::1]" and port "8080". In "[::1]"
    // the last colon comes before the bracket, so there is no port.
    std::size_t colon = authority.rfind(':');
    std::size_t bracket = authority.rfind(']');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket))
        return {authority, {}};
    return {authority.substr(0, colon), authority.substr(colon + 1)};
}

// Empty for any other scheme, so two unwritten ports then compare equal as empty.
std::string_view defaultPort(std::string_view scheme) {
    if (equalsIgnoringCase(scheme, "http"))
        return "80";
    if (equalsIgnoringCase(scheme, "https"))
        return "443";
    return {};
}

bool sameOrigin(std::string_view origin, std::string_view requestHost) {
    std::size_t sep = origin.find("://");
    if (sep == std::string_view::npos)
        return false; // "null", or no origin at all
    std::string_view scheme = origin.substr(0, sep);
    std::string_view rest = origin.substr(sep + 3);
    rest = rest.substr(0, rest.find('/'));
    Authority from = splitAuthority(rest);
    Authority to = splitAuthority(requestHost);
    std::string_view fallback = defaultPort(scheme);
    std::string_view fromPort = from.Port.empty() ? fallback : from.Port;
    std::string_view toPort = to.Port.empty() ? fallback : to.Port;
    return !from.Host.empty() && equalsIgnoringCase(from.Host, to.Host) && fromPort == toPort;
}

} // namespace

bool isCrossSite(const RequestSource& source) {
    if (source.SecFetchSite) {
        std::string_view site = trimmed(*source.SecFetchSite);
        // "same-site", "cross-site" and any unknown value all count as cross-site here.
        return !equalsIgnoringCase(site, "same-origin") && !equalsIgnoringCase(site, "none");
    }
    if (!source.Origin)
        return false;
    // A missing Host compares as an empty host, which no Origin host matches.
    std::string_view host = source.Host.value_or("");
    if (source.ForwardedHost) // a chain of proxies lists the client's host first
        host = source.ForwardedHost->substr(0, source.ForwardedHost->find(','));
    return !sameOrigin(trimmed(*source.Origin), trimmed(host));
}

void refuseCrossSite(const Exchange& ex) {
    RequestSource source{ex.header("Sec-Fetch-Site"), ex.header("Origin"), ex.header("Host"),
                         ex.header("X-Forwarded-Host")};
    if (isCrossSite(source))
        throw Failure("cross-site request refused", Fault::Refused);
}

} // namespace tarnu
