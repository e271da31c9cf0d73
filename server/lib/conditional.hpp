// Conditional requests with the modification time as the only validator (no entity tags).
#pragma once

#include <ctime>
#include <optional>
#include <string_view>

namespace tarnu {

/// The conditional request headers, each absent or its first value.
struct ConditionalHeaders {
    std::optional<std::string_view> IfMatch = std::nullopt;
    std::optional<std::string_view> IfUnmodifiedSince = std::nullopt;
    std::optional<std::string_view> IfNoneMatch = std::nullopt;
    std::optional<std::string_view> IfModifiedSince = std::nullopt;
    std::optional<std::string_view> IfRange = std::nullopt;
};

enum class Precondition {
    Proceed,     ///< answer the request (ranges subject to `ifRangeHolds`)
    NotModified, ///< 304
    Failed,      ///< 412
};

/// Evaluates If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since in that order
/// for a resource that exists and was last modified at `modified` (whole seconds; nullopt when
/// the time is unknown, in which case date conditions are ignored). Without entity tags,
/// If-Match holds only for "*" and If-None-Match fails only for "*"; a present If-None-Match
/// makes If-Modified-Since ignored. Dates that do not parse are ignored, and If-Modified-Since
/// counts only for GET and HEAD; a failing If-None-Match answers 304 for those, 412 otherwise.
Precondition evaluatePreconditions(const ConditionalHeaders& headers, std::string_view method,
                                   std::optional<std::time_t> modified);

/// True when a Range request should be honoured: no If-Range, or an If-Range that holds a
/// date exactly equal to `modified`. An entity tag never matches, having none.
bool ifRangeHolds(std::optional<std::string_view> ifRange, std::optional<std::time_t> modified);

} // namespace tarnu
