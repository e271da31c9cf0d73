#include "gzip.hpp"

#include <new>
#include <zlib.h>

namespace tarnu {

namespace {

// Text is gathered up to this size before it is handed to deflate, so many small writes
// cost one deflate call.
constexpr std::size_t kPendingLimit = 64 * 1024;

// The fixed gzip header: no file name, no time stamp, "fastest" extra flags, Unix.
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 4, 3};

z_stream* newRawDeflate(int level) {
    auto* stream = new z_stream{};
    if (deflateInit2(stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete stream;
        throw std::bad_alloc();
    }
    return stream;
}

/// Runs deflate over `input` with `flush` until all of it and the flush are out.
void deflateInto(z_stream* stream, std::string_view input, int flush, std::string& out) {
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream->avail_in = static_cast<uInt>(input.size());
    for (;;) {
        std::size_t used = out.size();
        std::size_t room = deflateBound(stream, stream->avail_in) + 64;
        out.resize(used + room);
        stream->next_out = reinterpret_cast<Bytef*>(out.data() + used);
        stream->avail_out = static_cast<uInt>(room);
        int rc = deflate(stream, flush);
        out.resize(used + room - stream->avail_out);
        if (rc == Z_STREAM_END || (stream->avail_in == 0 && stream->avail_out != 0))
            return;
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw std::bad_alloc(); // deflate fails only when its state is broken
    }
}

void appendLittleEndian32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

} // namespace

DeflatedSegment deflateSegment(std::string_view text, int level) {
    DeflatedSegment segment;
    z_stream* stream = newRawDeflate(level);
    try {
        deflateInto(stream, text, Z_FULL_FLUSH, segment.deflated);
    } catch (...) {
        deflateEnd(stream);
        delete stream;
        throw;
    }
    deflateEnd(stream);
    delete stream;
    segment.crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    segment.size = text.size();
    return segment;
}

GzipAssembler::GzipAssembler(int level) : stream_(newRawDeflate(level)) {
    out_.append(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
    crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
}

GzipAssembler::~GzipAssembler() {
    if (stream_) {
        deflateEnd(stream_);
        delete stream_;
    }
}

void GzipAssembler::write(std::string_view text) {
    pending_.append(text);
    if (pending_.size() >= kPendingLimit)
        deflatePending(Z_NO_FLUSH);
}

void GzipAssembler::deflatePending(int flush) {
    if (!pending_.empty()) {
        crc_ = static_cast<std::uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(pending_.data()),
                                                static_cast<uInt>(pending_.size())));
        size_ += pending_.size();
        flushed_ = false;
    }
    // A full flush with nothing new since the last one would add an empty block for nothing.
    if (flush == Z_FULL_FLUSH && flushed_)
        return;
    deflateInto(stream_, pending_, flush, out_);
    pending_.clear();
    if (flush != Z_NO_FLUSH)
        flushed_ = true;
}

void GzipAssembler::append(const DeflatedSegment& segment) {
    // The stream must end on a byte boundary with its history cleared before foreign deflate
    // data may follow; the next compressed text then refers to nothing in the segment.
    deflatePending(Z_FULL_FLUSH);
    out_.append(segment.deflated);
    crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, segment.crc, static_cast<z_off_t>(segment.size)));
    size_ += segment.size;
}

std::string GzipAssembler::finish() {
    crc_ = static_cast<std::uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(pending_.data()),
                                            static_cast<uInt>(pending_.size())));
    size_ += pending_.size();
    deflateInto(stream_, pending_, Z_FINISH, out_);
    pending_.clear();
    deflateEnd(stream_);
    delete stream_;
    stream_ = nullptr;
    appendLittleEndian32(out_, crc_);
    appendLittleEndian32(out_, static_cast<std::uint32_t>(size_)); // ISIZE is the size mod 2^32
    return std::move(out_);
}

std::string gzipCompress(std::string_view text, int level) {
    GzipAssembler gzip(level);
    gzip.write(text);
    return gzip.finish();
}

} // namespace tarnu
