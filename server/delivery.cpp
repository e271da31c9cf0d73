#include "delivery.hpp"

#include "config.hpp"
#include "lib/conditional.hpp"
#include "lib/escape.hpp"
#include "lib/gcc12_bugs.hpp"
#include "lib/http_date.hpp"
#include "lib/mime.hpp"
#include "lib/path.hpp"
#include "lib/random_token.hpp"
#include "lib/ranges.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace tarnu {

namespace {

// How many leading bytes content sniffing looks at.
constexpr std::size_t kSniffLength = 512;
// Bodies up to this size are read and sent with their header in one write: cheaper than a
// header write followed by sendfile. Larger ones go out with sendfile, never copied.
constexpr std::uint64_t kSmallBody = 16 * 1024;
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

Task<void> replyPlainError(Exchange& ex, int code, std::string_view message) {
    ex.setHeader("Content-Type", kPlainText);
    ex.setHeader("X-Content-Type-Options", "nosniff");
    co_await ex.reply(code, std::string(message) + "\n");
}

std::string contentRange(std::uint64_t first, std::uint64_t length, std::uint64_t size) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" +
           std::to_string(size);
}

// A sniffed type, except that bytes which look like a document able to run script are shown
// as the text they are: only a name the owner gave the file makes it a page.
std::string passiveSniffedType(std::string_view firstBytes) {
    std::string type = sniffContentType(firstBytes);
    return canRunScript(type) ? std::string(kPlainText) : type;
}

// The type by extension, else sniffed from the first bytes (read at an offset, so the file
// needs no rewinding). A failed read leaves the type to what was read, if anything.
std::string contentTypeOf(std::string_view name, int fd,
                          const std::optional<std::string_view>& whole) {
    if (std::string_view ext = fileExtension(name); !ext.empty())
        if (std::optional<std::string> type = typeByExtension(ext))
            return *type;
    if (whole)
        return passiveSniffedType(whole->substr(0, kSniffLength));
    char head[kSniffLength];
    ssize_t n;
    do {
        n = ::pread(fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    return passiveSniffedType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
}

// The whole of a small file of `size` bytes, `shown` in messages; throws when it cannot be
// read or ends before that size (it was cut meanwhile).
std::string readWhole(int fd, std::uint64_t size, const std::string& shown) {
    std::string data(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throwSystem("read", shown, errno);
        if (n == 0)
            throw Failure("read " + shown + ": file ended before its expected length");
        got += static_cast<std::size_t>(n);
    }
    return data;
}

// One slice of the file: from memory when the file was read whole, else with sendfile.
Task<void> sendSlice(Exchange& ex, int fd, const std::optional<std::string_view>& whole,
                     ByteRange range) {
    if (range.Length == 0)
        co_return;
    if (whole)
        co_await ex.write(whole->substr(range.First, range.Length));
    else
        co_await ex.sendFile(fd, range.First, range.Length);
}

// Several ranges as one multipart/byteranges body: each part's header is written as it is,
// each slice goes out from memory or with sendfile.
Task<void> sendByteranges(Exchange& ex, int fd, const std::optional<std::string_view>& whole,
                          const std::vector<ByteRange>& ranges, std::uint64_t size,
                          const std::string& type) {
    std::string boundary = byterangesBoundary();
    std::vector<std::string> partHeaders;
    std::uint64_t length = 0;
    for (const ByteRange& r : ranges) {
        std::string header =
            (partHeaders.empty() ? "--" : "\r\n--") + boundary + "\r\nContent-Type: " + type +
            "\r\nContent-Range: " + contentRange(r.First, r.Length, size) + "\r\n\r\n";
        length += header.size() + r.Length;
        partHeaders.push_back(std::move(header));
    }
    std::string closing = "\r\n--" + boundary + "--\r\n";
    length += closing.size();

    ex.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    ex.setHeader("Content-Length", std::to_string(length));
    ex.setStatus(206);
    if (ex.headerOnly()) {
        co_await ex.finish();
        co_return;
    }
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        co_await ex.write(partHeaders[i]);
        co_await sendSlice(ex, fd, whole, ranges[i]);
    }
    co_await ex.write(closing);
    co_await ex.finish();
}

} // namespace

