// The walk of a folder tree in archive order, which fills an archive's chunks with input.
#pragma once

#include "archive_chunk.hpp"
#include "archive_entries.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarnu {

struct Config;
struct Target;

/// The walk of the folder tree in archive order, depth first in byte order of names, advanced
/// one chunk at a time on the blocking pool (by one piece of work at a time). Subfolders are
/// opened from their folder's descriptor without following links, so a folder swapped for a
/// link meanwhile fails the archive instead of leading it elsewhere. A link to a folder (inside
/// the shared root, or anywhere with link following on) is walked as a folder of the link's
/// name, once per archive, and never into a folder the walk stands in. A subfolder that holds
/// nothing to pack gets an entry of its own.
class ArchiveWalk {
public:
    /// The walk of `top`, whose entries are already listed.
    ArchiveWalk(const Config& config, ArchiveFolder top, std::vector<ArchiveEntry> entries);

    /// Reads the archive's next input into `chunk`: pieces of about kChunkInput bytes in all,
    /// and sets its End once the walk is over. Throws what fails; the pieces before it stay.
    void fill(Chunk& chunk);

private:
    struct Level {
        ArchiveFolder Where;
        std::string Prefix; // the names of its entries begin with it
        ZipEntryInfo Info;  // the folder's own time and mode
        std::vector<ArchiveEntry> Entries;
        std::size_t Next = 0;
        bool Read = false; // listed
        FolderId Id{};     // the folder's identity, which a link met below it must not lead to
    };
    enum class Opened { Skipped, File, Folder };

    bool walkZip(Chunk& chunk, std::size_t& spent);
    static Level subfolder(const Level& level, const ArchiveEntry& entry);
    static FolderId identity(const ArchiveFolder& folder);
    bool linkedFolder(const Level& level, const std::string& name, Target& target, Level& sub);
    void readPiece(Chunk& chunk);
    std::size_t readUpTo(char* to, std::size_t size);
    Opened openEntry(const Level& level, const std::string& name, Level& linked);

    const Config& config_;
    std::vector<Level> levels_;                    // the folders being walked, the innermost last
    std::set<std::pair<dev_t, ino_t>> linkedOnce_; // the folders links have led to
    Descriptor file_;                              // the file being packed, between chunks
    std::string path_;                             // its confined path, for messages
    std::string name_;                             // its entry name
    ZipEntryInfo info_;
    bool begun_ = false;        // its entry has begun
    std::string history_;       // the last kDeflateWindow bytes of its input so far
    std::optional<char> carry_; // its byte read ahead
};

} // namespace tarnu
