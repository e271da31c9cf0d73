// The Range request header (unit "bytes") read against a file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnu {

/// The most ranges one header may list and still be answered in parts.
inline constexpr std::size_t kMaxRanges = 100;

/// A run of bytes of a file: `Length` bytes from `First`.
struct ByteRange {
    std::uint64_t First = 0;
    std::uint64_t Length = 0;
    bool operator==(const ByteRange&) const = default;
};

/// What a Range header asks of a file of a given size.
struct RangeRequest {
    enum Kind {
        Whole,     ///< send the whole file (unknown unit, or more bytes asked than the file has)
        Partial,   ///< send `Ranges`: the satisfiable ranges, in the order asked, clamped
        Malformed, ///< the header does not follow the grammar: "invalid range"
        NoOverlap, ///< well-formed, but no range overlaps the file: "bytes */size"
    };
    Kind Outcome = Whole;
    std::vector<ByteRange> Ranges;
};

/// Reads `header` ("bytes=0-99, 200-, -50") against a file of `size` bytes. Empty list
/// elements and optional white space around commas are allowed; a range whose last byte lies
/// before its first, a missing "=", or a list without any range is malformed. A last byte past
/// the end is clamped; a range that begins at or past the end, and a suffix range of zero
/// bytes, do not overlap and are dropped. The header is ignored (Whole) when it lists more
/// than kMaxRanges ranges, when two kept ranges share a byte, or when the kept ranges add up
/// to more than `size` bytes. Other units than "bytes" are ignored too (Whole).
RangeRequest parseRange(std::string_view header, std::uint64_t size);

} // namespace tarnu
