/*
 * Checks isCrossSite against a table of fetch-site, Origin, Host and forwarded-host values, each
 * with the expected verdict. In the table a present fetch-site value decides on its own, and it is
 * trimmed and matched without regard to letter case. Without it, the origin is compared with the
 * forwarded host if given, else with Host, ignoring case and filling in the scheme's default port.
 * With neither a fetch-site value nor an origin, the request is allowed.
 */
#include "same_site.hpp"

#include <gtest/gtest.h>

namespace tarnu {
namespace {

// A page of another site must not be able to make the browser change the shared folder; the
// server's own page, behind a reverse proxy too, and clients that are no browser must.
TEST(IsCrossSite, RefusesWhatABrowserMarksAsAnotherSite) {
    using S = std::optional<std::string_view>;
    // Marks a header as absent, which the cases keep apart from any sent value.
    const S none = std::nullopt;
    struct Case {
        const char* Name;
        // The chain case passes because the origin matches the first comma-separated entry.
        S FetchSite, Origin, Host, ForwardedHost;
        // True means the request is refused as cross-site.
        bool Want;
    } const cases[] = {
        {"curl: no browser headers", none, none, "127.0.0.1:8001", none, false},
        {"no headers at all", none, none, none, none, false},
        {"own page", "same-origin", "http://127.0.0.1:8001", "127.0.0.1:8001", none, false},
        {"typed into the address bar", "none", none, "127.0.0.1:8001", none, false},
        {"fetch-site in upper case", " Same-Origin ", none, "h", none, false},
        {"another site", "cross-site", "http://evil.example", "127.0.0.1:8001", none, true},
        {"a sibling subdomain", "same-site", "http://a.example", "b.example", none, true},
        {"fetch-site wins over a matching origin", "cross-site", "http://h:1", "h:1", none, true},
        {"older browser: same origin", none, "http://127.0.0.1:8001", "127.0.0.1:8001", none,
         false},
        {"older browser: other port", none, "http://127.0.0.1:9000", "127.0.0.1:8001", none, true},
        {"older browser: other host", none, "http://localhost:8001", "127.0.0.1:8001", none, true},
        {"host names in other letter case", none, "http://Files.Example", "files.example", none,
         false},
        {"default port written on one side", none, "http://files.example", "files.example:80", none,
         false},
        {"https default port", none, "https://files.example", "files.example:443", none, false},
        {"https origin, http port in Host", none, "https://files.example", "files.example:80", none,
         true},
        {"opaque origin", none, "null", "127.0.0.1:8001", none, true},
        {"origin without a Host header", none, "http://127.0.0.1:8001", none, none, true},
        {"IPv6 literal", none, "http://[::1]:8001", "[::1]:8001", none, false},
        {"IPv6 literal, other port", none, "http://[::1]:8002", "[::1]:8001", none, true},
        {"behind a proxy", none, "https://files.example", "127.0.0.1:8001", "files.example", false},
        {"behind a chain of proxies", none, "https://files.example", "10.0.0.2:8001",
         "files.example, proxy.internal", false},
        {"behind a proxy, foreign page", none, "https://evil.example", "127.0.0.1:8001",
         "files.example", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The braces build isCrossSite's argument from the four header values, in field order.
        EXPECT_EQ(isCrossSite({c.FetchSite, c.Origin, c.Host, c.ForwardedHost}), c.Want);
    }
}

} // namespace
} // namespace tarnu
