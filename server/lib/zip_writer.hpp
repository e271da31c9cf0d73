// A one-pass ZIP archive writer: entries are DEFLATE-compressed as their bytes arrive and the
// archive goes out through a sink as it is produced, so it never has to be held or sought in.
#pragma once

#include "block_deflate.hpp"

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnu {

/// What an entry records of its file besides its name and bytes.
struct ZipEntryInfo {
    std::int64_t Modified = 0;    ///< modification time, seconds since the Unix epoch
    std::uint32_t Mode = 0100644; ///< Unix file type and permission bits, as st_mode holds them
};

/// Writes a ZIP archive in one pass. Each entry's local header carries flag bit 3 and zero
/// sizes; its CRC-32 and sizes follow the data in a data descriptor. The central directory and
/// the end record are written by finish(), with the ZIP64 records when the archive needs them.
/// Memory stays bounded by the piece sizes given to write(), plus one central directory record
/// per entry. Every entry carries its modification time twice, as MS-DOS local time (to two
/// seconds, 1980 to 2107) and in the extended-timestamp field (Unix time); the archive says it
/// was made on Unix, with each entry's type and permission bits in its external attributes.
class ZipWriter {
public:
    /// Receives the archive's bytes, in order. An exception thrown by the sink travels out of
    /// the writer call that produced the bytes.
    using Sink = std::function<void(std::string_view)>;

    /// A writer that compresses at `level` (0 to 9) and hands its output to `sink`.
    explicit ZipWriter(Sink sink, int level = 5);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    /// Begins a file entry named `name` (its bytes as they are), finishing the one before it.
    void beginEntry(std::string_view name, const ZipEntryInfo& info = {});
    /// Adds a folder entry named `name` (ending in "/"), which holds no bytes, finishing the
    /// entry before it. Only the permission bits of `info.mode` count.
    void addFolder(std::string_view name, const ZipEntryInfo& info = {});
    /// Compresses the next bytes of the current entry; may be called any number of times.
    /// Throws std::logic_error when no entry has been begun.
    void write(std::string_view data);
    /// Appends a block compressed apart by deflateBlock to the current entry: the blocks of one
    /// entry come in order and the entry's last block has `Last` set. An entry takes either
    /// write() or blocks, not both; an entry of blocks ended without its last one, or a block
    /// given outside an entry, throws std::logic_error.
    void writeDeflated(const DeflatedView& block);
    /// The same with a block that holds its own bytes.
    void writeDeflated(const DeflatedBlock& block) {
        writeDeflated(DeflatedView{block.Bytes, block.Crc, block.Size, block.Last});
    }
    /// Finishes the last entry and writes the central directory and the end record. An archive
    /// without entries is the 22-byte end record alone. Nothing may be written afterwards.
    void finish();
    /// finish() in steps, for a caller that hands the output over between them: each call
    /// produces at most `piece` bytes of the central directory, or the end records; true once
    /// the archive is finished. Nothing else may be written once the first step is made.
    bool finishStep(std::size_t piece);

    /// Bytes handed to the sink so far.
    std::uint64_t written() const { return offset_; }
    /// Entries begun so far.
    std::uint64_t entries() const { return entries_; }

    /// True when an entry name must be flagged as UTF-8 (flag bit 11): the name is valid UTF-8
    /// and holds a character below 0x20, above 0x7D, or the backslash.
    static bool needsUtf8Flag(std::string_view name);

    /// The MS-DOS time and date fields for Unix time `t`, in local time; times before 1980
    /// give 1980-01-01 00:00:00 and times after 2107 give 2107-12-31 23:59:58.
    static std::pair<std::uint16_t, std::uint16_t> dosTimeDate(std::int64_t t);
    /// The external attributes for a file (or, with `folder`, a folder) of mode `mode`: type
    /// and permission bits in the high 16 bits, the MS-DOS folder and read-only bits below.
    static std::uint32_t externalAttributes(std::uint32_t mode, bool folder);

private:
    void emit(std::string_view bytes);
    void deflateInto(int flush);
    void flushOutput();
    void finishEntry();
    void startEntry(std::string_view name, const ZipEntryInfo& info, bool folder);
    void appendCentral(std::uint64_t compressed, bool isZip64);

    Sink sink_;
    z_stream stream_{};
    std::unique_ptr<char[]> out_; // deflate output, handed to the sink whenever it fills
    std::size_t outUsed_ = 0;
    std::vector<std::string> central_; // central directory records of the finished entries
    std::uint64_t centralSize_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t entries_ = 0;
    bool inEntry_ = false;
    bool finished_ = false;
    bool finishing_ = false;          // between the first and the last finishStep
    std::uint64_t centralOffset_ = 0; // where the central directory begins
    std::size_t centralBlock_ = 0;    // its first block not yet handed to the sink whole
    std::size_t centralSent_ = 0;     // the bytes of that block handed over so far
    // How the current entry gets its bytes: by write() or by blocks, once the first arrives.
    enum class Feed { Unknown, Bytes, Blocks } feed_ = Feed::Unknown;
    bool lastBlock_ = false;

    // The entry being written.
    std::string name_;
    std::uint16_t flags_ = 0;
    std::uint16_t method_ = 0;
    std::uint16_t dosTime_ = 0, dosDate_ = 0;
    std::uint32_t attributes_ = 0;
    std::string timestamp_; // the extended-timestamp extra field, or empty
    std::uint64_t headerOffset_ = 0;
    std::uint64_t dataStart_ = 0;
    std::uint32_t crc_ = 0;
    std::uint64_t size_ = 0;
};

} // namespace tarnu
