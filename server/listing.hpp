// The listing page of a folder: the records it is made of, how they are filled from the file
// system, and how the parsed page template renders them, plain or as gzip.
#pragma once

#include "lib/gzip.hpp"
#include "lib/template.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

struct Config;

/// One row of the listing table.
struct rowTemplate {
    std::string Name; ///< the entry's name, "/" added for a folder; "../" in the parent row
    SafeHtml Href;    ///< the name escaped as one path segment; "../" in the parent row
    std::string Size; ///< humanize(size) for a file, empty otherwise
    std::string Ext;  ///< "folder", or the lower-cased text after a file name's last "."
};

/// The record the page template is rendered with.
struct pageTemplate {
    SafeHtml Title;     ///< "/" + the folder's path below the URL prefix, ending in "/", escaped
    SafeHtml ExtraPath; ///< the URL prefix, escaped
    bool Ro = false;    ///< read-only mode
    std::vector<rowTemplate> RowsFiles;
    std::vector<rowTemplate> RowsFolders; ///< the parent row first, when there is one
};

/// The size text of a listing: the byte count divided by 1024 while it is at least 1024,
/// written with one correctly rounded decimal (exact halves to even) and the unit, e.g.
/// "0.0B", "1.2k" for 1280, "8.0E" for the largest size.
std::string humanize(std::int64_t size);

/// A folder's entries in listing order, kept small: per entry one byte of name length, the
/// size in 7-bit groups and the name, one entry after the other in one text for the folders
/// and one for the files. A page of 100,000 entries that waits for a slow client holds about
/// 2 MB this way, not its rows. Read in order, from the front.
class FolderEntries {
public:
    /// One entry as it is read back.
    struct Entry {
        std::string_view name;
        std::int64_t size = 0;
    };
    /// Where reading stands in one of the two lists.
    struct Cursor {
        std::size_t at = 0;   ///< the byte where the next entry begins
        std::size_t next = 0; ///< its number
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

/// Reads the folder at the confined `folderPath`: its entries ordered by their lower-cased
/// names compared byte by byte, hidden entries left out when the options skip them, and each
/// entry's status looked up through links. Throws Failure when the folder cannot be read or an
/// entry's status cannot be looked up (a dangling link, say).
FolderEntries readFolder(const std::string& folderPath, const Config& config);
/// The same for the open folder `folder` (left open), named `folderPath` in failures.
FolderEntries readFolder(int folder, const std::string& folderPath, const Config& config);

/// The listing page as it is streamed: rows are made one at a time from `Entries` when the
/// template reaches them.
struct ListingPage {
    SafeHtml Title;
    SafeHtml ExtraPath;
    bool Ro = false;
    bool HasParent = false; ///< the parent row heads RowsFolders
    const FolderEntries* Entries = nullptr;
    mutable rowTemplate Row; ///< the row being shown
    mutable FolderEntries::Cursor Folders, Files; ///< where the rows stand
};

/// The Title, ExtraPath, Ro and parent row of the listing of `requestPath` (decoded, prefix
/// included) over `entries`.
ListingPage describeFolder(const FolderEntries& entries, const std::string& requestPath,
                           const Config& config);

/// Reads the folder at the confined `folderPath` and describes it for the decoded request path
/// `requestPath` (prefix included): entries ordered by their lower-cased names compared byte by
/// byte, hidden entries left out when the options skip them, and each entry's status looked up
/// through links. Throws Failure when the folder cannot be read or an entry's status cannot be
/// looked up (a dangling link, say).
pageTemplate listFolder(const std::string& folderPath, const std::string& requestPath,
                        const Config& config);

/// The page template, parsed once, with its fixed texts deflated once so that a compressed
/// page costs only the compression of the parts that vary.
class PageRenderer {
public:
    /// A page produced in pieces of about `pieceSize` bytes (before compression), so that it
    /// is sent while it is made and a client that does not read holds only one piece.
    class Stream {
    public:
        Stream(const PageRenderer& renderer, const ListingPage& page, bool gzip,
               std::size_t pieceSize);
        ~Stream();
        /// Appends the next piece to `piece`, `pieceSize` bytes or more unless the page ends
        /// first; false once the page has ended with it.
        bool next(std::string& piece);

    private:
        struct Output;
        std::unique_ptr<Output> out_;
        Template::Steps steps_;
        bool gzip_;
        std::size_t pieceSize_;
    };

    /// Parses `source` under the name "pageTemplate"; throws TemplateError.
    explicit PageRenderer(std::string_view source);

    /// The page as it is sent uncompressed.
    std::string render(const pageTemplate& page) const;
    /// One gzip member (compression level 1) whose content is exactly render(page).
    std::string renderGzip(const pageTemplate& page) const;

private:
    std::size_t expectedSize(const pageTemplate& page) const;

    Template template_;
    Template streamed_; // the same page, for ListingPage records
    std::vector<std::optional<DeflatedSegment>> segments_; // by fixed text; none for short ones
    std::size_t deflatedSize_ = 0; // of all segments
    std::size_t emptySize_ = 0;    // of the page without rows
    std::size_t rowSize_ = 0;      // of the markup of one row with empty values
};

/// The renderer that loadPageTemplate() built; throws Failure if it has not run.
const PageRenderer& pageRenderer();

} // namespace tarnu
