// doContent: keeps answers inside the URL prefix, confines the path, then hands folders to the
// listing and everything else to file delivery.
#include "content.hpp"
#include "config.hpp"
#include "confine.hpp"
#include "dav.hpp"
#include "delivery.hpp"
#include "failure.hpp"
#include "lib/escape.hpp"
#include "listing.hpp"
#include "methods.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace tarnu {

namespace {

// 302 to the URL prefix. Not guarded and never logged: it is no request for content.
Task<void> redirectIntoPrefix(Exchange& ex) {
    co_await ex.redirect(302, escapePath(ex.config().Prefix));
}

// 301 from a folder's address without its final "/" to the address with it, query kept, so
// that the relative links of its listing resolve inside it.
Task<void> redirectToFolder(Exchange& ex) {
    co_await ex.redirect(301, escapePath(ex.path() + "/"), Exchange::RedirectForm::SameQuery);
}

} // namespace

Task<void> doContent(Exchange& ex) {
    const Config& config = ex.config();
    if (!ex.path().starts_with(config.Prefix)) {
        co_await redirectIntoPrefix(ex);
        co_return;
    }
    if (config.Dav && isDavMethod(ex.method())) {
        co_await davRequest(ex);
        co_return;
    }
    // Files and folders are only read here; a method that would change them must not be
    // answered as if it had.
    bool answered = co_await answeredByMethod(ex, "GET, HEAD");
    if (answered)
        co_return;
    // The request path as the HTTP layer percent-decoded it: names hold any characters.
    const std::string& path = ex.path();
    ex.arm("get content", path);
    // Resolved once: the listing and the file handler act on this target alone.
    Target target = resolve(config, path, Reach::Content, &deliveredFiles());
    if (target.Missing != 0)
        throwSystem("stat", target.Shown, target.Missing);
    if (target.StatusError != 0)
        throwSystem("stat", target.Shown, target.StatusError);
    // Only a link past the limit is left unfollowed.
    if (S_ISLNK(target.Status.st_mode))
        throwSystem("stat", target.Shown, ELOOP);
    if (S_ISDIR(target.Status.st_mode)) {
        if (!path.ends_with('/')) {
            co_await redirectToFolder(ex);
            co_return;
        }
        if (!target.File.isOpen())
            throwSystem("open", target.Shown, target.OpenError);
        WalkPlace place = entryPlace(target);
        co_await replyList(ex, target.File.get(), target.Shown, path, place);
        co_return;
    }
    co_await serveFile(ex, path, target);
}

} // namespace tarnu
