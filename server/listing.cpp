// replyList: read the folder, order and describe its entries, render the page template and
// send it, compressed when the browser takes gzip.
#include "listing.hpp"

#include "config.hpp"
#include "failure.hpp"
#include "handlers.hpp"
#include "lib/case_map.hpp"
#include "lib/url.hpp"
#include "page_document.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace tarnu {

namespace {

constexpr int kGzipLevel = 1;

// Fixed texts shorter than this are compressed with the parts that vary: a flushed segment
// of its own would cost more in flush markers and lost matches than it saves.
constexpr std::size_t kMinSegment = 1024;

// Rows are handed to the compressor in runs of about this size, so a large folder never has
// its whole uncompressed table in memory.
constexpr std::size_t kSpillSize = 64 * 1024;

/// The escaping of Title and ExtraPath: "&", "'", "<", ">" and the double quote.
std::string escapeHtmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out.append("&amp;"); break;
        case '\'': out.append("&#39;"); break;
        case '<': out.append("&lt;"); break;
        case '>': out.append("&gt;"); break;
        case '"': out.append("&#34;"); break;
        default: out.push_back(c);
        }
    }
    return out;
}

RecordSchema<rowTemplate> rowSchema() {
    RecordSchema<rowTemplate> row;
    row.text("Name", &rowTemplate::Name)
        .safe("Href", &rowTemplate::Href)
        .text("Size", &rowTemplate::Size)
        .text("Ext", &rowTemplate::Ext);
    return row;
}

const rowTemplate& parentRow() {
    static const rowTemplate row{"../", SafeHtml("../"), "", "folder"};
    return row;
}

// The row of one entry.
rowTemplate makeRow(std::string_view name, bool isFolder, std::int64_t size) {
    SafeHtml href(escapePathSegment(name));
    // A folder's link ends in "/", so that the relative links of its own listing resolve
    // inside it.
    if (isFolder)
        return {std::string(name) + "/", SafeHtml(href.html() + "/"), "", "folder"};
    // Lower-casing never adds or removes a ".", so the text after the lower-cased name's last
    // "." is the lower-cased text after the name's last ".".
    std::string key = lowerCase(name);
    return {std::string(name), std::move(href), humanize(size), key.substr(key.rfind('.') + 1)};
}

// Fills the page's row with row `i` of its folders (the parent row first) or its files.
const rowTemplate* folderRow(const ListingPage& page, std::size_t i) {
    if (page.HasParent && i == 0)
        return &parentRow();
    auto entry = page.Entries->get(true, i - page.HasParent, page.Folders);
    page.Row = makeRow(entry.name, true, entry.size);
    return &page.Row;
}

const rowTemplate* fileRow(const ListingPage& page, std::size_t i) {
    auto entry = page.Entries->get(false, i, page.Files);
    page.Row = makeRow(entry.name, false, entry.size);
    return &page.Row;
}

RecordSchema<ListingPage> streamedSchema() {
    RecordSchema<ListingPage> page;
    page.safe("Title", &ListingPage::Title)
        .safe("ExtraPath", &ListingPage::ExtraPath)
        .flag("Ro", &ListingPage::Ro)
        .rows<rowTemplate>(
            "RowsFiles", [](const ListingPage& p) { return p.Entries->files(); }, fileRow,
            rowSchema())
        .rows<rowTemplate>(
            "RowsFolders",
            [](const ListingPage& p) { return p.HasParent + p.Entries->folders(); },
            folderRow, rowSchema());
    return page;
}

RecordSchema<pageTemplate> pageSchema() {
    RecordSchema<rowTemplate> row = rowSchema();
    RecordSchema<pageTemplate> page;
    page.safe("Title", &pageTemplate::Title)
        .safe("ExtraPath", &pageTemplate::ExtraPath)
        .flag("Ro", &pageTemplate::Ro)
        .list("RowsFiles", &pageTemplate::RowsFiles, row)
        .list("RowsFolders", &pageTemplate::RowsFolders, row);
    return page;
}

