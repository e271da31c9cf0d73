// The WebDAV "If" request header: lists of conditions on lock tokens and entity tags, each list
// for the request's resource or for a resource named before it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

/// One condition: a state token ("<urn:uuid:...>", kept without the angle brackets) or an
/// entity tag ("[\"...\"]", kept with its quotes), possibly negated with "Not".
struct IfCondition {
    bool Not = false;
    bool IsTag = false;
    std::string Value;
};

/// One parenthesised list; it holds when every condition in it holds.
struct IfList {
    /// The resource it is about ("<...>" before it, without the brackets); none for the
    /// request's own resource.
    std::optional<std::string> Resource;
    std::vector<IfCondition> Conditions;
};

/// The lists of an If header in order; nullopt when the header does not parse (an unclosed
/// list, an empty one, a tag without a list, text outside the grammar).
std::optional<std::vector<IfList>> parseIfHeader(std::string_view header);

} // namespace tarnu
