// Lexical path cleaning and the containment rule; no file system is consulted.
#pragma once

#include <string>
#include <string_view>

namespace tarnu {

/// Lexical cleaning: repeated "/" become one, "." segments are dropped, each ".." is dropped
/// with the segment before it (a ".." directly below "/" alone), and a trailing "/" is dropped
/// unless the path is "/". A relative path stays relative ("" becomes ".").
std::string cleanPath(std::string_view path);

/// True when `path` equals `root` or begins with `root` + "/"; every absolute path lies within
/// the root "/".
bool isWithin(std::string_view root, std::string_view path);

/// The router's form of a request path: cleaned, rooted at "/", with a trailing "/" kept.
std::string cleanRequestPath(std::string_view path);

/// True when cleanRequestPath(path) == path, found without building the clean form: the path
/// begins with "/" and no segment but a last empty one is empty, "." or "..".
bool isCleanRequestPath(std::string_view path);

} // namespace tarnu
