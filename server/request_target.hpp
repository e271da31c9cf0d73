// The request target as the HTTP layer reads it before routing: an absolute-form target loses
// scheme and authority, the rest splits into path and query, the path is percent-decoded once,
// and a path that is not in clean form is answered with a redirect to its clean form. A pure
// function of the target text.
#pragma once

#include <string>
#include <string_view>

namespace tarnu {

/// What the HTTP layer makes of one request target.
struct TargetReading {
    enum class Outcome {
        Route,      ///< the request goes to its route with Path and Query
        BadRequest, ///< answered 400 with Reason
        Redirect,   ///< answered 301 to Location (the clean path, escaped, query kept)
    };
    Outcome What = Outcome::Route;
    std::string Path;       ///< the path, percent-decoded once ("*" for the asterisk form)
    std::string_view Query; ///< the text after the first "?" (a view into the target)
    bool HasQuery = false;
    std::string Reason;   ///< for BadRequest: why, e.g. "invalid URL escape"
    std::string Location; ///< for Redirect
};

/// Reads `target` as received; `connect` for the CONNECT method, whose path is routed as it
/// is. A path must begin with "/" unless it is "*", and must not hold a malformed escape.
TargetReading readTarget(std::string_view target, bool connect);

} // namespace tarnu
