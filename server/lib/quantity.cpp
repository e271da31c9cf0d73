/*
 * Parses command-line quantities. split separates the digits from one optional unit character at
 * the end. Each parser then maps that character to a multiplier and rejects values past its cap
 * before multiplying.
 */
#include "quantity.hpp"

#include <charconv>

namespace tarnu {

namespace {

// The number and the unit letter after it ('\0' when none); nullopt unless the text is digits
// and at most one more character.
std::optional<std::pair<std::uint64_t, char>> split(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    char unit = '\0';
    // Any non-digit last character is taken as the unit, and the callers reject letters they do
    // not know. "24h" gives (24, 'h'), and "h" alone leaves no digits and fails.
    if (text.back() < '0' || text.back() > '9') {
        unit = text.back();
        text.remove_suffix(1);
    }
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // This rejects a sign, any stray character ("1x2" stops at "x"), values too big for 64 bits,
    // and zero, including "0h".
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || n == 0)
        return std::nullopt;
    return std::pair{n, unit};
}

} // namespace

std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
    auto parts = split(text);
    if (!parts)
        return std::nullopt;
    std::uint64_t scale = 0;
    switch (parts->second) {
    case '\0':
    case 's':
        scale = 1;
        break;
    case 'm':
        scale = 60;
        break;
    case 'h':
        scale = 3600;
        break;
    case 'd':
        scale = 86400;
        break;
    default:
        return std::nullopt;
    }
    // This cap is 316,224,000 seconds. Comparing after division avoids overflow, so for 'd' the
    // largest accepted value is 3660.
    constexpr std::uint64_t kTenYears = 10ULL * 366 * 86400;
    if (parts->first > kTenYears / scale)
        return std::nullopt;
    return std::chrono::seconds(static_cast<std::int64_t>(parts->first * scale));
}

std::optional<std::uint64_t> parseByteCount(std::string_view text) {
    auto parts = split(text);
    if (!parts)
        return std::nullopt;
    int shift = 0;
    switch (parts->second) {
    case '\0':
        break;
    case 'K':
        shift = 10;
        break;
    case 'M':
        shift = 20;
        break;
    case 'G':
        shift = 30;
        break;
    case 'T':
        shift = 40;
        break;
    default:
        return std::nullopt;
    }
    // The check runs before the shift so the shift cannot overflow. For 'T' the limit is 2^22,
    // which gives exactly 2^62 bytes.
    if (parts->first > (std::uint64_t{1} << (62 - shift)))
        return std::nullopt;
    return parts->first << shift;
}

} // namespace tarnu
