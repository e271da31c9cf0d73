#include "lib/block_deflate.hpp" // first: the header must stand on its own

#include "test_bytes.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace tarnu {
namespace {

using test::crcOf;
using test::randomBytes;

// Text that repeats at distances beyond one block, so a block gains from its history.
std::string textBytes(std::size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i)
        s += "entry " + std::to_string(i * 7919 % 5000) + " of the shared folder\n";
    s.resize(n);
    return s;
}

// Inflates a raw DEFLATE stream; fails the test when it is not exactly one complete stream.
std::string inflateRaw(const std::string& deflated, std::size_t expectedSize) {
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, -MAX_WBITS), Z_OK);
    std::string out(expectedSize + 1, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
    s.avail_in = static_cast<uInt>(deflated.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(s.avail_in, 0u) << "bytes after the end of the stream";
    out.resize(out.size() - s.avail_out);
    inflateEnd(&s);
    return out;
}

// Compresses `input` in blocks of `blockSize`, each primed with the input before it, and joins
// them as a caller does: bytes one after the other, CRCs combined.
DeflatedBlock joinedBlocks(std::string_view input, std::size_t blockSize, int level = 5) {
    DeflatedBlock joined;
    std::size_t at = 0;
    do {
        std::size_t n = std::min(blockSize, input.size() - at);
        bool last = at + n == input.size();
        DeflatedBlock b = deflateBlock(input.substr(at, n), input.substr(0, at), last, level);
        EXPECT_EQ(b.Size, n);
        EXPECT_EQ(b.Last, last);
        joined.Bytes += b.Bytes;
        joined.Crc = combineCrc(joined.Crc, b.Crc, b.Size);
        joined.Size += b.Size;
        joined.Last = last;
        at += n;
    } while (at < input.size());
    return joined;
}

TEST(BlockDeflate, JoinedBlocksInflateToTheInputWithItsCrc) {
    struct Case {
        const char* What;
        std::string Input;
        std::size_t BlockSize;
    };
    std::string text = textBytes(3 << 20);
    std::string noise = randomBytes(1 << 20, 3);
    const std::vector<Case> cases = {
        {"empty input, one last block", "", 1 << 20},
        {"one block", "hello, hello, hello", 1 << 20},
        {"text in 64 KiB blocks", text, 64 << 10},
        {"text in uneven blocks smaller than the window", text.substr(0, 200000), 9973},
        {"text in 1 MiB blocks", text, 1 << 20},
        {"noise in 256 KiB blocks", noise, 256 << 10},
        {"noise then text", noise + text.substr(0, 500000), 300000},
        // Segments stored and deflated in turn inside one block, at and off segment bounds.
        {"text and noise in turn in one block",
         text.substr(0, 70000) + noise.substr(0, 140000) + text.substr(70000, 65536) +
             noise.substr(140000, 1000),
         1 << 20},
        {"noise and text in turn across blocks", noise.substr(0, 100000) + text.substr(0, 100000),
         65536 + 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        DeflatedBlock joined = joinedBlocks(c.Input, c.BlockSize);
        EXPECT_TRUE(joined.Last);
        EXPECT_EQ(joined.Size, c.Input.size());
        EXPECT_EQ(joined.Crc, crcOf(c.Input));
        EXPECT_TRUE(inflateRaw(joined.Bytes, c.Input.size()) == c.Input);
    }
}

TEST(BlockDeflate, OnlyDataWithoutPatternsLooksIncompressible) {
    std::string noise = randomBytes(256 << 10, 5);
    std::string text = textBytes(256 << 10);
    // Deflated text of varied lines: compressed data, near-uniform bytes.
    std::mt19937 numbers(7);
    std::string lines;
    while (lines.size() < (2 << 20))
        lines += "entry " + std::to_string(numbers()) + " of the shared folder\n";
    std::string packed = deflateBlock(lines, "", true, 5).Bytes;
    // A short random piece repeated: uniform bytes, yet DEFLATE halves it.
    std::string repeated = noise.substr(0, 10007) + noise.substr(0, 10007);
    std::string halfZero = noise.substr(0, 32768) + std::string(32768, '\0');
    struct Case {
        const char* What;
        std::string_view Data;
        bool Incompressible;
    };
    const std::vector<Case> cases = {
        {"random bytes", noise, true},
        {"a random segment", std::string_view(noise).substr(0, kDeflateSegment), true},
        {"a short random file", std::string_view(noise).substr(0, 600), true},
        {"random bytes shorter than 512", std::string_view(noise).substr(0, 511), false},
        {"deflated text", packed, true},
        {"text", text, false},
        {"a random piece twice", repeated, false},
        {"random bytes then zeros", halfZero, false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(looksIncompressible(c.Data), c.Incompressible);
    }
}

TEST(BlockDeflate, IncompressibleInputIsStoredNoLargerThanItself) {
    std::string noise = randomBytes(1 << 20, 6);
    std::string text = textBytes(1 << 20);
    DeflatedBlock stored = deflateBlock(noise, "", true, 5);
    // Stored blocks: 5 bytes of header for every 64 KiB at most.
    EXPECT_LE(stored.Bytes.size(), noise.size() + 5 * (noise.size() / 65535 + 2));
    EXPECT_TRUE(inflateRaw(stored.Bytes, noise.size()) == noise);
    // Text next to it is still deflated.
    DeflatedBlock mixed = deflateBlock(noise + text, "", true, 5);
    EXPECT_LT(mixed.Bytes.size(), noise.size() + text.size() / 4);
    EXPECT_LE(stored.Bytes.size(), deflatedBound(noise.size()));
}

TEST(BlockDeflate, HistoryKeepsBlocksNearlyAsSmallAsOneStream) {
    std::string text = textBytes(2 << 20);
    std::size_t whole = deflateBlock(text, "", true, 5).Bytes.size();
    std::size_t primed = joinedBlocks(text, 128 << 10).Bytes.size();
    // Blocks compressed without their history start from nothing each time.
    std::size_t unprimed = 0;
    for (std::size_t at = 0; at < text.size(); at += 128 << 10)
        unprimed += deflateBlock(std::string_view(text).substr(at, 128 << 10), "",
                                 at + (128 << 10) >= text.size(), 5)
                        .Bytes.size();
    EXPECT_LE(primed, whole + whole / 50) << "whole " << whole;
    EXPECT_LT(primed, unprimed) << "the history made no difference";
}

TEST(BlockDeflate, OnlyTheLastBlockEndsTheStream) {
    // A block that is not the last leaves the stream open: inflating it alone needs more input.
    DeflatedBlock first = deflateBlock("abc", "", false, 5);
    z_stream s{};
    ASSERT_EQ(inflateInit2(&s, -MAX_WBITS), Z_OK);
    char out[16];
    s.next_in = reinterpret_cast<Bytef*>(first.Bytes.data());
    s.avail_in = static_cast<uInt>(first.Bytes.size());
    s.next_out = reinterpret_cast<Bytef*>(out);
    s.avail_out = sizeof out;
    EXPECT_EQ(inflate(&s, Z_SYNC_FLUSH), Z_OK);
    EXPECT_EQ(std::string(out, sizeof out - s.avail_out), "abc");
    inflateEnd(&s);
    // It ends on the empty stored block of a flush: byte-aligned, so the next block can follow.
    ASSERT_GE(first.Bytes.size(), 4u);
    EXPECT_EQ(first.Bytes.substr(first.Bytes.size() - 4), std::string("\0\0\xff\xff", 4));
}

} // namespace
} // namespace tarnu
