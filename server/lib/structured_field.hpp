// The two kinds of structured header value (RFC 9651) that the resumable upload headers use: a
// non-negative Integer ("Upload-Offset: 1024") and a Boolean ("Upload-Complete: ?1").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnu {

/// A non-negative Integer item: 1 to 15 decimal digits, surrounding spaces allowed, parameters
/// (";key=value" after the value) ignored. Anything else, a negative or decimal number
/// included: nullopt.
std::optional<std::uint64_t> parseSfInteger(std::string_view value);

/// A Boolean item: "?1" or "?0", surrounding spaces allowed, parameters ignored; else nullopt.
std::optional<bool> parseSfBoolean(std::string_view value);

} // namespace tarnu
