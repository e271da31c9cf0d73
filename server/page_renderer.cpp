#include "page_renderer.hpp"

#include "failure.hpp"
#include "handlers.hpp"
#include "page_document.hpp"

namespace tarnu {

namespace {

constexpr int kGzipLevel = 1;

// Fixed texts shorter than this are compressed with the parts that vary: a flushed segment
// of its own would cost more in flush markers and lost matches than it saves.
constexpr std::size_t kMinSegment = 1024;

// Rows are handed to the compressor in runs of about this size, so a large folder never has
// its whole uncompressed table in memory.
constexpr std::size_t kSpillSize = 64 * 1024;

/// Sends the fixed texts that have a prepared segment as that segment, everything else
/// through the stream's own compression.
class GzipOutput : public TemplateOutput {
public:
    GzipOutput(const std::vector<std::optional<DeflatedSegment>>& segments,
               std::size_t expectedSize)
        : segments_(segments), gzip_(kGzipLevel, expectedSize) {
        setSpillSize(kSpillSize);
    }

    void spill() override {
        gzip_.write(buffer_);
        buffer_.clear();
    }

    void fixed(std::size_t index, std::string_view text) override {
        const auto& segment = segments_[index];
        if (!segment) {
            buffer_.append(text);
            return;
        }
        gzip_.write(buffer_);
        buffer_.clear();
        gzip_.append(*segment);
    }

    std::string finish() {
        gzip_.write(buffer_);
        buffer_.clear();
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

} // namespace

PageRenderer::PageRenderer(std::string_view source)
    : template_(Template::parse("pageTemplate", source, pageSchema())),
      streamed_(Template::parse("pageTemplate", source, listingPageSchema())) {
    for (const std::string& text : template_.fixedTexts()) {
        if (text.size() < kMinSegment) {
            segments_.emplace_back();
            continue;
        }
        segments_.emplace_back(deflateSegment(text, kGzipLevel));
        deflatedSize_ += segments_.back()->Deflated.size();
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
    StringOutput out(rowSize_ != 0 ? expectedSize(page) : 0);
    template_.render(page, out);
    return out.take();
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
            Compressed.emplace(renderer.segments_, 0);
    }
    std::optional<GzipOutput> Compressed;
    StringOutput Plain;
    TemplateOutput& output() {
        return Compressed ? static_cast<TemplateOutput&>(*Compressed) : Plain;
    }
};

PageRenderer::Stream::Stream(const PageRenderer& renderer, const ListingPage& page, bool gzip,
                             std::size_t pieceSize)
    : out_(std::make_unique<Output>(renderer, gzip)), steps_(renderer.streamed_, page), gzip_(gzip),
      pieceSize_(pieceSize) {
    out_->output().setSpillSize(pieceSize);
}

PageRenderer::Stream::~Stream() = default;

bool PageRenderer::Stream::next(std::string& piece) {
    // A piece is at least the piece size (after compression), unless the page ends first: a
    // small page is made whole in one go, and gives its compressor back before it is sent.
    bool more = true;
    while (more && piece.size() < pieceSize_) {
        more = steps_.next(out_->output());
        if (!gzip_) {
            out_->Plain.moveTo(piece);
            continue;
        }
        GzipOutput& gzip = *out_->Compressed;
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

} // namespace tarnu
