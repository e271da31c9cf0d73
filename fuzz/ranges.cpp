// The Range header: whatever the text, the ranges given back lie inside the file, share no byte,
// number at most kMaxRanges and add up to no more than it; a header written from chosen ranges,
// with empty elements and white space around the commas, reads back as the model of the
// byte-range rules says.
#include "lib/ranges.hpp"
#include "check.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <string>
#include <vector>

using namespace tarnu;
using fuzz::shown;

namespace {

std::string described(const RangeRequest& r) {
    // Indexed by Outcome, so this order must match the values of RangeRequest's outcome kinds.
    static constexpr const char* kKinds[] = {"whole", "partial", "malformed", "no overlap"};
    std::string out = kKinds[r.Outcome];
    for (const ByteRange& b : r.Ranges)
        out += " " + std::to_string(b.First) + "+" + std::to_string(b.Length);
    return out;
}

// Whether two of the ranges share a byte, pair by pair.
bool shareAByte(const std::vector<ByteRange>& ranges) {
    // Ranges are half-open spans [First, First+Length), and two overlap when each starts before
    // the other ends; for example 0+5 and 4+2 give 0<6 and 4<5, so they share byte 4.
    for (std::size_t i = 0; i < ranges.size(); ++i)
        for (std::size_t j = i + 1; j < ranges.size(); ++j)
            if (ranges[i].First < ranges[j].First + ranges[j].Length &&
                ranges[j].First < ranges[i].First + ranges[i].Length)
                return true;
    return false;
}

void checkInvariants(std::string_view header, std::uint64_t size) {
    RangeRequest r = parseRange(header, size);
    std::string about = shown(header) + " on " + std::to_string(size) + " bytes: " + described(r);
    // Only a partial answer may carry ranges.
    if (r.Outcome != RangeRequest::Partial) {
        FUZZ_CHECK(r.Ranges.empty(), about);
        return;
    }
    FUZZ_CHECK(!r.Ranges.empty() && r.Ranges.size() <= kMaxRanges, about);
    FUZZ_CHECK(!shareAByte(r.Ranges), about);
    std::uint64_t total = 0;
    for (const ByteRange& b : r.Ranges) {
        // First < size is tested before the subtraction, so size - First cannot wrap.
        FUZZ_CHECK(b.Length >= 1 && b.First < size && b.Length <= size - b.First, about);
        total += b.Length;
        FUZZ_CHECK(total <= size, about);
    }
}

void checkModel(FuzzedDataProvider& in) {
    // Either a small file or one of up to 2^32-1 bytes.
    std::uint64_t size = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 2000)
                                          : in.ConsumeIntegral<std::uint32_t>();
    auto pick = [&]() -> std::uint64_t {
        switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return in.ConsumeIntegralInRange<std::uint64_t>(0, 3);
        case 1:
            // Values around the end of the file: for size 100 this gives 99 to 102, which is the
            // last byte and just past it; for size 0 it gives 0 to 3.
            return size + in.ConsumeIntegralInRange<std::uint64_t>(0, 3) - (size > 0);
        case 2:
            return in.ConsumeIntegralInRange<std::uint64_t>(0, size + 10);
        default:
            return in.ConsumeIntegral<std::uint32_t>();
        }
    };
    auto space = [&]() {
        // Zero to two copies of one character, all spaces or all tabs.
        return std::string(in.ConsumeIntegralInRange(0, 2), in.ConsumeBool() ? ' ' : '\t');
    };

    std::string header = in.ConsumeBool() ? "bytes=" : "Bytes=";
    std::vector<ByteRange> kept;
    bool malformed = false;
    bool any = false;
    std::uint64_t total = 0;
    int count = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < count; ++i) {
        // A separator goes before every element after the first, empty ones included, so the
        // header can hold runs such as " , ,".
        if (i > 0)
            header += space() + "," + space();
        if (in.ConsumeIntegralInRange(0, 5) == 0)
            continue; // an empty element
        // any records that at least one element is nonempty; a header made only of empty elements
        // is malformed.
        any = true;
        std::optional<ByteRange> range;
        switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0: { // first-last
            std::uint64_t first = pick(), last = pick();
            header += std::to_string(first) + "-" + std::to_string(last);
            // A reversed pair makes the whole header malformed, while a start at or past the end
            // is only unsatisfiable and adds no range; with size 10, 3-20 gives 3+7, its end
            // clamped to byte 9.
            if (last < first)
                malformed = true;
            else if (first < size)
                range = ByteRange{first, std::min(last, size - 1) - first + 1};
            break;
        }
        case 1: { // first-
            std::uint64_t first = pick();
            header += std::to_string(first) + "-";
            if (first < size)
                range = ByteRange{first, size - first};
            break;
        }
        default: { // -suffix
            std::uint64_t suffix = pick();
            header += "-" + std::to_string(suffix);
            // A zero suffix or an empty file gives nothing, and a suffix longer than the file
            // takes all of it: with size 10, -4 gives 6+4 and -50 gives 0+10.
            if (suffix > 0 && size > 0)
                range = ByteRange{size - std::min(suffix, size), std::min(suffix, size)};
        }
        }
        if (range) {
            kept.push_back(*range);
            total += range->Length;
        }
    }
    RangeRequest want;
    // The expected outcome in order of precedence: malformed, then no satisfiable range, then
    // whole when the ranges add up past the file or overlap, and otherwise the kept ranges in
    // header order.
    if (malformed || !any)
        want.Outcome = RangeRequest::Malformed;
    else if (kept.empty())
        want.Outcome = RangeRequest::NoOverlap;
    else if (total > size || shareAByte(kept))
        want.Outcome = RangeRequest::Whole;
    else
        want = {RangeRequest::Partial, kept};

    RangeRequest got = parseRange(header, size);
    FUZZ_CHECK(got.Outcome == want.Outcome && got.Ranges == want.Ranges,
               shown(header) + " on " + std::to_string(size) + " bytes: got " + described(got) +
                   ", want " + described(want));
    checkInvariants(header, size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view header(reinterpret_cast<const char*>(data), size);
    // The raw bytes as a header against an empty file, a one-byte file, a small file and one past
    // 32-bit sizes.
    for (std::uint64_t fileSize : {0ull, 1ull, 1000ull, 1ull << 40})
        checkInvariants(header, fileSize);
    FuzzedDataProvider in(data, size);
    checkModel(in);
    return 0;
}
