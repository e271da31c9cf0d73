// Reading a folder: the one reader of a folder's names that leaves hidden ones out, which the
// listing, the archive and WebDAV read through, and the entries of a listing in listing order,
// kept compact.
#pragma once

#include "lib/directory.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

struct Config;
struct WalkPlace;

/// The names of one open folder that a road may show, in the order the file system keeps
/// them: a hidden name (isHiddenName) is left out before anything else is done with it, so a
/// hidden dangling link or unreadable entry can fail nothing.
class FolderNames {
public:
    /// Reads the folder open at `folder` through a descriptor of its own, so the caller's stays
    /// open and at its place. When it cannot be read, error() says why.
    FolderNames(int folder, const Config& config);

    /// False when the folder could not be opened for reading.
    bool isOpen() const { return reader_.isOpen(); }
    /// The errno of the opening or of the last read that failed, else 0.
    int error() const { return reader_.error(); }
    /// The reader's own descriptor of the folder, for the *at calls on its entries.
    int fd() const { return reader_.fd(); }
    /// The next shown name, valid until the next call and ended by a NUL byte. None at the
    /// end, or when reading fails (error() then says why).
    std::optional<std::string_view> next();

private:
    DirectoryReader reader_;
    bool skipHidden_;
};

/// Every shown name of the open folder `folder`, which is named `shown` in failures. Throws
/// Failure when the folder cannot be opened ("open") or read ("readdirent").
std::vector<std::string> readFolderNames(int folder, const std::string& shown,
                                         const Config& config);

/// A folder's entries in listing order, kept small: per entry one byte of name length, the
/// size in 7-bit groups and the name, one entry after the other in one text for the folders
/// and one for the files. A page of 100,000 entries that waits for a slow client holds about
/// 2 MB this way, not its rows. Read in order, from the front.
class FolderEntries {
public:
    /// One entry as it is read back.
    struct Entry {
        std::string_view Name;
        std::int64_t Size = 0; ///< kUnshown: a link whose target is not shown
    };
    /// The size of a link that leads nowhere, or out of the share while links are not
    /// followed: listed as a link, with nothing of its target.
    static constexpr std::int64_t kUnshown = -1;
    /// Where reading stands in one of the two lists.
    struct Cursor {
        std::size_t At = 0;   ///< the byte where the next entry begins
        std::size_t Next = 0; ///< its number
    };

    void add(bool isFolder, std::string_view name, std::int64_t size);
    std::size_t folders() const { return folderCount_; }
    std::size_t files() const { return fileCount_; }
    /// Entry `i` of the folders or the files: the next one after `cursor` when `i` is its
    /// number (otherwise read from the front), moving the cursor past it.
    Entry get(bool isFolder, std::size_t i, Cursor& cursor) const;

private:
    std::string folders_, files_;
    std::size_t folderCount_ = 0, fileCount_ = 0;
};

/// Reads the open folder `folder` (left open), which a walk reached at `place` and which is
/// named `folderPath` in failures: its entries ordered by their lower-cased names compared byte
/// by byte, hidden entries left out when the options skip them, and each entry's status looked
/// up through links by confinement's link rule. A link that leads nowhere (missing, a loop), or
/// out of the shared root while link following is off, is a file of size kUnshown: nothing of
/// its target is shown. An entry removed meanwhile is left out. Throws Failure when the folder
/// cannot be read or an entry's own status cannot be looked up.
FolderEntries readFolder(int folder, const std::string& folderPath, const Config& config,
                         const WalkPlace& place);
/// The same for the folder at the path `folderPath`: reached from the shared root when it lies
/// in it, else read as a shared root of its own.
FolderEntries readFolder(const std::string& folderPath, const Config& config);

} // namespace tarnu
