// Conditional requests: the modification time in whole seconds and, where the caller has one,
// a strong entity tag.
#pragma once

#include <ctime>
#include <optional>
#include <string>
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
/// The same with the resource's strong entity tag `tag` (quotes included): If-Match holds when
/// its list names the tag (strong comparison) or is "*"; If-None-Match fails when its list
/// names it (weak comparison: a "W/" tag matches too) or is "*".
Precondition evaluatePreconditions(const ConditionalHeaders& headers, std::string_view method,
                                   std::optional<std::time_t> modified, std::string_view tag);

/// True when the comma-separated list of entity tags `list` names `tag`; `weak` compares
/// without the "W/" marks, else a weak tag in the list never matches.
bool tagListNames(std::string_view list, std::string_view tag, bool weak);

/// The strong entity tag of a file, made of everything that changes when its bytes may have:
/// device, inode, size and the modification time in nanoseconds, in hexadecimal, quoted.
std::string entityTag(unsigned long long device, unsigned long long inode, long long size,
                      long long seconds, long nanoseconds);

/// True when a Range request should be honoured: no If-Range, or an If-Range that holds a
/// date exactly equal to `modified`. An entity tag never matches, having none.
bool ifRangeHolds(std::optional<std::string_view> ifRange, std::optional<std::time_t> modified);
/// The same when the resource has the strong tag `tag`: an If-Range tag holds when it is
/// exactly that tag.
bool ifRangeHolds(std::optional<std::string_view> ifRange, std::optional<std::time_t> modified,
                  std::string_view tag);

} // namespace tarnu
