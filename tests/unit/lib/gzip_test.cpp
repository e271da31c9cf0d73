/*
 * Checks the gzip helpers. One-shot compression must round-trip through the test gunzip. A
 * GzipAssembler interleaves text given to write with segments deflated ahead of time and given to
 * append, and finish must yield one stream whose trailer covers all the text. deflateSegment must
 * report its own size and CRC and end on a byte boundary. acceptsGzip must weigh a list of codings
 * with q values. Inputs come from a seeded generator, so every run sees the same bytes.
 */
#include "lib/gzip.hpp"
#include "test_bytes.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

using namespace tarnu;
using tarnu::test::gunzip;

namespace {

// Builds `size` characters drawn from a 13-character alphabet of letters, space, angle brackets,
// slash and newline. The same seed always gives the same text, so a failure can be reproduced.
std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string text(size, '\0');
    for (char& c : text)
        c = static_cast<char>("abcdefgh <>/\n"[random() % 13]);
    return text;
}

} // namespace

TEST(GzipCompress, RoundTrips) {
    // Covers the empty input, a short one and a large one.
    for (const std::string& text : {std::string(), std::string("hello"), noise(300000, 1)}) {
        std::string packed = gzipCompress(text, 1);
        // 18 bytes is the fixed gzip header (10) plus trailer (8), so even empty input cannot come
        // out shorter.
        ASSERT_GE(packed.size(), 18u);
        // Every gzip stream must start with these three header bytes.
        EXPECT_EQ(packed.substr(0, 3), "\x1f\x8b\x08");
        EXPECT_EQ(gunzip(packed), text);
    }
}

// Each sequence mixes fresh and prepared pieces in a different order. It checks that the joined
// stream decodes to their concatenation, that prepared bytes are copied unchanged, and that the
// trailer holds the CRC and length of the whole text.
TEST(GzipAssembler, JoinsPreparedSegmentsAndFreshTextIntoOneValidStream) {
    struct Piece {
        std::string Text;
        bool IsPrepared; // sent as a segment deflated ahead of time
    };
    // One large prepared text is reused across sequences. Each use is deflated again by
    // deflateSegment, so segments are not shared between assemblers.
    const std::string big = noise(200000, 2);
    // Cases, in order: nothing at all, one prepared piece, two prepared pieces back to back, fresh
    // text around a prepared piece, empty pieces of both kinds, large fresh runs on either side of
    // a prepared piece, and two fresh pieces before a prepared one.
    const std::vector<std::vector<Piece>> sequences = {
        {},
        {{big, true}},
        {{big, true}, {big, true}},
        {{"head", false}, {big, true}, {"tail", false}},
        {{"<tr>", true}, {"", false}, {"", true}, {"x", false}, {"<tr>", true}},
        {{noise(100000, 3), false}, {big, true}, {noise(70000, 4), false}, {"<tr>", true}},
        {{"a", false}, {"b", false}, {big, true}},
    };
    for (std::size_t i = 0; i < sequences.size(); ++i) {
        SCOPED_TRACE(i);
        GzipAssembler gzip(1);
        std::string want;
        // Keeps every prepared segment so that its bytes can be searched for in the output
        // afterwards.
        std::vector<DeflatedSegment> used;
        for (const Piece& piece : sequences[i]) {
            want += piece.Text;
            if (!piece.IsPrepared) {
                gzip.write(piece.Text);
                continue;
            }
            // The segment goes into `used` before it is appended, and append receives a reference
            // to that stored copy.
            used.push_back(deflateSegment(piece.Text, 1));
            gzip.append(used.back());
        }
        std::string packed = gzip.finish();
        EXPECT_EQ(gunzip(packed), want);
        for (const auto& segment : used) // copied in as they are, not compressed again
            EXPECT_NE(packed.find(segment.Deflated), std::string::npos);
        uLong crc =
            crc32(0, reinterpret_cast<const Bytef*>(want.data()), static_cast<uInt>(want.size()));
        // The last eight bytes are the little-endian CRC-32 followed by the little-endian length.
        // For "head" + big + "tail", 200008 is 0x030D48, so the length bytes are 48 0D 03 00.
        std::string trailer = packed.substr(packed.size() - 8);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(static_cast<unsigned char>(trailer[k]), (crc >> (8 * k)) & 0xff);
            EXPECT_EQ(static_cast<unsigned char>(trailer[4 + k]), (want.size() >> (8 * k)) & 0xff);
        }
    }
}

TEST(DeflateSegment, StandsAloneAndEndsOnAByteBoundary) {
    const std::string text = noise(5000, 5);
    // Level 1, as everywhere in these tests.
    DeflatedSegment segment = deflateSegment(text, 1);
    // Size and Crc describe the uncompressed text, so an assembler can fold them into the stream's
    // trailer without reading the text again.
    EXPECT_EQ(segment.Size, text.size());
    EXPECT_EQ(segment.Crc, crc32(0, reinterpret_cast<const Bytef*>(text.data()),
                                 static_cast<uInt>(text.size())));
    // A full flush ends in an empty stored block: 00 00 ff ff.
    ASSERT_GE(segment.Deflated.size(), 4u);
    EXPECT_EQ(segment.Deflated.substr(segment.Deflated.size() - 4), std::string("\0\0\xff\xff", 4));
}

TEST(AcceptsGzip, WeighsQualitiesAndIgnoresCase) {
    struct Case {
        const char* Header;
        bool Want;
    } const cases[] = {
        {"gzip", true},
        {"gzip, deflate, br", true},
        {"deflate, gzip;q=0.5", true},
        {"x-gzip", true},
        {"GZIP", true}, // codings compare without regard to case
        {"gzip ; Q=0.001", true},
        {"gzip;q=1.000", true},
        {"deflate", false},
        {"", false},
        {"identity", false},
        {"gzip;q=0", false}, // explicitly refused
        {"gzip;q=0.000", false},
        {"gzip; q=0, deflate", false},
        {"br;q=1, gzip;q=0", false},
        {"*", true}, // anything goes
        {"*;q=0", false},
        {"*;q=0.1, gzip;q=0", false}, // named beats the wildcard
        {"gzip;q=0, *", false},
        {"gzip;q=2", false}, // malformed qualities count as zero
        {"gzip;q=abc", false},
        {"gzip;q=0.1234", false},
        {"gzipper", false}, // another coding
        {"nogzip", false},
    };
    // Each case runs under its header string, so a failure names the input that caused it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Header);
        EXPECT_EQ(acceptsGzip(c.Header), c.Want);
    }
}
