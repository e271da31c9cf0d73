#include "block_deflate.hpp"

#include <zlib.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace tarnu {

namespace {

// One compressor per thread and level, reset for each block: setting one up allocates a few
// hundred kilobytes, which a block of input would otherwise pay each time.
class Compressor {
public:
    explicit Compressor(int level) : level_(level) {
        // Negative window bits: raw DEFLATE, without zlib's header and trailer.
        if (deflateInit2(&stream_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflate: cannot set up the compressor");
    }
    ~Compressor() { deflateEnd(&stream_); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    int level() const { return level_; }
    z_stream& reset() {
        if (deflateReset(&stream_) != Z_OK)
            throw std::runtime_error("deflate: cannot reset the compressor");
        return stream_;
    }

private:
    z_stream stream_{};
    int level_;
};

z_stream& compressorFor(int level) {
    thread_local std::unique_ptr<Compressor> compressor;
    if (!compressor || compressor->level() != level)
        compressor = std::make_unique<Compressor>(level);
    return compressor->reset();
}

} // namespace

std::size_t deflatedBound(std::size_t size) {
    // zlib's bound for one call with Z_FINISH, which also covers its header and trailer; a full
    // flush instead of the finish adds at most a few bytes.
    return compressBound(static_cast<uLong>(size)) + 16;
}

DeflatedView deflateBlockInto(std::string_view data, std::string_view history, bool last,
                              int level, char* out) {
    // One call to deflate takes the whole block, whose size zlib counts in 32 bits.
    if (data.size() > UINT_MAX / 2)
        throw std::length_error("deflate: block too large");
    z_stream& stream = compressorFor(level);
    if (history.size() > kDeflateWindow)
        history.remove_prefix(history.size() - kDeflateWindow);
    if (!history.empty() &&
        deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(history.data()),
                             static_cast<uInt>(history.size())) != Z_OK)
        throw std::runtime_error("deflate: cannot set the history");

    DeflatedView block;
    block.Size = data.size();
    block.Last = last;
    block.Crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    std::size_t room = deflatedBound(data.size());
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out);
    stream.avail_out = static_cast<uInt>(room);
    // The output room is at least the bound, so one call takes all the input; room left over
    // shows that nothing is pending.
    int rc = deflate(&stream, last ? Z_FINISH : Z_FULL_FLUSH);
    if (rc != (last ? Z_STREAM_END : Z_OK) || stream.avail_in != 0 || stream.avail_out == 0)
        throw std::runtime_error("deflate: compression failed");
    block.Bytes = std::string_view(out, room - stream.avail_out);
    return block;
}

DeflatedBlock deflateBlock(std::string_view data, std::string_view history, bool last, int level) {
    std::string bytes(deflatedBound(data.size()), '\0');
    DeflatedView view = deflateBlockInto(data, history, last, level, bytes.data());
    bytes.resize(view.Bytes.size());
    return {std::move(bytes), view.Crc, view.Size, view.Last};
}

std::uint32_t combineCrc(std::uint32_t first, std::uint32_t second, std::uint64_t secondSize) {
    return static_cast<std::uint32_t>(
        crc32_combine64(first, second, static_cast<z_off64_t>(secondSize)));
}

} // namespace tarnu
