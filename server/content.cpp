// doContent: keeps answers inside the URL prefix, decodes and confines the path, then hands
// folders to the listing and everything else to file delivery.
#include "config.hpp"
#include "failure.hpp"
#include "guard.hpp"
#include "handlers.hpp"
#include "lib/html_entities.hpp"
#include "lib/path.hpp"
#include "lib/url.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace tarnu {

namespace {

// Stand-in for checkPath until path confinement lands: prefix removal, containment and the
// hidden-entry test, without the link test.
std::string checkPathStandIn(const Config& config, std::string_view p) {
    std::string_view rest = p;
    if (rest.starts_with(config.Prefix))
        rest.remove_prefix(config.Prefix.size());
    std::string candidate = rest.empty() ? config.Root : cleanPath(config.Root + "/" + std::string(rest));
    if (!isWithin(config.Root, candidate) || (config.SkipHidden && p.find("/.") != std::string_view::npos))
        throw Failure("invalid path");
    return candidate;
}

std::string escapedHtml(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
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
    // Built before the co_await: g++ 12 mishandles a braced list inside one.
    std::vector<LogValue> context{"get content", decoded};
    co_await exitPath(ex, std::move(context), [&]() -> Task<void> {
        std::string confined = checkPathStandIn(config, decoded);
        struct stat st {};
        if (::stat(confined.c_str(), &st) != 0)
            throwSystem("stat", confined, errno);
        if (S_ISDIR(st.st_mode))
            co_await replyList(ex, confined, decoded);
        else
            co_await serveFile(ex, decoded);
    });
}

} // namespace tarnu
