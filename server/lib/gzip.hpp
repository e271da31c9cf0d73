// gzip streams (RFC 1952) built from pieces: text compressed as it comes, joined with pieces
// that were deflated once, ahead of time, and are reused in every stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct z_stream_s;

namespace tarnu {

/// Raw deflate data of one text, compressed on its own and ended with a full flush: it starts
/// and ends on a byte boundary and refers to nothing before it, so it can stand anywhere
/// inside a deflate stream.
struct DeflatedSegment {
    std::string Deflated;
    std::uint32_t Crc = 0;  ///< CRC-32 of the text
    std::uint64_t Size = 0; ///< length of the text
};

/// Deflates `text` at compression `level` (0 to 9) into a stand-alone segment.
DeflatedSegment deflateSegment(std::string_view text, int level);

/// One gzip member assembled in memory: text written through `write` is compressed at the
/// given level by one deflate stream that is fully flushed before each prepared segment, so
/// the segments can be copied in as they are. Throws std::bad_alloc when zlib has no memory.
class GzipAssembler {
public:
    /// `expectedSize` is a guess of the compressed size, to allocate the output once.
    explicit GzipAssembler(int level, std::size_t expectedSize = 0);
    ~GzipAssembler();
    GzipAssembler(const GzipAssembler&) = delete;
    GzipAssembler& operator=(const GzipAssembler&) = delete;

    /// Adds text to be compressed now.
    void write(std::string_view text);
    /// Adds a prepared segment.
    void append(const DeflatedSegment& segment);
    /// Hands over the compressed bytes made so far (the header first), so that a long member
    /// can be sent while it is made; text not yet given to deflate stays for later.
    std::string take();
    /// Ends the deflate stream with an empty final block, adds the trailer and returns the
    /// gzip member, or what of it `take` has not handed over. The assembler cannot be used
    /// afterwards.
    std::string finish();

private:
    void deflatePending(int flush);

    z_stream_s* stream_;
    int level_;
    std::string out_;
    std::string pending_;   // text written but not yet given to deflate
    bool flushed_ = true;   // nothing given to deflate since the last full flush
    std::uint32_t crc_ = 0; // of everything added so far
    std::uint64_t size_ = 0;
};

/// The whole of `text` as one gzip member at compression `level`.
std::string gzipCompress(std::string_view text, int level);

/// True when an "Accept-Encoding" value takes gzip: "gzip" (or "x-gzip"), else "*", listed with
/// a quality above zero (none given counts as 1). Codings compare without regard to case.
bool acceptsGzip(std::string_view acceptEncoding);

} // namespace tarnu