std::string_view fileExtension(std::string_view name) {
    std::size_t slash = name.rfind('/');
    if (slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

std::string byterangesBoundary() {
    return randomToken(32, kHexDigits);
}

void loadMimeDatabases() {
    installMimeDatabases(
        readMimeDatabases({"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
                          {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                           "/etc/httpd/conf/mime.types"}));
}

namespace {

// The answers that need no file: outside the prefix (refused), and the index.html redirect.
// True when the request has been answered.
Task<bool> answeredByPath(Exchange& ex, const std::string& requestPath) {
    if (!requestPath.starts_with(ex.config().Prefix))
        throw Refused();
    // A file named index.html is never delivered: its folder's listing is shown instead.
    if (requestPath.ends_with("/index.html")) {
        co_await ex.redirect(301, "./", Exchange::RedirectForm::SameQuery);
        co_return true;
    }
    co_return false;
}

// The validators of the file (Last-Modified from its modification time to the second, a zero
// time meaning unknown; the strong entity tag, which tells apart two changes within one second)
// checked against the request's conditions. True when that answered the request (412 or 304).
Task<bool> answeredByConditions(Exchange& ex, const struct stat& st,
                                std::optional<std::time_t>& modified, std::string& tag,
                                ConditionalHeaders& conditions) {
    if (st.st_mtim.tv_sec != 0) {
        modified = st.st_mtim.tv_sec;
        ex.setHeader("Last-Modified", formatHttpDate(*modified));
    }
    tag = fileTag(st);
    ex.setHeader("ETag", tag);
    conditions = {ex.header("If-Match"), ex.header("If-Unmodified-Since"),
                  ex.header("If-None-Match"), ex.header("If-Modified-Since"),
                  ex.header("If-Range")};
    switch (evaluatePreconditions(conditions, ex.method(), modified, tag)) {
    case Precondition::Failed:
        co_await ex.reply(412, "");
        co_return true;
    case Precondition::NotModified:
        ex.setStatus(304);
        co_await ex.finish();
        co_return true;
    case Precondition::Proceed:
        break;
    }
    co_return false;
}

// The byte ranges asked for, when the Range header holds and If-Range allows it: empty for the
// whole file. True when that answered the request (416).
Task<bool> answeredByRange(Exchange& ex, const ConditionalHeaders& conditions,
                           std::optional<std::time_t> modified, std::string_view tag,
                           std::uint64_t size, std::vector<ByteRange>& ranges) {
    std::optional<std::string_view> rangeHeader = ex.header("Range");
    if (!rangeHeader || !ifRangeHolds(conditions.IfRange, modified, tag))
        co_return false;
    RangeRequest request = parseRange(*rangeHeader, size);
    switch (request.Outcome) {
    case RangeRequest::Malformed:
        ex.setHeader("Content-Range", "bytes */" + std::to_string(size));
        co_await replyPlainError(ex, 416, "invalid range");
        co_return true;
    case RangeRequest::NoOverlap:
        ex.setHeader("Content-Range", "bytes */" + std::to_string(size));
        co_await replyPlainError(ex, 416, "invalid range: failed to overlap");
        co_return true;
    case RangeRequest::Partial:
        ranges = std::move(request.Ranges);
        break;
    case RangeRequest::Whole:
        break;
    }
    co_return false;
}

// The wall-clock time now, for the cache's settled rule.
timespec wallClock() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// Everything after the file was opened (or found in the cache): redirect, validators, type,
// ranges, body. `fd` is -1 when `cached` holds the file's bytes; `shown` names the file in
// messages.
Task<void> deliver(Exchange& ex, const std::string& requestPath, const std::string& name, int fd,
                   const struct stat& st, SmallFileCache::Bytes cached, const std::string& shown) {
    // Folders, devices and FIFOs have no bytes to deliver, so there is nothing to find;
    // doContent sends folders to the listing, so one only arrives here when the entry changed
    // in between.
    if (!S_ISREG(st.st_mode))
        throw Failure("open " + shown + ": not a regular file", Fault::Missing);
    if (requestPath.ends_with("/")) {
        co_await ex.redirect(301, "../" + escapePathSegment(name),
                             Exchange::RedirectForm::SameQuery);
        co_return;
    }
    // A browser takes the type as given, never guessing a more active one from the bytes.
    ex.setHeader("X-Content-Type-Options", "nosniff");
    std::optional<std::time_t> modified;
    std::string tag;
    ConditionalHeaders conditions;
    // GCC12: co_await-condition
    bool answered = co_await answeredByConditions(ex, st, modified, tag, conditions);
    if (answered)
        co_return;

    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    bool isHead = ex.headerOnly();
    SmallFileCache::Bytes body = std::move(cached);
    if (!body && size <= kSmallBody && !isHead) {
        body = std::make_shared<const std::string>(readWhole(fd, size, shown));
        deliveredFiles().offer(st, body, wallClock());
    }
    std::optional<std::string_view> whole;
    if (body)
        whole = *body;
    std::string type = contentTypeOf(name, fd, whole);
    // A page, drawing or XML document from the share opens sandboxed: no script runs, and it
    // has no origin, so nothing in it acts on this server as the signed-in user or reads it.
    if (canRunScript(type))
        ex.setHeader("Content-Security-Policy", "sandbox");
    std::vector<ByteRange> ranges;
    answered = co_await answeredByRange(ex, conditions, modified, tag, size, ranges);
    if (answered)
        co_return;

    ex.setHeader("Accept-Ranges", "bytes");
    if (ranges.size() > 1) {
        co_await sendByteranges(ex, fd, whole, ranges, size, type);
        co_return;
    }
    ByteRange slice{0, size};
    ex.setStatus(200);
    if (ranges.size() == 1) {
        slice = ranges.front();
        ex.setHeader("Content-Range", contentRange(slice.First, slice.Length, size));
        ex.setStatus(206);
    }
    ex.setHeader("Content-Type", type);
    ex.setHeader("Content-Length", std::to_string(slice.Length));
    if (!isHead)
        co_await sendSlice(ex, fd, whole, slice);
    co_await ex.finish();
}

// The name whose extension gives the type: the request path's last segment.
// GCC12: string-bugs
TARNU_GCC12_STRING_BUGS_BEGIN
std::string requestedName(const std::string& requestPath) {
    // A last segment that is a name stays last however the path is cleaned.
    std::string_view last = std::string_view(requestPath).substr(requestPath.rfind('/') + 1);
    if (!last.empty() && last != "." && last != "..")
        return std::string(last);
    std::string clean = cleanPath("/" + requestPath);
    return clean.substr(clean.rfind('/') + 1);
}
TARNU_GCC12_STRING_BUGS_END

} // namespace

Task<void> serveFile(Exchange& ex, const std::string& requestPath, Target& target) {
    // GCC12: co_await-condition
    bool answered = co_await answeredByPath(ex, requestPath);
    if (answered)
        co_return;
    if (target.Cached) {
        co_await deliver(ex, requestPath, requestedName(requestPath), -1, target.Status,
                         std::move(target.Cached), target.Shown);
        co_return;
    }
    if (!target.File.isOpen())
        throwSystem("open", target.Shown, target.OpenError);
    if (target.StatusError != 0)
        throwSystem("stat", target.Shown, target.StatusError);
    co_await deliver(ex, requestPath, requestedName(requestPath), target.File.get(), target.Status,
                     nullptr, target.Shown);
}

std::string fileTag(const struct stat& st) {
    return entityTag(st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

SmallFileCache& deliveredFiles() {
    thread_local SmallFileCache files(1 << 20);
    return files;
}

} // namespace tarnu
