/*
 * Splits a request target into a percent-decoded path and a raw query. The result is BadRequest
 * with a reason, a Redirect to the cleaned path, or the default outcome when the path is used as
 * it is.
 */
#include "request_target.hpp"

#include "host_check.hpp"
#include "lib/escape.hpp"
#include "lib/gcc12_bugs.hpp"
#include "lib/path.hpp"
#include "lib/url.hpp"

namespace tarnu {

// GCC12: string-bugs
TARNU_GCC12_STRING_BUGS_BEGIN
TargetReading readTarget(std::string_view target, bool connect) {
    TargetReading out;
    // Split the target into path and query; absolute-form targets lose scheme and authority.
    AbsoluteTarget absolute = splitAbsoluteTarget(target);
    if (absolute.Form == AbsoluteTarget::Invalid) {
        out.What = TargetReading::Outcome::BadRequest;
        out.Reason = "invalid authority in the request target";
        return out;
    }
    if (absolute.Form == AbsoluteTarget::Absolute)
        target = absolute.PathAndQuery;
    // The split is made on the raw target, before decoding, so an escaped "%3F" stays part of the
    // path.
    std::size_t q = target.find('?');
    out.HasQuery = q != std::string_view::npos;
    out.Query = out.HasQuery ? target.substr(q + 1) : std::string_view{};
    std::string_view rawPath = target.substr(0, q);
    auto decoded = percentDecode(rawPath);
    if (!decoded) {
        out.What = TargetReading::Outcome::BadRequest;
        out.Reason = "invalid URL escape";
        return out;
    }
    out.Path = std::move(*decoded);
    const std::string& path = out.Path;
    // CONNECT may carry a target without a leading slash, and "*" is allowed for the asterisk
    // form.
    if (!connect && (path.empty() || path.front() != '/') && rawPath != "*") {
        out.What = TargetReading::Outcome::BadRequest;
        out.Reason = "invalid request target";
        return out;
    }
    if (!connect && rawPath != "*" && !isCleanRequestPath(path)) {
        std::string clean = cleanRequestPath(path);
        // A redirect is made only when cleaning changes the path. The cleaned path is escaped
        // again and the raw query appended unchanged.
        if (clean != path) {
            out.What = TargetReading::Outcome::Redirect;
            out.Location = escapePath(clean);
            if (out.HasQuery) {
                out.Location += '?';
                out.Location += out.Query;
            }
        }
    }
    return out;
}
TARNU_GCC12_STRING_BUGS_END

} // namespace tarnu
