// doContent: keeps answers inside the URL prefix, decodes and confines the path, then hands
// folders to the listing and everything else to file delivery.
#include "config.hpp"
#include "confine.hpp"
#include "delivery.hpp"
#include "failure.hpp"
#include "guard.hpp"
#include "handlers.hpp"
#include "lib/html_entities.hpp"
#include "lib/url.hpp"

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

} // namespace

Task<void> doContent(Exchange& ex) {
    const Config& config = ex.config();
    if (!ex.path().starts_with(config.Prefix)) {
        co_await redirectIntoPrefix(ex);
        co_return;
    }
    std::string decoded = decodeHtmlReferences(ex.path());
    co_await exitPath(ex, "get content", decoded, [&]() -> Task<void> {
        std::string confined = checkPath(config, decoded);
        // Opening first gives the status of what is then delivered, with no second lookup
        // and no window in between. What cannot be opened is looked up by path: the entry
        // may still be a folder, or a file the file handler answers for (403, 404).
        OpenFile file = openForDelivery(confined);
        struct stat st {};
        if (!file.isOpen() || ::fstat(file.get(), &st) != 0) {
            file = OpenFile();
            if (::stat(confined.c_str(), &st) != 0)
                throwSystem("stat", confined, errno);
        }
        if (S_ISDIR(st.st_mode)) {
            file = OpenFile();
            co_await replyList(ex, confined, decoded);
            co_return;
        }
        // A client that goes away in the middle of a download is no failure of the handler.
        try {
            if (file.isOpen())
                co_await serveOpenFile(ex, decoded, std::move(file), st);
            else
                co_await serveFile(ex, decoded);
        } catch (const PeerGone&) {
        }
    });
}

} // namespace tarnu
