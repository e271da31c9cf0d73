#include "zip_writer.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <climits>
#include <ctime>
#include <stdexcept>
#include <sys/stat.h>
#include <tuple>

namespace tarnu {

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;

constexpr std::uint16_t kVersion20 = 20;      // DEFLATE, data descriptor
constexpr std::uint16_t kVersion45 = 45;      // ZIP64 format extensions
constexpr std::uint16_t kMadeOnUnix = 3 << 8; // host system in the high byte of "made by"
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kTimestampExtraId = 0x5455; // extended timestamp ("UT")
constexpr std::uint8_t kTimestampHasModified = 0x01;
constexpr std::uint32_t kDosFolder = 0x10;
constexpr std::uint32_t kDosReadOnly = 0x01;

// A field holding this value (or more) says that the real value is in a ZIP64 record.
constexpr std::uint32_t kMax32 = 0xffffffff;
constexpr std::uint16_t kMax16 = 0xffff;

constexpr std::size_t kOutputPiece = 64 * 1024;
constexpr std::size_t kCentralBlock = 64 * 1024;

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

// The extended-timestamp field with the modification time alone, the same in the local and
// the central header. Its 4-byte time is signed: a time beyond it is left to the MS-DOS fields.
std::string timestampField(std::int64_t modified) {
    std::string f;
    if (modified < INT32_MIN || modified > INT32_MAX)
        return f;
    put16(f, kTimestampExtraId);
    put16(f, 5);
    f.push_back(static_cast<char>(kTimestampHasModified));
    put32(f, static_cast<std::uint32_t>(static_cast<std::int32_t>(modified)));
    return f;
}

} // namespace

std::pair<std::uint16_t, std::uint16_t> ZipWriter::dosTimeDate(std::int64_t t) {
    std::tm local{};
    std::time_t when = static_cast<std::time_t>(t);
    if (static_cast<std::int64_t>(when) != t || !localtime_r(&when, &local))
        local.tm_year = t < 0 ? 0 : 300; // out of every range: clamped below
    int year = local.tm_year + 1900;
    if (year < 1980)
        return {0, (1 << 5) | 1};
    if (year > 2107)
        return {(23 << 11) | (59 << 5) | (58 / 2), ((2107 - 1980) << 9) | (12 << 5) | 31};
    auto time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                           (local.tm_sec / 2));
    auto date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) |
                                           local.tm_mday);
    return {time, date};
}

std::uint32_t ZipWriter::externalAttributes(std::uint32_t mode, bool folder) {
    // Only the permission bits travel; set-user-ID, set-group-ID and sticky bits do not.
    std::uint32_t unixMode = (folder ? S_IFDIR : S_IFREG) | (mode & 0777);
    std::uint32_t dos = (folder ? kDosFolder : 0) | ((mode & S_IWUSR) ? 0 : kDosReadOnly);
    return (unixMode << 16) | dos;
}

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

