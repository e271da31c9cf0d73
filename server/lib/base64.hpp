// Base64 (RFC 4648, standard alphabet) decoding, as HTTP Basic credentials carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnu {

/// Decodes `text` in the standard alphabet ("+", "/"). The "=" padding may be left out, but
/// where present it must complete the last group. nullopt on any other byte (whitespace
/// included), on misplaced padding and on a length that no encoding has (4n + 1).
std::optional<std::string> base64Decode(std::string_view text);

} // namespace tarnu
