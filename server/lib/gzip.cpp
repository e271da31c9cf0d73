#include "gzip.hpp"

#include "text.hpp"

#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <zlib.h>

namespace tarnu {

namespace {

// Text is gathered up to this size before it is handed to deflate, so many small writes
// cost one deflate call.
constexpr std::size_t kPendingLimit = 64 * 1024;

// The fixed gzip header: no file name, no time stamp, "fastest" extra flags, Unix.
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 4, 3};

// The deflate state's memory level: 6 rather than zlib's default 8 keeps the match hash table
// (16 KiB) in the first-level cache, which makes the fastest level about a fifth faster on
// listing pages for output of the same size within about one percent.
constexpr int kMemLevel = 6;

z_stream* newRawDeflate(int level) {
    auto* stream = new z_stream{};
    if (deflateInit2(stream, level, Z_DEFLATED, -MAX_WBITS, kMemLevel, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        delete stream;
        throw std::bad_alloc();
    }
    return stream;
}

void freeRawDeflate(z_stream* stream) {
    deflateEnd(stream);
    delete stream;
}

// One idle deflate state per thread and level. Setting up a state allocates and clears about
// 160 KiB, which costs more than compressing a small page; deflateReset gives a state that is
// the same as a new one.
struct IdleStream {
    z_stream* Stream = nullptr;
    int Level = 0;
    ~IdleStream() {
        if (Stream)
            freeRawDeflate(Stream);
    }
};
thread_local IdleStream idleStream;

z_stream* takeRawDeflate(int level) {
    if (idleStream.Stream && idleStream.Level == level) {
        z_stream* stream = std::exchange(idleStream.Stream, nullptr);
        deflateReset(stream);
        return stream;
    }
    return newRawDeflate(level);
}

void returnRawDeflate(z_stream* stream, int level) {
    if (idleStream.Stream)
        freeRawDeflate(std::exchange(idleStream.Stream, nullptr));
    idleStream.Stream = stream;
    idleStream.Level = level;
}

/// Runs deflate over `input` with `flush` until all of it and the flush are out.
void deflateInto(z_stream* stream, std::string_view input, int flush, std::string& out) {
    // Deflate writes into a scratch piece and only what it wrote is copied on, so the output
    // never grows by the size deflate might need in the worst case. The piece is made on a
    // thread's first use: a thread's own data is zeroed, page by page, when it starts.
    constexpr std::size_t kScratchBytes = 64 * 1024;
    thread_local std::unique_ptr<char[]> scratch =
        std::make_unique_for_overwrite<char[]>(kScratchBytes);
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream->avail_in = static_cast<uInt>(input.size());
    for (;;) {
        stream->next_out = reinterpret_cast<Bytef*>(scratch.get());
        stream->avail_out = kScratchBytes;
        int rc = deflate(stream, flush);
        out.append(scratch.get(), kScratchBytes - stream->avail_out);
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
        deflateInto(stream, text, Z_FULL_FLUSH, segment.Deflated);
    } catch (...) {
        deflateEnd(stream);
        delete stream;
        throw;
    }
    deflateEnd(stream);
    delete stream;
    segment.Crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    segment.Size = text.size();
    return segment;
}

GzipAssembler::GzipAssembler(int level, std::size_t expectedSize)
    : stream_(takeRawDeflate(level)), level_(level) {
    out_.reserve(sizeof kHeader + expectedSize + 8);
    out_.append(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
    crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
}

GzipAssembler::~GzipAssembler() {
    if (stream_)
        freeRawDeflate(stream_); // left in the middle of a stream
}

void GzipAssembler::write(std::string_view text) {
    if (pending_.size() + text.size() < kPendingLimit) {
        pending_.append(text);
        return;
    }
    deflatePending(Z_NO_FLUSH);
    // A long text goes to deflate as it is rather than through the pending copy.
    crc_ = static_cast<std::uint32_t>(
        crc32(crc_, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    size_ += text.size();
    flushed_ = false;
    deflateInto(stream_, text, Z_NO_FLUSH, out_);
}

void GzipAssembler::deflatePending(int flush) {
    if (pending_.empty() && flush == Z_NO_FLUSH)
        return;
    if (!pending_.empty()) {
        crc_ =
            static_cast<std::uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(pending_.data()),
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
    out_.append(segment.Deflated);
    crc_ = static_cast<std::uint32_t>(
        crc32_combine(crc_, segment.Crc, static_cast<z_off_t>(segment.Size)));
    size_ += segment.Size;
}

std::string GzipAssembler::take() {
    std::string made = std::move(out_);
    out_.clear();
    return made;
}

std::string GzipAssembler::finish() {
    crc_ = static_cast<std::uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(pending_.data()),
                                            static_cast<uInt>(pending_.size())));
    size_ += pending_.size();
    deflateInto(stream_, pending_, Z_FINISH, out_);
    pending_.clear();
    returnRawDeflate(std::exchange(stream_, nullptr), level_);
    appendLittleEndian32(out_, crc_);
    appendLittleEndian32(out_, static_cast<std::uint32_t>(size_)); // ISIZE is the size mod 2^32
    return std::move(out_);
}

std::string gzipCompress(std::string_view text, int level) {
    GzipAssembler gzip(level);
    gzip.write(text);
    return gzip.finish();
}

namespace {

// The quality of one "coding;q=..." element: 1 without a "q" parameter, 0 when it is malformed.
double codingQuality(std::string_view params) {
    while (!params.empty()) {
        std::size_t semi = params.find(';');
        std::string_view param = trimmed(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        std::size_t eq = param.find('=');
        if (eq == std::string_view::npos || !equalsIgnoringCase(trimmed(param.substr(0, eq)), "q"))
            continue;
        std::string_view value = trimmed(param.substr(eq + 1));
        // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
        if (value.empty() || (value[0] != '0' && value[0] != '1') || value.size() > 5 ||
            (value.size() > 1 && value[1] != '.'))
            return 0;
        double q = value[0] - '0';
        double scale = 0.1;
        for (std::size_t i = 2; i < value.size(); ++i, scale /= 10) {
            if (!isAsciiDigit(value[i]))
                return 0;
            q += (value[i] - '0') * scale;
        }
        return q > 1 ? 0 : q;
    }
    return 1;
}

} // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
    std::optional<double> gzip, any;
    while (!acceptEncoding.empty()) {
        std::size_t comma = acceptEncoding.find(',');
        std::string_view element = acceptEncoding.substr(0, comma);
        acceptEncoding =
            comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
        std::size_t semi = element.find(';');
        std::string_view coding = trimmed(element.substr(0, semi));
        std::string_view params =
            semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
        if (equalsIgnoringCase(coding, "gzip") || equalsIgnoringCase(coding, "x-gzip")) {
            if (!gzip)
                gzip = codingQuality(params);
        } else if (coding == "*" && !any) {
            any = codingQuality(params);
        }
    }
    if (gzip)
        return *gzip > 0;
    return any && *any > 0;
}

} // namespace tarnu
