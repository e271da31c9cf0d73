// The records a listing page is rendered from: the page, its rows, and how they are described
// from a folder's entries.
#pragma once

#include "folder_entries.hpp"
#include "lib/template.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tarnu {

struct Config;

/// One row of the listing table, as the page template's {{range .RowsFolders}} and
/// {{range .RowsFiles}} show it (the listing's rowTemplate record).
struct RowTemplate {
    std::string Name; ///< the entry's name, "/" added for a folder; "../" in the parent row
    SafeHtml Href;    ///< the name escaped as one path segment; "../" in the parent row
    std::string Size; ///< humanize(size) for a file, empty otherwise (a link shown as such too)
    std::string Ext;  ///< "folder", "link" for a link whose target is not shown (see
                      ///< FolderEntries::kUnshown), or the lower-cased text after a file name's
                      ///< last "."
};

/// The size text of a listing: the byte count divided by 1024 while it is at least 1024,
/// written with one correctly rounded decimal (exact halves to even) and the unit, e.g.
/// "0.0B", "1.2k" for 1280, "8.0E" for the largest size.
std::string humanize(std::int64_t size);

/// The record the page template is rendered with: rows are made one at a time from `Entries`
/// when the template reaches them.
struct ListingPage {
    SafeHtml Title;     ///< "/" + the folder's path below the URL prefix, ending in "/", escaped
    SafeHtml ExtraPath; ///< the URL prefix, escaped
    bool Ro = false;    ///< read-only mode
    bool HasParent = false; ///< the parent row heads RowsFolders
    const FolderEntries* Entries = nullptr;

private:
    friend class ListingRows;                       // makes the rows as the template reaches them
    mutable RowTemplate row_;                       // the row being shown
    mutable FolderEntries::Cursor folders_, files_; // where the rows stand
};

/// The Title, ExtraPath, Ro and parent row of the listing of `requestPath` (decoded, prefix
/// included) over `entries`.
ListingPage describeFolder(const FolderEntries& entries, const std::string& requestPath,
                           const Config& config);

/// The fields of ListingPage as the page template names them.
RecordSchema<ListingPage> listingPageSchema();

} // namespace tarnu