ZipWriter::ZipWriter(Sink sink, int level) : sink_(std::move(sink)), out_(new char[kOutputPiece]) {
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

void ZipWriter::beginEntry(std::string_view name, const ZipEntryInfo& info) {
    startEntry(name, info, false);
    dataStart_ = offset_;
    inEntry_ = true;
    feed_ = Feed::Unknown;
    lastBlock_ = false;
}

void ZipWriter::addFolder(std::string_view name, const ZipEntryInfo& info) {
    startEntry(name, info, true);
    // No data and no descriptor: the local header's zero sizes and CRC are the real ones.
    appendCentral(0, false);
}

// Writes the local header of a new entry, after finishing the one before it.
void ZipWriter::startEntry(std::string_view name, const ZipEntryInfo& info, bool folder) {
    if (finished_)
        throw std::logic_error("zip: entry begun after the archive was finished");
    finishEntry();
    if (name.size() > kMax16)
        throw std::runtime_error("zip: entry name too long");

    name_.assign(name);
    // A folder's sizes are known up front (zero), so it needs no descriptor; it is stored.
    flags_ = (folder ? 0 : kFlagDescriptor) | (needsUtf8Flag(name) ? kFlagUtf8 : 0);
    method_ = folder ? kMethodStored : kMethodDeflate;
    std::tie(dosTime_, dosDate_) = dosTimeDate(info.Modified);
    attributes_ = externalAttributes(info.Mode, folder);
    timestamp_ = timestampField(info.Modified);
    headerOffset_ = offset_;
    crc_ = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
    size_ = 0;

    std::string h;
    h.reserve(30 + name.size() + timestamp_.size());
    put32(h, kLocalHeaderSignature);
    put16(h, kVersion20); // version needed to extract
    put16(h, flags_);
    put16(h, method_);
    put16(h, dosTime_);
    put16(h, dosDate_);
    put32(h, 0); // CRC-32: in the data descriptor (a folder's is 0)
    put32(h, 0); // compressed size: in the data descriptor
    put32(h, 0); // uncompressed size: in the data descriptor
    put16(h, static_cast<std::uint16_t>(name.size()));
    put16(h, static_cast<std::uint16_t>(timestamp_.size()));
    h.append(name);
    h += timestamp_;
    emit(h);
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
    if (feed_ == Feed::Blocks)
        throw std::logic_error("zip: bytes written into an entry of blocks");
    if (feed_ == Feed::Unknown) {
        // The compressor is reset only for entries that use it: one of blocks costs nothing.
        if (deflateReset(&stream_) != Z_OK)
            throw std::runtime_error("zip: cannot reset the compressor");
        feed_ = Feed::Bytes;
    }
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

void ZipWriter::writeDeflated(const DeflatedView& block) {
    if (!inEntry_)
        throw std::logic_error("zip: block written outside an entry");
    if (feed_ == Feed::Bytes)
        throw std::logic_error("zip: block written into an entry of bytes");
    if (lastBlock_)
        throw std::logic_error("zip: block written after the entry's last one");
    feed_ = Feed::Blocks;
    lastBlock_ = block.Last;
    crc_ = combineCrc(crc_, block.Crc, block.Size);
    size_ += block.Size;
    emit(block.Bytes);
}

void ZipWriter::finishEntry() {
    if (!inEntry_)
        return;
    inEntry_ = false;
    if (feed_ == Feed::Blocks) {
        if (!lastBlock_)
            throw std::logic_error("zip: entry of blocks ended without its last block");
    } else {
        if (feed_ == Feed::Unknown && deflateReset(&stream_) != Z_OK)
            throw std::runtime_error("zip: cannot reset the compressor");
        stream_.next_in = nullptr;
        stream_.avail_in = 0;
        deflateInto(Z_FINISH);
        flushOutput();
    }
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

    appendCentral(compressed, isZip64);
}

// The central directory record of the entry just written.
void ZipWriter::appendCentral(std::uint64_t compressed, bool isZip64) {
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
    bool needs45 = !extra.empty();
    extra += timestamp_;

    std::string c;
    put32(c, kCentralHeaderSignature);
    put16(c, kMadeOnUnix | kVersion20);          // version made by: 2.0 on Unix
    put16(c, needs45 ? kVersion45 : kVersion20); // version needed to extract
    put16(c, flags_);
    put16(c, method_);
    put16(c, dosTime_);
    put16(c, dosDate_);
    put32(c, crc_);
    put32(c, isZip64 ? kMax32 : static_cast<std::uint32_t>(compressed));
    put32(c, isZip64 ? kMax32 : static_cast<std::uint32_t>(size_));
    put16(c, static_cast<std::uint16_t>(name_.size()));
    put16(c, static_cast<std::uint16_t>(extra.size()));
    put16(c, 0); // comment length
    put16(c, 0); // disk number start
    put16(c, 0); // internal attributes
    put32(c, attributes_);
    put32(c, field32(headerOffset_));
    c += name_;
    c += extra;
    // Kept in blocks of bounded size rather than one string that doubles as it grows.
    if (central_.empty() || central_.back().size() + c.size() > kCentralBlock)
        central_.emplace_back().reserve(std::max(kCentralBlock, c.size()));
    central_.back() += c;
    centralSize_ += c.size();
}

void ZipWriter::finish() {
    while (!finishStep(kOutputPiece)) {}
}

bool ZipWriter::finishStep(std::size_t piece) {
    if (!finishing_) {
        if (finished_)
            throw std::logic_error("zip: archive finished twice");
        finishEntry();
        finished_ = finishing_ = true;
        centralOffset_ = offset_;
    }
    if (centralBlock_ < central_.size()) {
        // Up to `piece` bytes, from one block or two; each block is let go once it is out.
        for (std::size_t left = std::max<std::size_t>(piece, 1);
             left > 0 && centralBlock_ < central_.size();) {
            std::string& block = central_[centralBlock_];
            std::size_t n = std::min(left, block.size() - centralSent_);
            emit(std::string_view(block).substr(centralSent_, n));
            centralSent_ += n;
            left -= n;
            if (centralSent_ == block.size()) {
                std::string().swap(block);
                ++centralBlock_;
                centralSent_ = 0;
            }
        }
        return false;
    }
    finishing_ = false;
    std::uint64_t centralOffset = centralOffset_;
    std::uint64_t centralSize = centralSize_;
    std::vector<std::string>().swap(central_);

    std::string e;
    bool needsZip64 = entries_ >= kMax16 || centralSize >= kMax32 || centralOffset >= kMax32;
    if (needsZip64) {
        std::uint64_t zip64EndOffset = offset_;
        put32(e, kZip64EndSignature);
        put64(e, 44);         // size of the rest of this record
        put16(e, kVersion45); // version made by
        put16(e, kVersion45); // version needed to extract
        put32(e, 0);          // number of this disk
        put32(e, 0);          // disk where the central directory starts
        put64(e, entries_);   // entries on this disk
        put64(e, entries_);   // entries in total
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
    return true;
}

} // namespace tarnu
