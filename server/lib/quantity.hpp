// Quantities written on the command line: durations ("24h") and byte counts ("64G").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnu {

/// A whole number followed by one unit, s, m, h or d (none: seconds), e.g. "24h", "90m", "30";
/// nullopt for anything else, zero or a value past ten years included.
std::optional<std::chrono::seconds> parseDuration(std::string_view text);

/// A whole number followed by one binary unit, K, M, G or T (1024 based; none: bytes), e.g.
/// "64G", "512M"; nullopt for anything else, zero or a value past 2^62 included.
std::optional<std::uint64_t> parseByteCount(std::string_view text);

} // namespace tarnu
