#include "block_deflate.hpp"

#include <zlib.h>

#include <climits>
#include <memory>
#include <stdexcept>

namespace tarnu {

namespace {

struct StreamCloser {
    void operator()(z_stream* s) const {
        deflateEnd(s);
        delete s;
    }
};

} // namespace

DeflatedBlock deflateBlock(std::string_view data, std::string_view history, bool last,
                           int level) {
    auto stream = std::unique_ptr<z_stream, StreamCloser>(new z_stream{});
    // Negative window bits: raw DEFLATE, without zlib's header and trailer.
    if (deflateInit2(stream.get(), level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        // deflateEnd on a stream whose set-up failed is harmless.
        throw std::runtime_error("deflate: cannot set up the compressor");
    }
    if (history.size() > kDeflateWindow)
        history.remove_prefix(history.size() - kDeflateWindow);
    if (!history.empty() &&
        deflateSetDictionary(stream.get(), reinterpret_cast<const Bytef*>(history.data()),
                             static_cast<uInt>(history.size())) != Z_OK)
        throw std::runtime_error("deflate: cannot set the history");

    // One call to deflate takes the whole block, whose size zlib counts in 32 bits.
    if (data.size() > UINT_MAX / 2)
        throw std::length_error("deflate: block too large");

    DeflatedBlock block;
    block.Size = data.size();
    block.Last = last;
    block.Crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    // deflateBound covers one call with Z_FINISH; a full flush adds at most a few bytes.
    block.Bytes.resize(deflateBound(stream.get(), static_cast<uLong>(data.size())) + 16);

    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream->avail_in = static_cast<uInt>(data.size());
    stream->next_out = reinterpret_cast<Bytef*>(block.Bytes.data());
    stream->avail_out = static_cast<uInt>(block.Bytes.size());
    // The output room is at least the bound, so one call takes all the input.
    int rc = deflate(stream.get(), last ? Z_FINISH : Z_FULL_FLUSH);
    if (rc != (last ? Z_STREAM_END : Z_OK) || stream->avail_in != 0)
        throw std::runtime_error("deflate: compression failed");
    block.Bytes.resize(block.Bytes.size() - stream->avail_out);
    return block;
}

std::uint32_t combineCrc(std::uint32_t first, std::uint32_t second, std::uint64_t secondSize) {
    return static_cast<std::uint32_t>(
        crc32_combine64(first, second, static_cast<z_off64_t>(secondSize)));
}

} // namespace tarnu