/// Sends the fixed texts that have a prepared segment as that segment, everything else
/// through the stream's own compression.
class GzipOutput : public TemplateOutput {
public:
    GzipOutput(const std::vector<std::optional<DeflatedSegment>>& segments,
               std::size_t expectedSize)
        : segments_(segments), gzip_(kGzipLevel, expectedSize) {
        spillSize = kSpillSize;
    }

    void spill() override {
        gzip_.write(buffer);
        buffer.clear();
    }

    void fixed(std::size_t index, std::string_view text) override {
        const auto& segment = segments_[index];
        if (!segment) {
            buffer.append(text);
            return;
        }
        gzip_.write(buffer);
        buffer.clear();
        gzip_.append(*segment);
    }

    std::string finish() {
        gzip_.write(buffer);
        buffer.clear();
        return gzip_.finish();
    }

    /// The compressed bytes made so far.
    std::string take() { return gzip_.take(); }

private:
    const std::vector<std::optional<DeflatedSegment>>& segments_;
    GzipAssembler gzip_;
};

std::optional<PageRenderer>& loadedRenderer() {
    static std::optional<PageRenderer> renderer;
    return renderer;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// An entry while the folder is read: its name and lower-cased name, one after the other in
// one text.
struct Collected {
    std::uint32_t at;
    std::uint16_t nameLength, keyLength;
};

} // namespace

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

void FolderEntries::add(bool isFolder, std::string_view name, std::int64_t size) {
    std::string& list = isFolder ? folders_ : files_;
    (isFolder ? folderCount_ : fileCount_)++;
    list.push_back(static_cast<char>(name.size())); // a name has at most 255 bytes
    auto value = static_cast<std::uint64_t>(size);
    do {
        list.push_back(static_cast<char>((value & 0x7f) | (value > 0x7f ? 0x80 : 0)));
        value >>= 7;
    } while (value != 0);
    list.append(name);
}

FolderEntries::Entry FolderEntries::get(bool isFolder, std::size_t i, Cursor& cursor) const {
    const std::string& list = isFolder ? folders_ : files_;
    if (cursor.next != i)
        cursor = {};
    Entry entry;
    for (;;) {
        std::size_t at = cursor.at;
        std::size_t length = static_cast<unsigned char>(list[at++]);
        std::uint64_t value = 0;
        for (int shift = 0;; shift += 7) {
            auto byte = static_cast<unsigned char>(list[at++]);
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0)
                break;
        }
        entry = {std::string_view(list).substr(at, length), static_cast<std::int64_t>(value)};
        cursor.at = at + length;
        if (cursor.next++ == i)
            return entry;
    }
}

FolderEntries readFolder(const std::string& folderPath, const Config& config) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(folderPath.c_str()));
    if (!dir)
        throwSystem("open", folderPath, errno);

    // Hidden entries are dropped before their status is looked up, so a hidden dangling link
    // cannot fail the listing.
    std::string text;
    std::vector<Collected> collected;
    for (;;) {
        errno = 0;
        dirent* entry = readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                throwSystem("readdirent", folderPath, errno);
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (config.SkipHidden && name.starts_with('.'))
            continue;
        std::string key = lowerCase(name);
        collected.push_back({static_cast<std::uint32_t>(text.size()),
                             static_cast<std::uint16_t>(name.size()),
                             static_cast<std::uint16_t>(key.size())});
        text.append(name).append(key);
        if (text.size() > UINT32_MAX / 2)
            throw Failure("readdirent " + folderPath + ": too many entries");
    }
    auto keyOf = [&text](const Collected& c) {
        return std::string_view(text).substr(c.at + c.nameLength, c.keyLength);
    };
    std::sort(collected.begin(), collected.end(),
              [&](const Collected& a, const Collected& b) { return keyOf(a) < keyOf(b); });

    std::string base = folderPath;
    if (base.empty() || base.back() != '/')
        base.push_back('/');
    FolderEntries entries;
    std::string name;
    for (const Collected& c : collected) {
        name.assign(text, c.at, c.nameLength);
        struct stat status;
        if (fstatat(dirfd(dir.get()), name.c_str(), &status, 0) != 0)
            throwSystem("stat", base + name, errno);
        entries.add(S_ISDIR(status.st_mode), name, status.st_size);
    }
    return entries;
}

