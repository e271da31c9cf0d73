/*
 * Parses the WebDAV If header into lists of conditions, consuming the header view from left to
 * right. A "<resource>" sets the resource for every list that follows it, until the next one. Once
 * any list has appeared without a resource, a later resource makes the whole header fail. Inside a
 * list, each condition is an optional "Not" followed by a state token in angle brackets or an
 * entity tag in square brackets.
 */
#include "if_header.hpp"

#include "text.hpp"

namespace tarnu {

namespace {

void skipSpace(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
}

// The text up to the closing `close`, which is consumed; nullopt without one.
std::optional<std::string> upTo(std::string_view& s, char close) {
    // Stops at the first close character, so a value can never contain that character.
    std::size_t end = s.find(close);
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string out(s.substr(0, end));
    s.remove_prefix(end + 1);
    return out;
}

} // namespace

std::optional<std::vector<IfList>> parseIfHeader(std::string_view s) {
    std::vector<IfList> lists;
    std::optional<std::string> resource;
    bool tagged = false;
    bool sawUntagged = false;
    for (;;) {
        skipSpace(s);
        if (s.empty())
            break;
        if (s.front() == '<') {
            s.remove_prefix(1);
            resource = upTo(s, '>');
            if (!resource || resource->empty() || sawUntagged)
                return std::nullopt;
            // tagged never returns to false, so later lists without their own resource belong to
            // the last resource named.
            tagged = true;
            skipSpace(s);
            if (s.empty() || s.front() != '(')
                return std::nullopt; // a resource needs at least one list
            continue;
        }
        if (s.front() != '(')
            return std::nullopt;
        if (!tagged)
            sawUntagged = true;
        s.remove_prefix(1);
        IfList list;
        list.Resource = resource;
        for (;;) {
            skipSpace(s);
            if (s.empty())
                return std::nullopt;
            if (s.front() == ')') {
                s.remove_prefix(1);
                break;
            }
            IfCondition condition;
            // "Not" is matched in any case, and the operand may follow with or without a space, so
            // both "Not<a>" and "not [x]" parse.
            if (s.size() >= 3 && equalsIgnoringCase(s.substr(0, 3), "not")) {
                condition.Not = true;
                s.remove_prefix(3);
                skipSpace(s);
                if (s.empty())
                    return std::nullopt;
            }
            if (s.front() == '<') {
                s.remove_prefix(1);
                std::optional<std::string> token = upTo(s, '>');
                if (!token || token->empty())
                    return std::nullopt;
                condition.Value = std::move(*token);
            } else if (s.front() == '[') {
                s.remove_prefix(1);
                std::optional<std::string> tag = upTo(s, ']');
                if (!tag || tag->empty())
                    return std::nullopt;
                condition.IsTag = true;
                // Entity tags are trimmed of surrounding space but keep their quotes; state tokens
                // are kept exactly as written.
                condition.Value = std::string(trimmed(*tag));
            } else {
                return std::nullopt;
            }
            list.Conditions.push_back(std::move(condition));
        }
        // An empty "()" makes the whole header fail, and so does a header with no lists at all.
        if (list.Conditions.empty())
            return std::nullopt;
        lists.push_back(std::move(list));
    }
    if (lists.empty())
        return std::nullopt;
    return lists;
}

} // namespace tarnu
