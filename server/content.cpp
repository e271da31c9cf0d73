// doContent: keeps answers inside the URL prefix, confines the path, then hands folders to the
// listing and everything else to file delivery.
#include "config.hpp"
#include "confine.hpp"
#include "delivery.hpp"
#include "failure.hpp"
#include "guard.hpp"
#include "handlers.hpp"
#include "lib/url.hpp"
#include "methods.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace tarnu {

namespace {

std::string escapedHtml(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&#34;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

// 302 to the URL prefix. Not guarded and never logged: it is no request for content.
Task<void> redirectIntoPrefix(Exchange& ex) {
    std::string location = escapePath(ex.config().Prefix);
    ex.setHeader("Location", location);
    std::string_view method = ex.method();
    if (method != "GET" && method != "HEAD") {
        co_await ex.reply(302, "");
        co_return;
    }
    ex.setHeader("Content-Type", "text/html; charset=utf-8");
    co_await ex.reply(302, "<a href=\"" + escapedHtml(location) + "\">Found</a>.\n");
}

// 301 from a folder's address without its final "/" to the address with it, query kept, so
// that the relative links of its listing resolve inside it.
Task<void> redirectToFolder(Exchange& ex) {
    std::string location = escapePath(ex.path() + "/");
    if (ex.hasQuery()) {
        location += '?';
        location += ex.rawQuery();
    }
    ex.setHeader("Location", location);
    co_await ex.reply(301, "");
}

// The status of the confined path, following links; what names nothing is NotFound.
struct stat statusOf(const std::string& confined) {
    struct stat st {};
    if (::stat(confined.c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            throw NotFound("stat " + confined + ": " + errorReason(err));
        throwSystem("stat", confined, err);
    }
    return st;
}

} // namespace

Task<void> doContent(Exchange& ex) {
    const Config& config = ex.config();
    if (!ex.path().starts_with(config.Prefix)) {
        co_await redirectIntoPrefix(ex);
        co_return;
    }
    // Files and folders are only read here; a method that would change them must not be
    // answered as if it had.
    bool answered = co_await answeredByMethod(ex, "GET, HEAD");
    if (answered)
        co_return;
    // The request path as the HTTP layer percent-decoded it: names hold any characters.
    const std::string& path = ex.path();
    co_await exitPath(ex, "get content", path, [&]() -> Task<void> {
        std::string confined;
        // Confinement that walks the path may meet a missing segment first: that too is a
        // path naming nothing.
        try {
            confined = checkPath(config, path);
        } catch (const SystemFailure& f) {
            if (f.error() != ENOENT && f.error() != ENOTDIR)
                throw;
            throw NotFound(f.what());
        }
        // Opening first gives the status of what is then delivered, with no second lookup
        // and no window in between. What cannot be opened is looked up by path: the entry
        // may still be a folder, or a file the file handler answers for (403, 404).
        OpenFile file = openForDelivery(confined);
        struct stat st {};
        if (!file.isOpen() || ::fstat(file.get(), &st) != 0) {
            file = OpenFile();
            st = statusOf(confined);
        }
        if (S_ISDIR(st.st_mode)) {
            file = OpenFile();
            if (!path.ends_with('/'))
                co_await redirectToFolder(ex);
            else
                co_await replyList(ex, confined, path);
            co_return;
        }
        // A client that goes away in the middle of a download is no failure of the handler.
        try {
            if (file.isOpen())
                co_await serveOpenFile(ex, path, std::move(file), st);
            else
                co_await serveFile(ex, path);
        } catch (const PeerGone&) {
        }
    });
}

} // namespace tarnu
