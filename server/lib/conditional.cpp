/*
 * Decides how a conditional request is answered from its If-* headers, the resource's modification
 * time and, when one is given, its entity tag. evaluatePreconditions checks the write-side pair
 * (If-Match, else If-Unmodified-Since) before the read-side pair (If-None-Match, else
 * If-Modified-Since), so a 412 from the first pair wins over a 304 from the second. The
 * three-argument overloads pass an empty tag, which tagListNames never matches, so only "*" counts
 * there. ifRangeHolds is asked separately when a Range is honoured, and entityTag builds the
 * strong tags that the other functions compare against.
 */
#include "conditional.hpp"

#include "http_date.hpp"
#include "text.hpp"

#include <cstdio>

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
    return evaluatePreconditions(h, method, modified, {});
}

bool tagListNames(std::string_view list, std::string_view tag, bool weak) {
    if (tag.empty())
        return false;
    // Weak comparison drops "W/" from both sides, so a list entry W/"a" matches the tag "a", and a
    // tag passed as W/"a" matches the entry "a".
    if (weak && tag.starts_with("W/"))
        tag.remove_prefix(2);
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view one = trimmed(list.substr(0, comma));
        // After the last entry the list becomes empty and the loop ends; an empty entry such as
        // the middle of ",," trims to nothing and cannot equal the non-empty tag.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        // Under strong comparison a weak entry is skipped without being compared.
        if (one.starts_with("W/")) {
            if (!weak)
                continue;
            one.remove_prefix(2);
        }
        if (one == tag)
            return true;
    }
    return false;
}

std::string entityTag(unsigned long long device, unsigned long long inode, long long size,
                      long long seconds, long nanoseconds) {
    char text[128];
    // Five hex fields of at most 16 digits each, four separators, two quotes and the NUL need 87
    // bytes, so the 128-byte buffer always holds them.
    std::snprintf(text, sizeof text, "\"%llx-%llx-%llx-%llx.%lx\"", device, inode,
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(seconds),
                  static_cast<unsigned long>(nanoseconds));
    return text;
}

Precondition evaluatePreconditions(const ConditionalHeaders& h, std::string_view method,
                                   std::optional<std::time_t> modified, std::string_view tag) {
    if (h.IfMatch) {
        if (!isAnyTag(*h.IfMatch) && !tagListNames(*h.IfMatch, tag, false))
            return Precondition::Failed;
    } else if (h.IfUnmodifiedSince && modified) {
        std::optional<std::time_t> date = parseHttpDate(trimmed(*h.IfUnmodifiedSince));
        // Only a strictly later modification fails; a time equal to the date in whole seconds
        // passes.
        if (date && *modified > *date)
            return Precondition::Failed;
    }
    if (h.IfNoneMatch) {
        // "*" matches any existing resource, so it takes effect even without a tag.
        if (isAnyTag(*h.IfNoneMatch) || tagListNames(*h.IfNoneMatch, tag, true))
            return isSafeRead(method) ? Precondition::NotModified : Precondition::Failed;
    } else if (h.IfModifiedSince && modified && isSafeRead(method)) {
        std::optional<std::time_t> date = parseHttpDate(trimmed(*h.IfModifiedSince));
        if (date && *modified <= *date)
            return Precondition::NotModified;
    }
    return Precondition::Proceed;
}

bool ifRangeHolds(std::optional<std::string_view> ifRange, std::optional<std::time_t> modified) {
    return ifRangeHolds(ifRange, modified, {});
}

bool ifRangeHolds(std::optional<std::string_view> ifRange, std::optional<std::time_t> modified,
                  std::string_view tag) {
    if (!ifRange)
        return true;
    std::string_view value = trimmed(*ifRange);
    // A value that opens with a quote or "W/" is read as a tag; since `tag` is strong, a weak
    // If-Range never equals it and the range is refused.
    if (value.starts_with('"') || value.starts_with("W/"))
        return !tag.empty() && value == tag;
    std::optional<std::time_t> date = parseHttpDate(trimmed(*ifRange));
    // The date must match to the second; any other date, an unparsable one or an unknown
    // `modified` refuses the range.
    return date && modified && *date == *modified;
}

} // namespace tarnu
