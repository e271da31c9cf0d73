// replyList: read the folder, order and describe its entries, render the page template and
// send it, compressed when the browser takes gzip.
#include "listing.hpp"

#include "config.hpp"
#include "failure.hpp"
#include "handlers.hpp"
#include "lib/case_map.hpp"
#include "lib/url.hpp"
#include "page_document.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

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

RecordSchema<pageTemplate> pageSchema() {
    RecordSchema<rowTemplate> row;
    row.text("Name", &rowTemplate::Name)
        .safe("Href", &rowTemplate::Href)
        .text("Size", &rowTemplate::Size)
        .text("Ext", &rowTemplate::Ext);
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

private:
    const std::vector<std::optional<DeflatedSegment>>& segments_;
    GzipAssembler gzip_;
};

std::optional<PageRenderer>& loadedRenderer() {
    static std::optional<PageRenderer> renderer;
    return renderer;
}

struct Entry {
    std::string name;
    std::string key; // the lower-cased name
    bool isFolder = false;
    std::int64_t size = 0;
};

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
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

pageTemplate listFolder(const std::string& folderPath, const std::string& requestPath,
                        const Config& config) {
    int fd = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throwSystem("open", folderPath, errno);
    pageTemplate page;
    try {
        page = listFolder(fd, folderPath, requestPath, config);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return page;
}

pageTemplate listFolder(int folder, const std::string& folderPath, const std::string& requestPath,
                        const Config& config) {
    // The directory stream gets a descriptor of its own, so the caller's stays open and at its
    // place.
    int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0)
        throwSystem("open", folderPath, errno);
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(own));
    if (!dir) {
        int err = errno;
        ::close(own);
        throwSystem("open", folderPath, err);
    }

    // Hidden entries are dropped before their status is looked up, so a hidden dangling link
    // cannot fail the listing.
    std::vector<Entry> entries;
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
        entries.push_back({std::string(name), lowerCase(name)});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });

    std::string shown = requestPath;
    if (shown.empty() || shown.back() != '/')
        shown.push_back('/');
    const std::string& prefix = config.Prefix;
    std::string title =
        "/" + (shown.starts_with(prefix) ? shown.substr(prefix.size()) : shown);

    pageTemplate page;
    page.Title = SafeHtml(escapeHtmlText(title));
    page.ExtraPath = SafeHtml(escapeHtmlText(prefix));
    page.Ro = config.ReadOnly;
    if (shown != prefix)
        page.RowsFolders.push_back({"../", SafeHtml("../"), "", "folder"});

    std::string base = folderPath;
    if (base.empty() || base.back() != '/')
        base.push_back('/');
    std::size_t folders = 0;
    for (Entry& entry : entries) {
        struct stat status;
        if (fstatat(dirfd(dir.get()), entry.name.c_str(), &status, 0) != 0)
            throwSystem("stat", base + entry.name, errno);
        entry.isFolder = S_ISDIR(status.st_mode);
        entry.size = status.st_size;
        folders += entry.isFolder;
    }

    page.RowsFolders.reserve(page.RowsFolders.size() + folders);
    page.RowsFiles.reserve(entries.size() - folders);
    for (Entry& entry : entries) {
        SafeHtml href(escapePathSegment(entry.name));
        if (entry.isFolder) {
            page.RowsFolders.push_back({entry.name + "/", std::move(href), "", "folder"});
            continue;
        }
        // The key is already lower-cased, and the text after its last "." is the lower-cased
        // text after the name's last ".", since lower-casing never adds or removes a ".".
        std::string ext = entry.key.substr(entry.key.rfind('.') + 1);
        page.RowsFiles.push_back({std::move(entry.name), std::move(href), humanize(entry.size),
                                  std::move(ext)});
    }
    return page;
}

PageRenderer::PageRenderer(std::string_view source)
    : template_(Template::parse("pageTemplate", source, pageSchema())) {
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

Task<void> replyList(Exchange& ex, int folder, const std::string& folderPath,
                     const std::string& requestPath) {
    const PageRenderer& renderer = pageRenderer();
    auto acceptEncoding = ex.header("Accept-Encoding");
    bool isGzip = acceptEncoding && acceptEncoding->find("gzip") != std::string_view::npos;
    const Config& config = ex.config();

    // Reading a large folder, looking up every entry and compressing the page take long
    // enough to stall the connections that share this thread; they run on the blocking pool.
    // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
    std::string body;
    std::function<void()> work = [&] {
        pageTemplate page = listFolder(folder, folderPath, requestPath, config);
        body = isGzip ? renderer.renderGzip(page) : renderer.render(page);
    };
    co_await ex.offload(std::move(work));

    if (isGzip) {
        ex.setHeader("Content-Type", "text/html");
        ex.addHeader("Content-Encoding", "gzip");
    } else {
        ex.setHeader("Content-Type", "text/html; charset=utf-8");
    }
    co_await ex.reply(200, body);
}

} // namespace tarnu
