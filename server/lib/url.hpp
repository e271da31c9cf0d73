// Percent-coding: decoding of paths, path segments and form-encoded queries; escaping of a
// path segment and of a path for a Location header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnu {

/// Decodes every "%" + two hex digits; "+" stays "+". nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

/// Decodes a form-encoded value: like percentDecode, and "+" stands for a space.
std::optional<std::string> formDecode(std::string_view text);

/// The first value of `name` in a form-encoded query ("a=1&b=2"): pairs split at "&", name and
/// value at the first "="; a pair holding ";" or a malformed escape is ignored. Empty when
/// absent.
std::string formValue(std::string_view query, std::string_view name);

/// Escapes a name as one path segment: letters, digits, "-._~" and "$&+=@" stay, every other
/// byte (":" among them, so the segment can start a relative link) becomes "%" and two
/// upper-case hex digits.
std::string escapePathSegment(std::string_view name);

/// Escapes a path for a Location header: "/" and the characters safe in a path stay.
std::string escapePath(std::string_view path);

} // namespace tarnu