ListingPage describeFolder(const FolderEntries& entries, const std::string& requestPath,
                           const Config& config) {
    std::string shown = requestPath;
    if (shown.empty() || shown.back() != '/')
        shown.push_back('/');
    const std::string& prefix = config.Prefix;
    std::string title = "/" + (shown.starts_with(prefix) ? shown.substr(prefix.size()) : shown);

    ListingPage page;
    page.Title = SafeHtml(escapeHtmlText(title));
    page.ExtraPath = SafeHtml(escapeHtmlText(prefix));
    page.Ro = config.ReadOnly;
    page.HasParent = shown != prefix;
    page.Entries = &entries;
    return page;
}

pageTemplate listFolder(const std::string& folderPath, const std::string& requestPath,
                        const Config& config) {
    FolderEntries entries = readFolder(folderPath, config);
    ListingPage described = describeFolder(entries, requestPath, config);
    pageTemplate page;
    page.Title = described.Title;
    page.ExtraPath = described.ExtraPath;
    page.Ro = described.Ro;
    page.RowsFolders.reserve(described.HasParent + entries.folders());
    for (std::size_t i = 0; i < described.HasParent + entries.folders(); ++i)
        page.RowsFolders.push_back(*folderRow(described, i));
    page.RowsFiles.reserve(entries.files());
    for (std::size_t i = 0; i < entries.files(); ++i)
        page.RowsFiles.push_back(*fileRow(described, i));
    return page;
}

PageRenderer::PageRenderer(std::string_view source)
    : template_(Template::parse("pageTemplate", source, pageSchema())),
      streamed_(Template::parse("pageTemplate", source, streamedSchema())) {
    for (const std::string& text : template_.fixedTexts()) {
        if (text.size() < kMinSegment) {
            segments_.emplace_back();
            continue;
        }
        segments_.emplace_back(deflateSegment(text, kGzipLevel));
        deflatedSize_ += segments_.back()->deflated.size();
    }
    // What one row adds to the page, besides its values, so that a rendering can allocate its
    // output once.
    pageTemplate empty, oneRow;
    oneRow.RowsFiles.push_back({"", SafeHtml(), "", ""});
    emptySize_ = render(empty).size();
    rowSize_ = render(oneRow).size() - emptySize_;
}

std::size_t PageRenderer::expectedSize(const pageTemplate& page) const {
    std::size_t size = emptySize_ + 256;
    for (const auto* rows : {&page.RowsFolders, &page.RowsFiles})
        for (const auto& row : *rows) // a name shows in the link text and, escaped, in the href
            size += rowSize_ + 2 * row.Name.size() + row.Href.html().size() + row.Size.size() +
                    row.Ext.size();
    return size;
}

std::string PageRenderer::render(const pageTemplate& page) const {
    StringOutput out;
    if (rowSize_ != 0)
        out.buffer.reserve(expectedSize(page));
    template_.render(page, out);
    return std::move(out.buffer);
}

std::string PageRenderer::renderGzip(const pageTemplate& page) const {
    // Rows compress to a few bytes each; the fixed segments are known.
    std::size_t rows = page.RowsFolders.size() + page.RowsFiles.size();
    GzipOutput out(segments_, deflatedSize_ + 4096 + rows * 16);
    template_.render(page, out);
    return out.finish();
}

