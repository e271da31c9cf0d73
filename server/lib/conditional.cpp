#include "conditional.hpp"

#include "http_date.hpp"
#include "text.hpp"

namespace tarnu {

namespace {

// True when the list of an If-Match or If-None-Match is "*": the only value that can match a
// resource without entity tags.
bool isAnyTag(std::string_view list) {
    return trimmed(list) == "*";
}

bool isSafeRead(std::string_view method) {
    return method == "GET" || method == "HEAD";
}

} // namespace

Precondition evaluatePreconditions(const ConditionalHeaders& h, std::string_view method,
                                   std::optional<std::time_t> modified) {
    if (h.IfMatch) {
        if (!isAnyTag(*h.IfMatch))
            return Precondition::Failed;
    } else if (h.IfUnmodifiedSince && modified) {
        std::optional<std::time_t> date = parseHttpDate(trimmed(*h.IfUnmodifiedSince));
        if (date && *modified > *date)
            return Precondition::Failed;
    }
    if (h.IfNoneMatch) {
        if (isAnyTag(*h.IfNoneMatch))
            return isSafeRead(method) ? Precondition::NotModified : Precondition::Failed;
    } else if (h.IfModifiedSince && modified && isSafeRead(method)) {
        std::optional<std::time_t> date = parseHttpDate(trimmed(*h.IfModifiedSince));
        if (date && *modified <= *date)
            return Precondition::NotModified;
    }
    return Precondition::Proceed;
}

bool ifRangeHolds(std::optional<std::string_view> ifRange, std::optional<std::time_t> modified) {
    if (!ifRange)
        return true;
    std::optional<std::time_t> date = parseHttpDate(trimmed(*ifRange));
    return date && modified && *date == *modified;
}

} // namespace tarnu
