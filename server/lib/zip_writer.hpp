// A one-pass ZIP archive writer: entries are DEFLATE-compressed as their bytes arrive and the
// archive goes out through a sink as it is produced, so it never has to be held or sought in.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarnu {

/// Writes a ZIP archive in one pass. Each entry's local header carries flag bit 3 and zero
/// sizes; its CRC-32 and sizes follow the data in a data descriptor. The central directory and
/// the end record are written by finish(), with the ZIP64 records when the archive needs them.
/// Memory stays bounded by the piece sizes given to write(), plus one central directory record
/// per entry.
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

    /// Begins an entry named `name` (its bytes as they are), finishing the one before it.
    void beginEntry(std::string_view name);
    /// Compresses the next bytes of the current entry; may be called any number of times.
    /// Throws std::logic_error when no entry has been begun.
    void write(std::string_view data);
    /// Finishes the last entry and writes the central directory and the end record. An archive
    /// without entries is the 22-byte end record alone. Nothing may be written afterwards.
    void finish();

    /// Bytes handed to the sink so far.
    std::uint64_t written() const { return offset_; }
    /// Entries begun so far.
    std::uint64_t entries() const { return entries_; }

    /// True when an entry name must be flagged as UTF-8 (flag bit 11): the name is valid UTF-8
    /// and holds a character below 0x20, above 0x7D, or the backslash.
    static bool needsUtf8Flag(std::string_view name);

private:
    void emit(std::string_view bytes);
    void deflateInto(int flush);
    void flushOutput();
    void finishEntry();

    Sink sink_;
    z_stream stream_{};
    std::unique_ptr<char[]> out_; // deflate output, handed to the sink whenever it fills
    std::size_t outUsed_ = 0;
    std::string central_;     // central directory records of the finished entries
    std::uint64_t offset_ = 0;
    std::uint64_t entries_ = 0;
    bool inEntry_ = false;
    bool finished_ = false;

    // The entry being written.
    std::string name_;
    std::uint16_t flags_ = 0;
    std::uint64_t headerOffset_ = 0;
    std::uint64_t dataStart_ = 0;
    std::uint32_t crc_ = 0;
    std::uint64_t size_ = 0;
};

} // namespace tarnu
