// The listing page's template, parsed once, with its fixed texts deflated once: pages streamed
// in bounded pieces, plain or gzip.
#pragma once

#include "lib/gzip.hpp"
#include "lib/template.hpp"
#include "listing_page.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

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

private:
    Template template_;
    std::vector<std::optional<DeflatedSegment>> segments_; // by fixed text; none for short ones
};

/// Parses the built-in page template once, before serving, under the name "pageTemplate";
/// throws Failure on a faulty template.
void loadPageTemplate();
/// The renderer that loadPageTemplate() built; throws Failure if it has not run.
const PageRenderer& pageRenderer();

} // namespace tarnu
