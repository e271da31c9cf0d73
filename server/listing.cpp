// replyList: read the folder on the listing threads, then send the page in pieces made there,
// compressed when the browser takes gzip.
#include "config.hpp"
#include "folder_entries.hpp"
#include "handlers.hpp"
#include "listing_page.hpp"
#include "page_renderer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

namespace tarnu {

namespace {

// The page goes out in pieces of about this size, each sent before the next is made.
constexpr std::size_t kPieceSize = 64 * 1024;

// Listings read folders and render pages on threads of their own, so that many of them at
// once never keep removals and archives waiting on the shared blocking pool.
boost::asio::thread_pool& listingPool() {
    static boost::asio::thread_pool pool(2);
    return pool;
}

// GCC12: lambda-coroutine (a capture-less coroutine gets the work by pointer)
Task<void> runWork(std::function<void()>* work) {
    (*work)();
    co_return;
}

Task<void> onListingPool(std::function<void()>& work) {
    co_await boost::asio::co_spawn(listingPool(), runWork(&work), boost::asio::use_awaitable);
}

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
    // written before the next is made, so a client that does not read holds one piece.
    FolderEntries entries;
    std::function<void()> read = [&] { entries = readFolder(folder, folderPath, config, place); };
    co_await onListingPool(read);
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
        co_await onListingPool(render);
        if (!piece.empty())
            co_await ex.write(piece);
    }
}

} // namespace tarnu
