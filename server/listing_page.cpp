#include "listing_page.hpp"

#include "config.hpp"
#include "lib/case_map.hpp"
#include "lib/escape.hpp"

#include <charconv>

namespace tarnu {

namespace {

RecordSchema<RowTemplate> rowSchema() {
    RecordSchema<RowTemplate> row;
    row.text("Name", &RowTemplate::Name)
        .safe("Href", &RowTemplate::Href)
        .text("Size", &RowTemplate::Size)
        .text("Ext", &RowTemplate::Ext);
    return row;
}

const RowTemplate& parentRow() {
    static const RowTemplate kRow{"../", SafeHtml("../"), "", "folder"};
    return kRow;
}

// Fills `row` with the row of one entry, in the room its texts already have.
void fillRow(RowTemplate& row, std::string_view name, bool isFolder, std::int64_t size) {
    std::string href = std::move(row.Href).release();
    href.clear();
    appendEscapedPathSegment(href, name);
    row.Name.assign(name);
    if (isFolder) {
        // A folder's link ends in "/", so that the relative links of its own listing resolve
        // inside it.
        row.Name.push_back('/');
        href.push_back('/');
        row.Size.clear();
        row.Ext.assign("folder");
    } else if (size == FolderEntries::kUnshown) {
        // A link whose target is not shown: no size, and the kind of a link, whatever its name.
        row.Size.clear();
        row.Ext.assign("link");
    } else {
        // Lower-casing maps code points one by one and "." stands in no longer sequence, so the
        // lower-cased text after the name's last "." is the text after the lower-cased name's
        // last ".".
        row.Size = humanize(size);
        row.Ext.clear();
        appendLowerCase(row.Ext, name.substr(name.rfind('.') + 1));
    }
    row.Href = SafeHtml(std::move(href));
}

} // namespace

// Makes the rows of a ListingPage one at a time, into the page's one row.
class ListingRows {
public:
    // Row `i` of the folders, the parent row first.
    static const RowTemplate* folder(const ListingPage& page, std::size_t i) {
        if (page.HasParent && i == 0)
            return &parentRow();
        auto entry = page.Entries->get(true, i - page.HasParent, page.folders_);
        fillRow(page.row_, entry.Name, true, entry.Size);
        return &page.row_;
    }

    // Row `i` of the files.
    static const RowTemplate* file(const ListingPage& page, std::size_t i) {
        auto entry = page.Entries->get(false, i, page.files_);
        fillRow(page.row_, entry.Name, false, entry.Size);
        return &page.row_;
    }
};

RecordSchema<ListingPage> listingPageSchema() {
    RecordSchema<ListingPage> page;
    page.safe("Title", &ListingPage::Title)
        .safe("ExtraPath", &ListingPage::ExtraPath)
        .flag("Ro", &ListingPage::Ro)
        .rows<RowTemplate>(
            "RowsFiles", [](const ListingPage& p) { return p.Entries->files(); }, ListingRows::file,
            rowSchema())
        .rows<RowTemplate>(
            "RowsFolders", [](const ListingPage& p) { return p.HasParent + p.Entries->folders(); },
            ListingRows::folder, rowSchema());
    return page;
}

std::string humanize(std::int64_t size) {
    static constexpr const char* kUnits[] = {"B", "k", "M", "G", "T", "P", "E", "Z", "Y"};
    double value = static_cast<double>(size);
    std::size_t unit = 0;
    while (value >= 1024) {
        value /= 1024;
        ++unit;
    }
    // to_chars with a precision rounds the exact binary value correctly, halves to even.
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
    return std::string(text, result.ptr) + kUnits[unit];
}

ListingPage describeFolder(const FolderEntries& entries, const std::string& requestPath,
                           const Config& config) {
    std::string shown = requestPath;
    if (shown.empty() || shown.back() != '/')
        shown.push_back('/');
    const std::string& prefix = config.Prefix;
    std::string_view below = shown;
    if (below.starts_with(prefix))
        below.remove_prefix(prefix.size());
    // GCC12: string-bugs (built piece by piece instead of "/" + below)
    std::string title;
    title.reserve(1 + below.size());
    title.push_back('/');
    title.append(below);

    ListingPage page;
    page.Title = SafeHtml(escapeHtmlBasic(title));
    page.ExtraPath = SafeHtml(escapeHtmlBasic(prefix));
    page.Ro = config.ReadOnly;
    page.HasParent = shown != prefix;
    page.Entries = &entries;
    return page;
}

} // namespace tarnu
