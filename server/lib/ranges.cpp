#include "ranges.hpp"

#include "text.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace tarnu {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A run of decimal digits; values too large for 64 bits saturate, which reads the same for
// any file that can exist.
std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (!isAsciiDigit(c))
            return std::nullopt;
        unsigned digit = static_cast<unsigned>(c - '0');
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}

// True when two of the ranges share a byte. Called with at most kMaxRanges of them.
bool overlapping(std::vector<ByteRange> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.First < b.First; });
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].First - ranges[i - 1].First < ranges[i - 1].Length)
            return true;
    return false;
}

} // namespace

RangeRequest parseRange(std::string_view header, std::uint64_t size) {
    RangeRequest malformed{RangeRequest::Malformed, {}};
    header = trimmed(header);
    std::size_t eq = header.find('=');
    if (eq == std::string_view::npos)
        return malformed;
    std::string_view unit = header.substr(0, eq);
    if (unit.empty() || unit.find_first_of(" \t,") != std::string_view::npos)
        return malformed;
    if (!equalsIgnoringCase(unit, "bytes"))
        return {RangeRequest::Whole, {}}; // a unit we do not know: the header is ignored

    RangeRequest result{RangeRequest::Partial, {}};
    bool sawRange = false;
    std::size_t listed = 0;
    std::uint64_t total = 0;
    std::string_view rest = header.substr(eq + 1);
    while (true) {
        std::size_t comma = rest.find(',');
        std::string_view rangeText = trimmed(rest.substr(0, comma));
        if (!rangeText.empty()) {
            sawRange = true;
            ++listed;
            std::size_t dash = rangeText.find('-');
            if (dash == std::string_view::npos)
                return malformed;
            std::string_view firstText = rangeText.substr(0, dash);
            std::string_view lastText = rangeText.substr(dash + 1);
            std::optional<ByteRange> kept;
            if (firstText.empty()) {
                // "-N": the last N bytes.
                std::optional<std::uint64_t> suffix = number(lastText);
                if (!suffix)
                    return malformed;
                if (*suffix > 0 && size > 0) {
                    std::uint64_t length = *suffix < size ? *suffix : size;
                    kept = ByteRange{size - length, length};
                }
            } else {
                std::optional<std::uint64_t> first = number(firstText);
                if (!first)
                    return malformed;
                std::uint64_t last = kMax;
                if (!lastText.empty()) {
                    std::optional<std::uint64_t> parsed = number(lastText);
                    if (!parsed || *parsed < *first)
                        return malformed;
                    last = *parsed;
                }
                if (*first < size) {
                    if (last >= size)
                        last = size - 1;
                    kept = ByteRange{*first, last - *first + 1};
                }
            }
            if (kept) {
                total = total > kMax - kept->Length ? kMax : total + kept->Length;
                result.Ranges.push_back(*kept);
            }
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    if (!sawRange)
        return malformed;
    if (result.Ranges.empty())
        return {RangeRequest::NoOverlap, {}};
    // Many ranges, ranges that overlap, or more bytes than the file holds gain the client
    // nothing over the whole file: they would only multiply the work and the bytes sent.
    if (listed > kMaxRanges || total > size || overlapping(result.Ranges))
        return {RangeRequest::Whole, {}};
    return result;
}

} // namespace tarnu
