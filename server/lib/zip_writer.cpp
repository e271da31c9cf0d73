#include "zip_writer.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace tarnu {

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;

constexpr std::uint16_t kVersion20 = 20;       // DEFLATE, data descriptor
constexpr std::uint16_t kVersion45 = 45;       // ZIP64 format extensions
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

// A field holding this value (or more) says that the real value is in a ZIP64 record.
constexpr std::uint32_t kMax32 = 0xffffffff;
constexpr std::uint16_t kMax16 = 0xffff;

constexpr std::size_t kOutputPiece = 64 * 1024;

void put16(std::string& b, std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put64(std::string& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A 4-byte field's value: the value itself, or the marker that sends readers to ZIP64 data.
std::uint32_t field32(std::uint64_t v) {
    return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v);
}

} // namespace

bool ZipWriter::needsUtf8Flag(std::string_view name) {
    if (!isValidUtf8(name))
        return false;
    // Every character beyond ASCII is above 0x7D. The tilde and the backslash are read as
    // other characters by some local code pages, so they too ask for the flag.
    return std::any_of(name.begin(), name.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c > 0x7d || c == 0x5c;
    });
}

ZipWriter::ZipWriter(Sink sink, int level)
    : sink_(std::move(sink)), out_(new char[kOutputPiece]) {
    // Negative window bits: a raw DEFLATE stream, without zlib's header and trailer.
    if (deflateInit2(&stream_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zip: cannot set up the compressor");
}

ZipWriter::~ZipWriter() {
    deflateEnd(&stream_);
}

void ZipWriter::emit(std::string_view bytes) {
    if (bytes.empty())
        return;
    sink_(bytes);
    offset_ += bytes.size();
}

void ZipWriter::beginEntry(std::string_view name) {
    if (finished_)
        throw std::logic_error("zip: entry begun after the archive was finished");
    finishEntry();
    if (name.size() > kMax16)
        throw std::runtime_error("zip: entry name too long");

    name_.assign(name);
    flags_ = kFlagDescriptor | (needsUtf8Flag(name) ? kFlagUtf8 : 0);
    headerOffset_ = offset_;
    crc_ = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
    size_ = 0;
    if (deflateReset(&stream_) != Z_OK)
        throw std::runtime_error("zip: cannot reset the compressor");

    std::string h;
    h.reserve(30 + name.size());
    put32(h, kLocalHeaderSignature);
    put16(h, kVersion20); // version needed to extract
    put16(h, flags_);
    put16(h, kMethodDeflate);
    put16(h, 0); // last modification time
    put16(h, 0); // last modification date
    put32(h, 0); // CRC-32: in the data descriptor
    put32(h, 0); // compressed size: in the data descriptor
    put32(h, 0); // uncompressed size: in the data descriptor
    put16(h, static_cast<std::uint16_t>(name.size()));
    put16(h, 0); // extra field length
    h.append(name);
    emit(h);

    dataStart_ = offset_;
    inEntry_ = true;
    ++entries_;
}

void ZipWriter::deflateInto(int flush) {
    for (;;) {
        if (outUsed_ == kOutputPiece)
            flushOutput();
        stream_.next_out = reinterpret_cast<Bytef*>(out_.get() + outUsed_);
        stream_.avail_out = static_cast<uInt>(kOutputPiece - outUsed_);
        int rc = deflate(&stream_, flush);
        outUsed_ = kOutputPiece - stream_.avail_out;
        if (rc == Z_STREAM_END)
            return;
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw std::runtime_error("zip: compression failed");
        // With room left over, deflate has taken all the input it was given.
        if (stream_.avail_out != 0 && flush != Z_FINISH)
            return;
    }
}

void ZipWriter::flushOutput() {
    std::size_t used = outUsed_;
    outUsed_ = 0;
    emit(std::string_view(out_.get(), used));
}

void ZipWriter::write(std::string_view data) {
    if (!inEntry_)
        throw std::logic_error("zip: bytes written outside an entry");
    crc_ = static_cast<std::uint32_t>(
        crc32_z(crc_, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    size_ += data.size();
    while (!data.empty()) {
        std::size_t piece = std::min<std::size_t>(data.size(), UINT_MAX);
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream_.avail_in = static_cast<uInt>(piece);
        deflateInto(Z_NO_FLUSH);
        data.remove_prefix(piece);
    }
}

void ZipWriter::finishEntry() {
    if (!inEntry_)
        return;
    inEntry_ = false;
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    deflateInto(Z_FINISH);
    flushOutput();
    std::uint64_t compressed = offset_ - dataStart_;

    // Sizes that do not fit 4 bytes make this a ZIP64 entry: 8-byte sizes in the descriptor,
    // and both sizes in the central record's ZIP64 extra field.
    bool isZip64 = size_ >= kMax32 || compressed >= kMax32;
    std::string d;
    put32(d, kDescriptorSignature);
    put32(d, crc_);
    if (isZip64) {
        put64(d, compressed);
        put64(d, size_);
    } else {
        put32(d, static_cast<std::uint32_t>(compressed));
        put32(d, static_cast<std::uint32_t>(size_));
    }
    emit(d);

    // The ZIP64 extra field holds exactly the values whose fields carry the 0xFFFFFFFF
    // marker, in the order uncompressed size, compressed size, header offset.
    std::string extra;
    bool farOffset = headerOffset_ >= kMax32;
    if (isZip64 || farOffset) {
        std::string values;
        if (isZip64) {
            put64(values, size_);
            put64(values, compressed);
        }
        if (farOffset)
            put64(values, headerOffset_);
        put16(extra, kZip64ExtraId);
        put16(extra, static_cast<std::uint16_t>(values.size()));
        extra += values;
    }

    std::string& c = central_;
    put32(c, kCentralHeaderSignature);
    put16(c, kVersion20); // version made by: 2.0, host system 0 (MS-DOS)
    put16(c, extra.empty() ? kVersion20 : kVersion45); // version needed to extract
    put16(c, flags_);
    put16(c, kMethodDeflate);
    put16(c, 0); // last modification time
    put16(c, 0); // last modification date
    put32(c, crc_);
    put32(c, isZip64 ? kMax32 : static_cast<std::uint32_t>(compressed));
    put32(c, isZip64 ? kMax32 : static_cast<std::uint32_t>(size_));
    put16(c, static_cast<std::uint16_t>(name_.size()));
    put16(c, static_cast<std::uint16_t>(extra.size()));
    put16(c, 0); // comment length
    put16(c, 0); // disk number start
    put16(c, 0); // internal attributes
    put32(c, 0); // external attributes
    put32(c, field32(headerOffset_));
    c += name_;
    c += extra;
}

void ZipWriter::finish() {
    if (finished_)
        throw std::logic_error("zip: archive finished twice");
    finishEntry();
    finished_ = true;

    std::uint64_t centralOffset = offset_;
    std::uint64_t centralSize = central_.size();
    for (std::size_t i = 0; i < central_.size(); i += kOutputPiece)
        emit(std::string_view(central_).substr(i, kOutputPiece));
    std::string().swap(central_);

    std::string e;
    bool needsZip64 = entries_ >= kMax16 || centralSize >= kMax32 || centralOffset >= kMax32;
    if (needsZip64) {
        std::uint64_t zip64EndOffset = offset_;
        put32(e, kZip64EndSignature);
        put64(e, 44); // size of the rest of this record
        put16(e, kVersion45); // version made by
        put16(e, kVersion45); // version needed to extract
        put32(e, 0); // number of this disk
        put32(e, 0); // disk where the central directory starts
        put64(e, entries_); // entries on this disk
        put64(e, entries_); // entries in total
        put64(e, centralSize);
        put64(e, centralOffset);

        put32(e, kZip64LocatorSignature);
        put32(e, 0); // disk holding the ZIP64 end record
        put64(e, zip64EndOffset);
        put32(e, 1); // total number of disks
    }
    // With ZIP64 records present, every count, size and offset of the end record carries its
    // marker value and readers take the real values from the ZIP64 end record.
    put32(e, kEndSignature);
    put16(e, 0); // number of this disk
    put16(e, 0); // disk where the central directory starts
    put16(e, needsZip64 ? kMax16 : static_cast<std::uint16_t>(entries_)); // entries on this disk
    put16(e, needsZip64 ? kMax16 : static_cast<std::uint16_t>(entries_)); // entries in total
    put32(e, needsZip64 ? kMax32 : static_cast<std::uint32_t>(centralSize));
    put32(e, needsZip64 ? kMax32 : static_cast<std::uint32_t>(centralOffset));
    put16(e, 0); // comment length
    emit(e);
}

} // namespace tarnu
