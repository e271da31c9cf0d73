// The refusal of changes that a page of another site asks a browser to send: any web page can
// post to a server on loopback, so the handlers that change the shared folder accept only
// requests that the browser marks as coming from the server's own pages, or that no browser
// marks at all (curl, scripts).
#pragma once

#include "exchange.hpp"

#include <optional>
#include <string_view>

namespace tarnu {

/// The request headers that tell where a browser request comes from.
struct RequestSource {
    std::optional<std::string_view> SecFetchSite;  ///< "Sec-Fetch-Site"
    std::optional<std::string_view> Origin;        ///< "Origin"
    std::optional<std::string_view> Host;          ///< "Host"
    std::optional<std::string_view> ForwardedHost; ///< "X-Forwarded-Host", set by reverse proxies
};

/// True when a browser marks the request as sent from another site: "Sec-Fetch-Site" present
/// with a value other than "same-origin" or "none"; or, without it, an "Origin" whose host and
/// port (the scheme's default port when none is written) differ from those of the first
/// "X-Forwarded-Host" value when present, else of "Host". An "Origin" of "null" matches no host.
bool isCrossSite(const RequestSource& source);

/// Throws the Failure "cross-site request refused" when isCrossSite holds for the request.
void refuseCrossSite(const Exchange& ex);

} // namespace tarnu
