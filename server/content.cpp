// doContent: keeps answers inside the URL prefix, decodes and confines the path, then hands
// folders to the listing and everything else to file delivery.
#include "config.hpp"
#include "confine.hpp"
#include "delivery.hpp"
#include "failure.hpp"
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
    ex.arm("get content", decoded);
    // Resolved once: the listing and the file handler act on this target alone.
    Target target = resolve(config, decoded, Reach::Content);
    if (target.Missing != 0)
        throwSystem("stat", target.Shown, target.Missing);
    if (target.StatusError != 0)
        throwSystem("stat", target.Shown, target.StatusError);
    // Only a link past the limit is left unfollowed.
    if (S_ISLNK(target.Status.st_mode))
        throwSystem("stat", target.Shown, ELOOP);
    if (S_ISDIR(target.Status.st_mode)) {
        if (!target.File.isOpen())
            throwSystem("open", target.Shown, target.OpenError);
        co_await replyList(ex, target.File.get(), target.Shown, decoded);
        co_return;
    }
    co_await serveFile(ex, decoded, target);
}

} // namespace tarnu