struct PageRenderer::Stream::Output {
    Output(const PageRenderer& renderer, bool gzip) {
        if (gzip)
            compressed.emplace(renderer.segments_, 0);
    }
    std::optional<GzipOutput> compressed;
    StringOutput plain;
    TemplateOutput& output() { return compressed ? static_cast<TemplateOutput&>(*compressed) : plain; }
};

PageRenderer::Stream::Stream(const PageRenderer& renderer, const ListingPage& page, bool gzip,
                             std::size_t pieceSize)
    : out_(std::make_unique<Output>(renderer, gzip)), steps_(renderer.streamed_, page),
      gzip_(gzip), pieceSize_(pieceSize) {
    out_->output().spillSize = pieceSize;
}

PageRenderer::Stream::~Stream() = default;

bool PageRenderer::Stream::next(std::string& piece) {
    // A piece is at least the piece size (after compression), unless the page ends first: a
    // small page is made whole in one go, and gives its compressor back before it is sent.
    bool more = true;
    while (more && piece.size() < pieceSize_) {
        more = steps_.next(out_->output());
        if (!gzip_) {
            piece.append(out_->plain.buffer);
            out_->plain.buffer.clear();
            continue;
        }
        GzipOutput& gzip = *out_->compressed;
        if (more) {
            gzip.spill();
            piece.append(gzip.take());
        } else {
            piece.append(gzip.finish());
        }
    }
    return more;
}

const PageRenderer& pageRenderer() {
    auto& renderer = loadedRenderer();
    if (!renderer)
        throw Failure("the page template is not loaded");
    return *renderer;
}

void loadPageTemplate() {
    try {
        loadedRenderer().emplace(kPageDocument);
    } catch (const TemplateError& e) {
        throw Failure(std::string("page template: ") + e.what());
    }
}

namespace {

// Listings read folders and render pages on threads of their own, so that many of them at
// once never keep removals and archives waiting on the shared blocking pool.
boost::asio::thread_pool& listingPool() {
    static boost::asio::thread_pool pool(2);
    return pool;
}

// A capture-less coroutine gets the work by pointer: g++ 12 can destroy a capturing lambda
// coroutine handed to co_spawn twice.
Task<void> runWork(std::function<void()>* work) {
    (*work)();
    co_return;
}

Task<void> onListingPool(std::function<void()>& work) {
    co_await boost::asio::co_spawn(listingPool(), runWork(&work), boost::asio::use_awaitable);
}

} // namespace

Task<void> replyList(Exchange& ex, const std::string& folderPath, const std::string& requestPath) {
    const PageRenderer& renderer = pageRenderer();
    auto acceptEncoding = ex.header("Accept-Encoding");
    bool isGzip = acceptEncoding && acceptsGzip(*acceptEncoding);
    const Config& config = ex.config();

    // Reading a large folder and looking up every entry take long enough to stall the
    // connections that share this thread; that runs on the listing threads, and so does every
    // piece of the page. Only the compact entries stay between pieces, and each piece is
    // written before the next is made, so a client that does not read holds one piece.
    FolderEntries entries;
    std::function<void()> read = [&] { entries = readFolder(folderPath, config); };
    co_await onListingPool(read);
    ListingPage page = describeFolder(entries, requestPath, config);
    PageRenderer::Stream stream(renderer, page, isGzip, kSpillSize);

    // The same page either way, so caches must tell the two apart by Accept-Encoding.
    ex.setHeader("Content-Type", "text/html; charset=utf-8");
    ex.setHeader("Vary", "Accept-Encoding");
    if (isGzip)
        ex.addHeader("Content-Encoding", "gzip");
    bool head = ex.method() == "HEAD";
    for (bool more = true; more;) {
        std::string piece;
        std::function<void()> render = [&] { more = stream.next(piece); };
        co_await onListingPool(render);
        try {
            if (!piece.empty() || head)
                co_await ex.write(piece);
        } catch (const PeerGone&) {
            co_return; // the browser went away; nothing to report
        }
        if (head)
            co_return;
    }
}

} // namespace tarnu
