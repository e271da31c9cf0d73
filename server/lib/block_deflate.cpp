#include "block_deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

namespace tarnu {

namespace {

// One compressor per thread, reset for each block: setting one up allocates a few hundred
// kilobytes, which a block of input would otherwise pay each time. It remembers its level, which
// changes between the segments of a block.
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

    z_stream& stream() { return stream_; }
    // Sets the level for the input that follows; the input before it is compressed at the
    // level before (zlib ends the DEFLATE block there, output room permitting).
    void setLevel(int level) {
        if (level == level_)
            return;
        if (deflateParams(&stream_, level, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflate: cannot change the level");
        level_ = level;
    }
    z_stream& reset(int level) {
        if (deflateReset(&stream_) != Z_OK)
            throw std::runtime_error("deflate: cannot reset the compressor");
        setLevel(level);
        return stream_;
    }

private:
    z_stream stream_{};
    int level_;
};

Compressor& compressorFor(int level) {
    thread_local std::unique_ptr<Compressor> compressor;
    if (!compressor)
        compressor = std::make_unique<Compressor>(level);
    compressor->reset(level);
    return *compressor;
}

// The entropy of the byte values of `data` in bits per byte, from a sample of at most 4 KiB
// spread over it, corrected for the bias of a small sample (which makes even random bytes look
// less than uniform).
double byteEntropy(std::string_view data) {
    std::size_t step = std::max<std::size_t>(1, data.size() / (4 * 1024));
    std::array<std::uint32_t, 256> counts{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < data.size(); i += step, ++n)
        ++counts[static_cast<unsigned char>(data[i])];
    double bits = 0;
    for (std::uint32_t c : counts) {
        if (c != 0) {
            double p = static_cast<double>(c) / static_cast<double>(n);
            bits -= p * std::log2(p);
        }
    }
    return bits + 255.0 / (2.0 * static_cast<double>(n) * std::log(2.0));
}

// True when some string of 8 bytes of `data` occurs twice. Positions are sampled by their
// content (those holding a byte below 8, one in 32 of random bytes), so a repeat is found
// wherever it lies.
bool hasRepeats(std::string_view data) {
    constexpr std::size_t kSlots = 4096;
    std::array<std::uint64_t, kSlots> seen{};
    int repeats = 0;
    for (std::size_t i = 0; i + 8 <= data.size(); ++i) {
        if (static_cast<unsigned char>(data[i]) >= 8)
            continue;
        std::uint64_t v;
        std::memcpy(&v, data.data() + i, 8);
        std::uint64_t& slot = seen[(v * 0x9E3779B97F4A7C15ull) >> 52];
        if (slot == v && ++repeats > 8)
            return true;
        slot = v;
    }
    return false;
}

} // namespace

bool looksIncompressible(std::string_view data) {
    // Compressed data shows near 8 bits per byte; text and programs far fewer.
    constexpr double kUniform = 7.9;
    return data.size() >= 512 && byteEntropy(data) >= kUniform && !hasRepeats(data);
}

std::size_t deflatedBound(std::size_t size) {
    // zlib's bound for one call with Z_FINISH, which also covers its header and trailer; a full
    // flush instead of the finish adds a few bytes, and so does each change of level between
    // segments (it ends a DEFLATE block).
    return compressBound(static_cast<uLong>(size)) + 16 + 64 * (size / kDeflateSegment + 1);
}

DeflatedView deflateBlockInto(std::string_view data, std::string_view history, bool last, int level,
                              char* out) {
    // One call to deflate takes a segment, whose size zlib counts in 32 bits.
    if (data.size() > UINT_MAX / 2)
        throw std::length_error("deflate: block too large");
    Compressor& compressor = compressorFor(level);
    z_stream& stream = compressor.stream();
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
    stream.next_out = reinterpret_cast<Bytef*>(out);
    stream.avail_out = static_cast<uInt>(room);
    std::size_t at = 0;
    do {
        std::string_view segment = data.substr(at, kDeflateSegment);
        at += segment.size();
        // Stored, incompressible input costs a copy instead of a search for matches that
        // are not there, and comes out no larger.
        compressor.setLevel(looksIncompressible(segment) ? 0 : level);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(segment.data()));
        stream.avail_in = static_cast<uInt>(segment.size());
        int flush = at < data.size() ? Z_NO_FLUSH : last ? Z_FINISH : Z_FULL_FLUSH;
        // The output room is at least the bound, so each call takes all its input; room left
        // over shows that nothing is pending.
        int rc = deflate(&stream, flush);
        if (rc != (flush == Z_FINISH ? Z_STREAM_END : Z_OK) || stream.avail_in != 0 ||
            stream.avail_out == 0)
            throw std::runtime_error("deflate: compression failed");
    } while (at < data.size());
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
