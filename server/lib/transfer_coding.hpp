// How a request's Transfer-Encoding frames its body (RFC 9112 section 6): the one coding
// understood is "chunked", and only as the last. Anything else leaves the end of the body
// unknown, and bytes past the head could be read as a request the client never sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

/// What the Transfer-Encoding of a request makes of its body.
struct BodyFraming {
    enum Kind {
        Known,       ///< no Transfer-Encoding, or "chunked" alone: the end of the body is known
        Unknown,     ///< the body's end cannot be told: answer 400 and close
        Unsupported, ///< chunked last, after a coding not decoded here: answer 501 and close
    };
    Kind Verdict = Known;
    /// Why, for the answer; empty when Known.
    std::string Reason;
};

/// Reads `fieldValues`, the values of every Transfer-Encoding field line of one request in
/// order (a list of codings, each a token with optional ";" parameters; empty list elements
/// and white space around commas are allowed), for a request that also carries Content-Length
/// or not, and that is HTTP/1.0 or later. The framing is Unknown when any coding is present
/// together with Content-Length or in an HTTP/1.0 request, when the list names no coding or is
/// malformed, when its last coding is not "chunked" (without parameters, any letter case), or
/// when "chunked" comes twice; Unsupported when chunked is last after other codings.
BodyFraming readTransferCoding(const std::vector<std::string_view>& fieldValues,
                               bool hasContentLength, bool http10);

} // namespace tarnu
