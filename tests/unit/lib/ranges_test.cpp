#include "lib/ranges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarnu {
namespace {

using Kind = RangeRequest::Kind;

TEST(ParseRange, ReadsRangesAgainstTheFileSize) {
    struct Case {
        std::string_view Header;
        std::uint64_t Size;
        Kind Want;
        std::vector<ByteRange> Ranges;
    } const cases[] = {
        {"bytes=0-99", 1000, Kind::Partial, {{0, 100}}},
        {"bytes=60-", 100, Kind::Partial, {{60, 40}}},
        {"bytes=-10", 100, Kind::Partial, {{90, 10}}},
        {"bytes=-200", 100, Kind::Partial, {{0, 100}}}, // suffix longer than the file: all of it
        {"bytes=0-10, -10", 100, Kind::Partial, {{0, 11}, {90, 10}}},
        {"bytes=50-1000", 100, Kind::Partial, {{50, 50}}}, // last byte clamped
        {"bytes=99-99", 100, Kind::Partial, {{99, 1}}},
        {"Bytes=0-0", 100, Kind::Partial, {{0, 1}}},                  // the unit ignores case
        {" bytes=1-2 ,, 4-5 ", 100, Kind::Partial, {{1, 2}, {4, 2}}}, // empty elements, spaces
        {"bytes=0-1,\t3-4", 100, Kind::Partial, {{0, 2}, {3, 2}}},
        {"bytes=2000-", 1000, Kind::NoOverlap, {}},
        {"bytes=1000-1000", 1000, Kind::NoOverlap, {}},
        {"bytes=-0", 1000, Kind::NoOverlap, {}}, // a suffix of no bytes
        {"bytes=0-", 0, Kind::NoOverlap, {}},    // nothing overlaps an empty file
        {"bytes=-5", 0, Kind::NoOverlap, {}},
        {"bytes=0-9, 2000-3000", 1000, Kind::Partial, {{0, 10}}}, // non-overlapping range dropped
        {"bytes=0-99999999999999999999999", 10, Kind::Partial, {{0, 10}}}, // saturates, clamps
        {"bytes=99999999999999999999999-", 10, Kind::NoOverlap, {}},
        {"bytes=0-599, 400-999", 1000, Kind::Whole, {}}, // adds up to more than the file
        {"bytes=0-0,0-0,0-0", 2, Kind::Whole, {}},
        // Ranges that share a byte, in any order, however few bytes they add up to.
        {"bytes=0-499, 400-899", 1000, Kind::Whole, {}},
        {"bytes=0-0,0-0", 2, Kind::Whole, {}},
        {"bytes=500-599, 0-9, 550-550", 1000, Kind::Whole, {}},
        {"bytes=-10, 990-990", 1000, Kind::Whole, {}}, // a suffix and a range meet
        {"bytes=5-, 7-8", 1000, Kind::Whole, {}},      // one inside an open range
        // Touching is not overlapping; the order asked is kept.
        {"bytes=10-19, 0-9, 20-29", 1000, Kind::Partial, {{10, 10}, {0, 10}, {20, 10}}},
        {"bytes=990-2000, -5", 1000, Kind::Whole, {}}, // clamped, then they overlap
        {"items=0-5", 100, Kind::Whole, {}},           // unknown unit: header ignored
        {"bytes", 100, Kind::Malformed, {}},
        {"bytes=", 100, Kind::Malformed, {}},
        {"bytes=,", 100, Kind::Malformed, {}},
        {"=0-5", 100, Kind::Malformed, {}},
        {"bytes=5", 100, Kind::Malformed, {}},
        {"bytes=5-4", 100, Kind::Malformed, {}}, // last before first
        {"bytes=-", 100, Kind::Malformed, {}},
        {"bytes=a-5", 100, Kind::Malformed, {}},
        {"bytes=1-2-3", 100, Kind::Malformed, {}},
        {"bytes=+1-2", 100, Kind::Malformed, {}},
        {"bytes=0-5, x", 100, Kind::Malformed, {}}, // one bad element spoils the header
        {"bytes=0 -5", 100, Kind::Malformed, {}},
        {"bytes =0-5", 100, Kind::Malformed, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Header << " | size " << c.Size);
        RangeRequest got = parseRange(c.Header, c.Size);
        EXPECT_EQ(got.Outcome, c.Want);
        EXPECT_EQ(got.Ranges, c.Ranges);
    }
}

// "bytes=0-0,2-2,4-4,...": `count` one-byte ranges with a byte between each.
std::string oneByteRanges(std::size_t count) {
    std::string header = "bytes=";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            header += ',';
        header += std::to_string(2 * i);
        header += '-';
        header += std::to_string(2 * i);
    }
    return header;
}

TEST(ParseRange, AnswersAtMostAHundredRangesInParts) {
    RangeRequest hundred = parseRange(oneByteRanges(kMaxRanges), 100000);
    EXPECT_EQ(hundred.Outcome, Kind::Partial);
    ASSERT_EQ(hundred.Ranges.size(), kMaxRanges);
    EXPECT_EQ(hundred.Ranges.back(), (ByteRange{2 * (kMaxRanges - 1), 1}));

    for (std::size_t count : {kMaxRanges + 1, std::size_t{5000}}) {
        SCOPED_TRACE(count);
        RangeRequest many = parseRange(oneByteRanges(count), 100000);
        EXPECT_EQ(many.Outcome, Kind::Whole);
        EXPECT_TRUE(many.Ranges.empty());
    }
    // Listed ranges count even when most of them lie past the end.
    RangeRequest mostlyPast = parseRange(oneByteRanges(kMaxRanges + 1), 3);
    EXPECT_EQ(mostlyPast.Outcome, Kind::Whole);
    // None of them overlapping the file is still no overlap, however many.
    EXPECT_EQ(parseRange(oneByteRanges(kMaxRanges + 1), 0).Outcome, Kind::NoOverlap);
}

} // namespace
} // namespace tarnu
