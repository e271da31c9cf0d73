// replyList: read the folder on the listing threads, then send the page in pieces made there,
// compressed when the browser takes gzip.
#include "config.hpp"
#include "folder_entries.hpp"
#include "handlers.hpp"
#include "listing_page.hpp"
#include "metrics.hpp"
#include "page_renderer.hpp"

#include "failure.hpp"
#include "fair_share.hpp"
#include "guard.hpp"

#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <optional>

namespace tarnu {

namespace {

// The page goes out in pieces of about this size, each sent before the next is made.
constexpr std::size_t kPieceSize = 64 * 1024;

// Listings read folders and render pages on threads of their own, so that many of them at
// once never keep removals and archives waiting on the shared blocking pool. The addresses
// take turns on them, and one address runs on one thread at most, so the other stays free for
// the others however large the folders it lists; it has at most 4 folders being read at once.
constexpr FairShare::Limits kListingLimits{2, 1, 4, 1024};

FairShare& listingPool() {
    static boost::asio::thread_pool threads(kListingLimits.Running);
    static FairShare share(threads, kListingLimits, PoolLabel::Listing);
    return share;
}

// Runs a piece of the listing on the listing threads, unless its client has left: then
// nothing more is made, and the request ends without an answer.
Task<void> onListingPool(const FairShare::Place& place, std::function<void()>& work,
                         const std::function<bool()>& wanted) {
    // GCC12: co_await-temporary, co_await-condition
    std::function<void()> piece = work;
    std::function<bool()> stillWanted = wanted;
    bool ran = co_await listingPool().run(place, std::move(piece), std::move(stillWanted));
    if (!ran)
        throw PeerGone("the client left before its listing was made", true);
}

} // namespace

void closeListings() {
    listingPool().close();
}

Task<void> replyList(Exchange& ex, int folder, const std::string& folderPath,
                     const std::string& requestPath, const WalkPlace& place) {
    const PageRenderer& renderer = pageRenderer();
    auto acceptEncoding = ex.header("Accept-Encoding");
    bool isGzip = acceptEncoding && acceptsGzip(*acceptEncoding);
    const Config& config = ex.config();

    // Reading a large folder and looking up every entry take long enough to stall the
    // connections that share this thread; that runs on the listing threads, and so does every
    // piece of the page. Only the compact entries stay between pieces, and each piece is
    // written before the next is made, so a client that does not read holds one piece.
    std::optional<FairShare::Place> share = listingPool().enter(ex.clientKey());
    if (!share) {
        co_await replyBusy(ex, FairShare::kRetryAfterSeconds);
        co_return;
    }
    std::function<bool()> wanted = ex.stillThere();
    FolderEntries entries;
    std::function<void()> read = [&] { entries = readFolder(folder, folderPath, config, place); };
    co_await onListingPool(*share, read, wanted);
    // The page goes out at the pace its client reads: meanwhile it holds no place, and each
    // piece takes one again, past the bounds, as the rest of a listing already admitted.
    share.reset();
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
        FairShare::Place piecePlace = *listingPool().enter(ex.clientKey(), true);
        co_await onListingPool(piecePlace, render, wanted);
        if (!piece.empty())
            co_await ex.write(piece);
    }
}

} // namespace tarnu
