// replyList: read the folder on the listing threads, then send the page in pieces made there,
// compressed when the browser takes gzip.
#include "listing.hpp"
#include "config.hpp"
#include "folder_entries.hpp"
#include "listing_page.hpp"
#include "page_renderer.hpp"

#include <functional>
#include <optional>

namespace tarnu {

namespace {

// The page goes out in pieces of about this size, each sent before the next is made.
constexpr std::size_t kPieceSize = 64 * 1024;

} // namespace

Task<void> replyList(Exchange& ex, int folder, const std::string& folderPath,
                     const std::string& requestPath, const WalkPlace& place) {
    const PageRenderer& renderer = pageRenderer();
    auto acceptEncoding = ex.header("Accept-Encoding");
    bool isGzip = acceptEncoding && acceptsGzip(*acceptEncoding);
    const Config& config = ex.config();

    // Reading a large folder and looking up every entry take long enough to stall the
    // connections that share this thread; that runs on the listing threads, and so does every
    // piece of the page. Only the compact entries stay between pieces, and each piece is
    // written before the next is made, so a client that does not read holds one piece. A client
    // that holds its share of the threads already is answered busy.
    FolderEntries entries;
    std::function<void()> read = [&] { entries = readFolder(folder, folderPath, config, place); };
    co_await ex.offloadListing(std::move(read), false);
    // The page goes out at the pace its client reads: meanwhile it holds no place, and each
    // piece takes one again, past the bounds, as the rest of a listing already admitted.
    ListingPage page = describeFolder(entries, requestPath, config);
    page.Ro = ex.readOnly(); // a read-only account's page as well as read-only mode's
    PageRenderer::Stream stream(renderer, page, isGzip, kPieceSize);

    // The same page either way, so caches must tell the two apart by Accept-Encoding.
    ex.setHeader("Content-Type", "text/html; charset=utf-8");
    ex.setHeader("Vary", "Accept-Encoding");
    // No page of another site may show it in a frame, where clicks meant for that page could
    // be steered onto this one's buttons.
    ex.setHeader("Content-Security-Policy", "frame-ancestors 'self'");
    if (isGzip)
        ex.addHeader("Content-Encoding", "gzip");
    // The folder was read: nothing can fail the page before its first piece, so HEAD has its
    // answer, the header GET gets, without a page being made.
    if (ex.headerOnly()) {
        ex.commitHeader();
        co_return;
    }
    for (bool more = true; more;) {
        std::string piece;
        std::function<void()> render = [&] { more = stream.next(piece); };
        co_await ex.offloadListing(std::move(render), true);
        if (!piece.empty())
            co_await ex.write(piece);
    }
}

} // namespace tarnu
