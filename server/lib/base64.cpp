/*
 * Decodes standard-alphabet base64 through a 256-entry table built at compile time, where -1 marks
 * any byte outside the alphabet. Trailing padding is stripped first, impossible lengths are
 * rejected, then each character adds 6 bits to an accumulator that yields three bytes per four
 * characters.
 */
#include "base64.hpp"

#include <array>
#include <cstdint>

namespace tarnu {

namespace {

constexpr std::array<std::int8_t, 256> makeTable() {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr std::array<std::int8_t, 256> kValues = makeTable();

} // namespace

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 == 0 && !text.empty()) {
        // Padding: one or two "=" at the very end, nowhere else.
        std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
        text.remove_suffix(pad);
    }
    // One leftover character carries only 6 bits, too few for a byte; e.g. "QUJDR" has length 5
    // and is rejected.
    if (text.size() % 4 == 1)
        return std::nullopt;

    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        std::int8_t value = kValues[static_cast<unsigned char>(c)];
        if (value < 0)
            return std::nullopt;
        bits = bits << 6 | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            // The char casts keep only the low 8 bits, so these three shifts emit the 24
            // accumulated bits in order.
            out.push_back(static_cast<char>(bits >> 16));
            out.push_back(static_cast<char>(bits >> 8));
            out.push_back(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    // A last group of two or three characters holds one or two bytes.
    if (count == 2) {
        // Two characters give 12 bits and three give 18. The top 8 or 16 bits are the data, so the
        // shifts by 4, or by 10 and 2, drop the unused low bits.
        out.push_back(static_cast<char>(bits >> 4));
    } else if (count == 3) {
        out.push_back(static_cast<char>(bits >> 10));
        out.push_back(static_cast<char>(bits >> 2));
    }
    return out;
}

} // namespace tarnu
