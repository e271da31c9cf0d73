// The unit of an archive's work: a chunk of input read in archive order, then compressed on the
// blocking pool, each entry's share of it a piece.
#pragma once

#include "lib/block_deflate.hpp"
#include "lib/mapped_buffer.hpp"
#include "lib/zip_writer.hpp"

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

namespace tarnu {

/// The compression level of every entry.
constexpr int kArchiveLevel = 5;
/// Input bytes of one chunk, the work one thread of the blocking pool reads and compresses in
/// one go (some milliseconds of compressing). Small files share a chunk; a larger file spans
/// several, each continuing its stream primed with the 32 KiB of input before it.
constexpr std::size_t kChunkInput = 512 * 1024;
/// What a file or a folder entry counts against a chunk's input, so that a folder of many tiny
/// files still goes in chunks of bounded work.
constexpr std::size_t kFileCost = 4 * 1024;

/// One entry's share of a chunk: a folder entry without bytes, or the next bytes of a file,
/// which begin its entry when they are its first.
struct Piece {
    std::string Name; // the entry it begins, when Begins
    ZipEntryInfo Info;
    bool Begins = false;
    bool IsFolder = false;
    std::size_t From = 0; // its input, in the chunk's input buffer
    std::size_t Size = 0;
    bool Last = false;   // the file's last bytes
    DeflatedView Output; // its compressed bytes, in the chunk's output buffer
};

/// The work of one trip to the blocking pool: the archive's next input, read in order, then
/// compressed, then added to the archive by the request. Its buffers are kept from one chunk to
/// the next.
struct Chunk {
    Chunk() : Input(kDeflateWindow + kChunkInput + 1) {}

    // Where the input begins; the history of a file continued from the chunk before sits in
    // the kDeflateWindow bytes before it.
    char* input() { return Input.get() + kDeflateWindow; }
    void clear() {
        Pieces.clear();
        History = Used = 0;
        Failure = nullptr;
        End = Done = false;
    }

    std::vector<Piece> Pieces;
    MappedBuffer Input; // history, then up to kChunkInput bytes and one read ahead
    std::size_t History = 0;
    std::size_t Used = 0;
    MappedBuffer Output;
    std::exception_ptr Failure; // what stopped the walk after the pieces
    bool End = false;           // the walk is over: no chunk after this one holds anything
    bool Done = false;          // compressed and handed back (set on the request's loop)
};

/// Compresses the pieces of `chunk` one after the other, into its output buffer. A failure
/// keeps the pieces before it and is kept with the chunk.
void compress(Chunk& chunk);

} // namespace tarnu
