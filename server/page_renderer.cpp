#include "page_renderer.hpp"

#include "failure.hpp"
#include "page_document.hpp"

namespace tarnu {

namespace {

constexpr int kGzipLevel = 1;

// Fixed texts shorter than this are compressed with the parts that vary: a flushed segment
// of its own would cost more in flush markers and lost matches than it saves.
constexpr std::size_t kMinSegment = 1024;

/// Sends the fixed texts that have a prepared segment as that segment, everything else
/// through the stream's own compression.
class GzipOutput : public TemplateOutput {
public:
    explicit GzipOutput(const std::vector<std::optional<DeflatedSegment>>& segments)
        : segments_(segments), gzip_(kGzipLevel) {}

    /// Compresses what the rendering appended so far.
    void spill() {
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
    : template_(Template::parse("pageTemplate", source, listingPageSchema())) {
    for (const std::string& text : template_.fixedTexts())
        segments_.emplace_back(text.size() < kMinSegment
                                   ? std::nullopt
                                   : std::optional(deflateSegment(text, kGzipLevel)));
}

struct PageRenderer::Stream::Output {
    Output(const PageRenderer& renderer, bool gzip) {
        if (gzip)
            Compressed.emplace(renderer.segments_);
    }
    std::optional<GzipOutput> Compressed;
    StringOutput Plain;
    TemplateOutput& output() {
        return Compressed ? static_cast<TemplateOutput&>(*Compressed) : Plain;
    }
};

PageRenderer::Stream::Stream(const PageRenderer& renderer, const ListingPage& page, bool gzip,
                             std::size_t pieceSize)
    : out_(std::make_unique<Output>(renderer, gzip)), steps_(renderer.template_, page), gzip_(gzip),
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
