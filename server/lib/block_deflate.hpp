// DEFLATE in independent blocks: pieces of one input compressed apart, at the same time on
// different threads, and joined in order into one raw DEFLATE stream. Each block is primed with
// the last 32 KiB of input before it, so the joined stream compresses nearly as well as one made
// in one go, and every block but the last ends byte-aligned on an empty stored block (a full
// flush), so the next one can simply follow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnu {

/// The history a block is primed with: DEFLATE looks back at most this far.
constexpr std::size_t kDeflateWindow = 32 * 1024;

/// One block of a raw DEFLATE stream, with what the ZIP records need of its input.
struct DeflatedBlock {
    std::string Bytes;      ///< raw DEFLATE, byte-aligned
    std::uint32_t Crc = 0;  ///< CRC-32 of the block's input alone
    std::uint64_t Size = 0; ///< bytes of input
    bool Last = false;      ///< ends the stream (its final block bit is set)
};

/// A block's bytes held elsewhere (in a buffer the caller reuses), with its CRC-32 and sizes.
struct DeflatedView {
    std::string_view Bytes; ///< raw DEFLATE, byte-aligned
    std::uint32_t Crc = 0;  ///< CRC-32 of the block's input alone
    std::uint64_t Size = 0; ///< bytes of input
    bool Last = false;      ///< ends the stream (its final block bit is set)
};

/// A block's input is compressed in segments of this size, each either deflated at the block's
/// level or, when it looks incompressible, kept as stored blocks (nearly a plain copy).
constexpr std::size_t kDeflateSegment = 64 * 1024;

/// True when `data` looks incompressible: its byte values are near uniform (as in compressed,
/// encrypted or random data) and no string of 8 bytes is seen to occur twice. Short inputs
/// (under 512 bytes) never look so.
bool looksIncompressible(std::string_view data);

/// The room deflateBlockInto needs for a block of `size` bytes of input.
std::size_t deflatedBound(std::size_t size);

/// Compresses `data` at `level` (1 to 9) as one block of a stream whose input so far ends with
/// `history` (only its last kDeflateWindow bytes count; empty for the first block), segments that
/// look incompressible stored rather than deflated, writing its
/// bytes at `out`, which has room for at least deflatedBound(data.size()) bytes. The view returned
/// points into `out`. A block holds at most 2 GiB. Throws std::runtime_error when zlib fails.
/// Safe to call from several threads at once: each thread keeps a compressor of its own.
DeflatedView deflateBlockInto(std::string_view data, std::string_view history, bool last, int level,
                              char* out);

/// The same, into a string of its own.
DeflatedBlock deflateBlock(std::string_view data, std::string_view history, bool last, int level);

/// The CRC-32 of two inputs one after the other, from the CRC of each and the second's length.
std::uint32_t combineCrc(std::uint32_t first, std::uint32_t second, std::uint64_t secondSize);

} // namespace tarnu
