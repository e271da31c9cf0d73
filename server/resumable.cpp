#include "resumable.hpp"

#include "config.hpp"
#include "confine.hpp"
#include "dav_shared.hpp"
#include "failure.hpp"
#include "lib/base64.hpp"
#include "lib/escape.hpp"
#include "lib/http_date.hpp"
#include "lib/structured_field.hpp"
#include "lib/text.hpp"
#include "lib/url.hpp"
#include "log.hpp"
#include "staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace tarnu {

namespace {

constexpr std::string_view kTokenParam = "upload";
constexpr std::string_view kTusVersion = "1.0.0";
// Interop versions of the working group's drafts this server speaks: 3 (the draft that still
// said "Upload-Incomplete") up to 10, the newest.
constexpr std::uint64_t kOldestDraft = 3;
constexpr std::uint64_t kNewestDraft = 10;
// From this version on an append must say "application/partial-upload".
constexpr std::uint64_t kTypedAppends = 6;
// Appends that do not end the upload carry at least this much, so that a client cannot keep
// an upload alive, and the disk syncing, with a trickle of tiny requests.
constexpr std::uint64_t kMinAppend = 16 * 1024;
// Body pieces: each is written on the blocking pool while the next is read.
constexpr std::size_t kPiece = 512 * 1024;

// What the request says about the protocol it speaks.
struct Ask {
    bool Tus = false;
    std::optional<std::uint64_t> Version; // a draft interop version this server speaks
    bool VersionSent = false;             // the header was sent, supported or not
    std::optional<bool> Complete;         // "Upload-Complete" (or the inverse "Upload-Incomplete")
};

Ask readAsk(const Exchange& ex) {
    Ask ask;
    ask.Tus = ex.header("Tus-Resumable").has_value();
    if (auto v = ex.header("Upload-Draft-Interop-Version")) {
        ask.VersionSent = true;
        auto n = parseSfInteger(*v);
        if (n && *n >= kOldestDraft && *n <= kNewestDraft)
            ask.Version = n;
    }
    if (auto c = ex.header("Upload-Complete"))
        ask.Complete = parseSfBoolean(*c);
    else if (auto i = ex.header("Upload-Incomplete"))
        if (auto incomplete = parseSfBoolean(*i))
            ask.Complete = !*incomplete;
    return ask;
}

std::optional<std::uint64_t> headerNumber(const Exchange& ex, std::string_view name) {
    auto v = ex.header(name);
    return v ? parseSfInteger(*v) : std::nullopt;
}

// The body's declared length; nullopt for a chunked body.
std::optional<std::uint64_t> contentLength(const Exchange& ex) {
    if (ex.header("Transfer-Encoding"))
        return std::nullopt;
    auto v = ex.header("Content-Length");
    if (!v)
        return 0;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || p != v->data() + v->size())
        return std::nullopt;
    return n;
}

// The media type of the request without parameters, lower-cased.
std::string mediaType(const Exchange& ex) {
    auto v = ex.header("Content-Type");
    if (!v)
        return {};
    std::string_view type = v->substr(0, v->find(';'));
    while (!type.empty() && type.back() == ' ')
        type.remove_suffix(1);
    std::string out(type);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string limits(std::chrono::seconds remaining) {
    return "max-size=" + std::to_string(Staging::instance().maxBytes()) +
           ", min-append-size=" + std::to_string(kMinAppend) +
           ", max-age=" + std::to_string(remaining.count());
}

std::string expires(std::chrono::seconds remaining) {
    return formatHttpDate(std::time(nullptr) + static_cast<std::time_t>(remaining.count()));
}

std::string location(const UploadRecord& rec, const std::string& token) {
    return escapePath(rec.Path) + "?" + std::string(kTokenParam) + "=" + token;
}

// The headers every answer of the protocol carries.
void protocolHeaders(Exchange& ex, const Ask& ask) {
    if (ask.Tus)
        ex.setHeader("Tus-Resumable", kTusVersion);
    else if (ask.Version)
        ex.setHeader("Upload-Draft-Interop-Version", std::to_string(*ask.Version));
}

void completeHeader(Exchange& ex, const Ask& ask, bool complete) {
    if (ask.Tus)
        return;
    if (ask.Version && *ask.Version < 4)
        ex.setHeader("Upload-Incomplete", complete ? "?0" : "?1");
    else
        ex.setHeader("Upload-Complete", complete ? "?1" : "?0");
}

// A refused request's body is read and dropped, up to this much, before the answer: closing
// a connection with unread bytes resets it, and the reset can overtake the answer.
constexpr std::size_t kMaxDrop = 1 << 20;

Task<void> dropBody(Exchange& ex) {
    std::vector<char> piece(64 * 1024);
    try {
        for (std::size_t dropped = 0; dropped < kMaxDrop;) {
            std::size_t n = co_await ex.readBody(piece.data(), piece.size());
            if (n == 0)
                break;
            dropped += n;
        }
    } catch (const PeerGone&) {
        // Nobody to answer; the answer's write notices.
    }
}

// Answers with a short plain-text body; a refusal first drops what is left of the body.
Task<void> answer(Exchange& ex, int status, std::string_view text) {
    if (status >= 400)
        co_await dropBody(ex);
    ex.setHeader("Cache-Control", "no-store");
    if (!text.empty()) {
        ex.setHeader("Content-Type", "text/plain; charset=utf-8");
        ex.setHeader("X-Content-Type-Options", "nosniff");
        std::string body = std::string(text) + "\n";
        co_await ex.reply(status, body);
        co_return;
    }
    ex.setStatus(status);
    co_await ex.finish();
}

// A refusal worth a log line: the destination's rules, a full staging.
Task<void> refuse(Exchange& ex, int status, std::string_view why) {
    logLine("error [resumable upload " + logValue(ex.path()) + "] " + logValue(why));
    std::string text = std::to_string(status) + " " + std::string(why);
    co_await answer(ex, status, text);
}

// The destination, resolved and checked as the plain upload checks it: the path confined, its
// folder there, not a folder or anything but a regular file, writable where it exists, and a
// folder that takes a new entry; then the WebDAV locks, as a PUT there meets them (the
// request's If header may carry a lock's token). `status` is 0 when it passes, else the
// answer's status. Blocking: it runs on the pool.
struct Checked {
    Target Dest;
    int Status = 0;
    std::string Why;
};

Checked checkDestination(Exchange& ex, const std::string& path) {
    const Config& config = ex.config();
    Checked c;
    auto fail = [&c](int status, std::string why) {
        c.Status = status;
        c.Why = std::move(why);
        return std::move(c);
    };
    if (path.ends_with('/'))
        return fail(409, "the destination is a folder");
    try {
        c.Dest = resolve(config, path, Reach::Place);
    } catch (const Refused&) {
        return fail(403, "invalid path");
    }
    const Target& t = c.Dest;
    if (t.IsRoot || t.Name == ".")
        return fail(409, "the destination is a folder");
    if (t.Missing == ENOENT || t.Missing == ENOTDIR)
        return fail(404, "no such folder: " + t.Shown);
    if (t.Missing != 0)
        return fail(403, t.Shown + ": " + errorReason(t.Missing));
    struct stat st;
    bool exists = ::fstatat(t.Folder.get(), t.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists) {
        if (S_ISDIR(st.st_mode))
            return fail(409, "the destination is a folder");
        if (!S_ISREG(st.st_mode))
            return fail(409, "the destination is not a regular file");
        if (::faccessat(t.Folder.get(), t.Name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) !=
            0)
            return fail(403, t.Shown + ": " + errorReason(errno));
    }
    if (::faccessat(t.Folder.get(), ".", W_OK, AT_EACCESS) != 0)
        return fail(403, t.Shown + ": " + errorReason(errno));
    ChangeCheck locks = checkChange(ex, davKey(config, path), !exists, false);
    if (locks.Code == 423)
        return fail(423, "locked: " + t.Shown + " is locked by a WebDAV client");
    if (locks.Code != 0)
        return fail(locks.Code, locks.Code == 400 ? "malformed If header"
                                                  : "the If header's conditions do not hold");
    return c;
}

// The upload the request names, when it is the caller's: same destination, same account.
std::shared_ptr<Upload> findOwn(const Exchange& ex, const std::string& token) {
    auto up = Staging::instance().find(token);
    if (!up)
        return nullptr;
    UploadState s = Staging::instance().state(*up);
    if (s.Rec.Path != ex.path() || s.Rec.Account != ex.account())
        return nullptr;
    return up;
}

// How the body's reading ended.
struct Received {
    std::exception_ptr Failure; // the read's or the staging's
};

// Reads the request body into the upload, a piece written on the pool while the next is read,
// then makes what was written durable, however the reading ended.
Task<Received> receive(Exchange& ex, const std::shared_ptr<Upload>& up, std::uint64_t generation) {
    Staging& staging = Staging::instance();
    // The append that brings the upload's last bytes is not synced at its end, so starting
    // their writeback early would only make it wait for the disk: left to the kernel, as a
    // plain upload's bytes are.
    UploadState before = staging.state(*up);
    std::optional<std::uint64_t> body = contentLength(ex);
    bool early = !(before.Rec.Length && body && before.Offset + *body == *before.Rec.Length);
    // GCC12: coroutine-array-init
    std::vector<std::unique_ptr<char[]>> buffers;
    buffers.push_back(std::make_unique<char[]>(kPiece));
    buffers.push_back(std::make_unique<char[]>(kPiece));
    int next = 0;
    Received got;
    std::function<void()> write;
    for (;;) {
        std::size_t n = 0;
        try {
            n = co_await ex.readBodyWhile(buffers[next].get(), kPiece, write);
        } catch (...) {
            got.Failure = std::current_exception();
        }
        write = nullptr;
        if (got.Failure || n == 0)
            break;
        std::string_view piece(buffers[next].get(), n);
        write = [&staging, up, generation, piece, early] {
            staging.append(*up, generation, piece, early);
        };
        next = 1 - next;
    }
    // Run even when the client has gone: the bytes received count, and other instances may
    // append again.
    std::function<void()> settle = [&staging, up, generation] { staging.settle(*up, generation); };
    co_await ex.offloadToEnd(std::move(settle));
    co_return got;
}

// Another instance over the same folder appends to the upload, or did since this request
// began: nothing of this request was written; the client asks the offset again and goes on.
Task<void> answerBusy(Exchange& ex, const Ask& ask, const std::shared_ptr<Upload>& up) {
    Staging& staging = Staging::instance();
    std::uint64_t offset = 0;
    std::function<void()> look = [&] { offset = staging.refreshedOffset(*up); };
    co_await ex.offload(std::move(look));
    protocolHeaders(ex, ask);
    completeHeader(ex, ask, false);
    ex.setHeader("Upload-Offset", std::to_string(offset));
    co_await answer(ex, 409, "409 the upload is in use through another request");
}

// What went wrong while receiving, answered where it is the client's to know: staging full
// (507) and content past the declared length (400, the upload given up). Other failures go on
// to the guard. True when answered.
Task<bool> answeredFailure(Exchange& ex, const Ask& ask, const std::shared_ptr<Upload>& up,
                           const Received& got) {
    if (!got.Failure)
        co_return false;
    int status = 0;
    try {
        std::rethrow_exception(got.Failure);
    } catch (const StagingFull&) {
        status = 507;
    } catch (const LengthExceeded&) {
        status = 400;
    } catch (const UploadBusy&) {
        status = 409;
    } catch (...) {
        throw;
    }
    Staging& staging = Staging::instance();
    if (status == 409) {
        co_await answerBusy(ex, ask, up);
        co_return true;
    }
    if (status == 400) {
        std::function<void()> cancel = [&staging, up] { staging.cancel(*up); };
        co_await ex.offload(std::move(cancel));
        protocolHeaders(ex, ask);
        completeHeader(ex, ask, false);
        co_await refuse(ex, 400, "content past the upload's declared length; upload cancelled");
        co_return true;
    }
    UploadState s = staging.state(*up);
    protocolHeaders(ex, ask);
    completeHeader(ex, ask, false);
    ex.setHeader("Upload-Offset", std::to_string(s.Offset));
    ex.setHeader("Upload-Limit", limits(s.Remaining));
    co_await refuse(ex, 507, "staging full");
    co_return true;
}

// Checks the destination again and moves the upload into place; answers the completing
// request as the first request would have been answered had it carried the whole file: 201
// for a new file, 204 for one replaced (a tus creation that carried it all: 201).
Task<void> completeUpload(Exchange& ex, const Ask& ask, const std::shared_ptr<Upload>& up,
                          std::uint64_t generation, int createdStatus) {
    Staging& staging = Staging::instance();
    Checked checked;
    bool replaced = false;
    bool busy = false;
    std::function<void()> finish = [&] {
        checked = checkDestination(ex, staging.state(*up).Rec.Path);
        if (checked.Status == 0) {
            try {
                replaced = staging.complete(*up, generation, checked.Dest);
            } catch (const UploadBusy&) {
                busy = true;
            }
        }
    };
    co_await ex.offload(std::move(finish));
    if (busy) {
        co_await answerBusy(ex, ask, up);
        co_return;
    }
    protocolHeaders(ex, ask);
    completeHeader(ex, ask, true);
    if (checked.Status == 423 || checked.Status == 412) {
        // A WebDAV lock (or the If header) stands in the way for now: the upload stays whole,
        // and a request that carries the lock's token (or once it is gone) completes it.
        ex.setHeader("Upload-Offset", std::to_string(staging.state(*up).Offset));
        co_await refuse(ex, checked.Status, checked.Why);
        co_return;
    }
    if (checked.Status != 0) {
        // The destination no longer takes the file: the upload cannot end, and goes.
        std::function<void()> cancel = [&staging, up] { staging.cancel(*up); };
        co_await ex.offload(std::move(cancel));
        co_await refuse(ex, checked.Status, checked.Why);
        co_return;
    }
    UploadState s = staging.state(*up);
    ex.setHeader("Upload-Offset", std::to_string(s.Offset));
    if (ask.Tus) {
        co_await answer(ex, createdStatus == 201 ? 201 : 204, "");
        co_return;
    }
    if (!replaced) {
        ex.setHeader("Content-Location", escapePath(s.Rec.Path));
        co_await answer(ex, 201, "");
        co_return;
    }
    co_await answer(ex, 204, "");
}

//------------------------------------------------------------------------------ creation

// The file name a tus client gives in "Upload-Metadata" ("filename" or "name", base64), for a
// creation at a folder's address; empty when there is none or it is no plain name.
std::string metadataName(std::string_view metadata) {
    while (!metadata.empty()) {
        std::size_t comma = metadata.find(',');
        std::string_view pair = metadata.substr(0, comma);
        while (pair.starts_with(' '))
            pair.remove_prefix(1);
        std::size_t space = pair.find(' ');
        std::string_view key = pair.substr(0, space);
        if ((key == "filename" || key == "name") && space != std::string_view::npos) {
            auto name = base64Decode(pair.substr(space + 1));
            if (name && !name->empty() && *name != "." && *name != ".." &&
                name->find('/') == std::string::npos && name->find('\0') == std::string::npos)
                return *name;
            return {};
        }
        metadata =
            comma == std::string_view::npos ? std::string_view() : metadata.substr(comma + 1);
    }
    return {};
}

// What a creation request asks for; Status and Why say why it cannot be done.
struct Creation {
    UploadRecord Rec;
    bool Complete = false; // the request carries the whole content
    int Status = 0;
    std::string Why;
};

Creation readCreation(const Exchange& ex, const Ask& ask) {
    Creation c;
    c.Rec.Path = ex.path();
    c.Rec.Account = std::string(ex.account());
    c.Rec.Kind = ask.Tus ? Protocol::Tus : Protocol::Draft;
    std::optional<std::uint64_t> bodyLength = contentLength(ex);
    c.Rec.Length = headerNumber(ex, "Upload-Length");
    auto fail = [&c](int status, std::string why) {
        c.Status = status;
        c.Why = std::move(why);
        return std::move(c);
    };
    if (ask.Tus) {
        bool deferred = ex.header("Upload-Defer-Length") == std::optional<std::string_view>("1");
        if (!c.Rec.Length && !deferred)
            return fail(400, "400 Upload-Length or Upload-Defer-Length: 1 required");
        if (bodyLength != std::optional<std::uint64_t>(0) &&
            mediaType(ex) != "application/offset+octet-stream")
            return fail(415, "415 content must be application/offset+octet-stream");
        if (auto m = ex.header("Upload-Metadata"))
            c.Rec.Metadata = std::string(*m);
        if (c.Rec.Path.ends_with('/')) {
            std::string name = metadataName(c.Rec.Metadata);
            if (name.empty())
                return fail(400, "400 a folder's address needs a file name in Upload-Metadata "
                                 "(filename)");
            c.Rec.Path += name;
        }
    } else {
        if (!ask.Complete)
            return fail(400, "400 Upload-Complete must be ?0 or ?1");
        c.Complete = *ask.Complete;
        if (c.Complete && bodyLength) {
            if (c.Rec.Length && *c.Rec.Length != *bodyLength)
                return fail(400, "400 inconsistent upload length");
            c.Rec.Length = bodyLength;
        }
    }
    if (c.Rec.Length && *c.Rec.Length > Staging::instance().maxBytes())
        return fail(413, "upload larger than max-size");
    return c;
}

// Checks the destination and stages the upload (blocking). `full` when the staging cannot
// take it.
Checked stage(Exchange& ex, const UploadRecord& rec, std::shared_ptr<Upload>& up, bool& full) {
    Staging& staging = Staging::instance();
    Checked checked = checkDestination(ex, rec.Path);
    if (checked.Status != 0)
        return checked;
    struct stat folderStatus;
    if (::fstat(checked.Dest.Folder.get(), &folderStatus) == 0 &&
        folderStatus.st_dev != staging.device()) {
        checked.Status = 409;
        checked.Why = "the destination lies on another file system than the shared folder's "
                      "top, where partial uploads are kept";
        return checked;
    }
    try {
        up = staging.create(rec);
    } catch (const StagingFull&) {
        full = true;
    }
    return checked;
}

// The creation's body has been received: the upload is complete, or waits for appends.
Task<void> endCreation(Exchange& ex, const Ask& ask, const std::shared_ptr<Upload>& up,
                       std::uint64_t generation, bool complete) {
    UploadState s = Staging::instance().state(*up);
    ex.setHeader("Location", location(s.Rec, up->Token));
    if (complete || (ask.Tus && s.Rec.Length && s.Offset == *s.Rec.Length)) {
        co_await completeUpload(ex, ask, up, generation, 201);
        co_return;
    }
    ex.setHeader("Upload-Offset", std::to_string(s.Offset));
    ex.setHeader("Upload-Limit", limits(s.Remaining));
    if (ask.Tus)
        ex.setHeader("Upload-Expires", expires(s.Remaining));
    completeHeader(ex, ask, false);
    co_await answer(ex, 201, "");
}

Task<void> create(Exchange& ex, const Ask& ask) {
    Staging& staging = Staging::instance();
    std::string_view method = ex.method();
    if (ask.Tus ? method != "POST" : (method != "POST" && method != "PUT" && method != "PATCH")) {
        ex.setHeader("Allow", "POST, PUT, PATCH, OPTIONS");
        co_await answer(ex, 405, "405 method not allowed");
        co_return;
    }
    protocolHeaders(ex, ask);
    Creation c = readCreation(ex, ask);
    if (c.Status == 413) {
        ex.setHeader("Upload-Limit", limits(staging.expiry()));
        co_await refuse(ex, 413, c.Why);
        co_return;
    }
    if (c.Status != 0) {
        completeHeader(ex, ask, false);
        co_await answer(ex, c.Status, c.Why);
        co_return;
    }
    Checked checked;
    std::shared_ptr<Upload> up;
    bool full = false;
    std::function<void()> make = [&] { checked = stage(ex, c.Rec, up, full); };
    co_await ex.offload(std::move(make));
    if (checked.Status != 0) {
        co_await refuse(ex, checked.Status, checked.Why);
        co_return;
    }
    if (full) {
        ex.setHeader("Upload-Limit", limits(staging.expiry()));
        completeHeader(ex, ask, false);
        co_await refuse(ex, 507, "staging full");
        co_return;
    }
    std::uint64_t generation = 0;
    std::function<void()> take = [&] { generation = staging.takeOver(*up); };
    co_await ex.offload(std::move(take));
    if (ask.Version && !ask.Tus) {
        // GCC12: co_await-temporary
        std::vector<std::pair<std::string, std::string>> headers{
            {"Location", location(c.Rec, up->Token)},
            {"Upload-Limit", limits(staging.expiry())},
            {"Upload-Draft-Interop-Version", std::to_string(*ask.Version)}};
        co_await ex.interim(104, headers);
    }
    Received got = co_await receive(ex, up, generation);
    bool answered = co_await answeredFailure(ex, ask, up, got); // GCC12: co_await-condition
    if (answered)
        co_return;
    if (got.Failure)
        std::rethrow_exception(got.Failure);
    co_await endCreation(ex, ask, up, generation, c.Complete);
}

//------------------------------------------------------------------------------ the upload

Task<void> retrieveOffset(Exchange& ex, const Ask& ask, const std::shared_ptr<Upload>& up) {
    Staging& staging = Staging::instance();
    std::function<void()> take = [&staging, up] { staging.takeOver(*up); };
    co_await ex.offload(std::move(take));
    UploadState s = staging.state(*up);
    protocolHeaders(ex, ask);
    ex.setHeader("Upload-Offset", std::to_string(s.Offset));
    if (s.Rec.Length)
        ex.setHeader("Upload-Length", std::to_string(*s.Rec.Length));
    else if (ask.Tus)
        ex.setHeader("Upload-Defer-Length", "1");
    if (ask.Tus) {
        if (!s.Rec.Metadata.empty())
            ex.setHeader("Upload-Metadata", s.Rec.Metadata);
        ex.setHeader("Upload-Expires", expires(s.Remaining));
    }
    completeHeader(ex, ask, s.Rec.Complete);
    ex.setHeader("Upload-Limit", limits(s.Remaining));
    co_await answer(ex, ask.Tus ? 200 : 204, "");
}

// The headers an append must carry, by protocol: 0 when they are there, else the status.
int appendHeadersRefused(const Exchange& ex, const Ask& ask, std::string& why) {
    if (!headerNumber(ex, "Upload-Offset")) {
        why = "400 Upload-Offset required";
        return 400;
    }
    std::string type = mediaType(ex);
    if (ask.Tus && type != "application/offset+octet-stream") {
        why = "415 content must be application/offset+octet-stream";
        return 415;
    }
    if (ask.Tus)
        return 0;
    if (!ask.Complete) {
        why = "400 Upload-Complete must be ?0 or ?1";
        return 400;
    }
    bool typed = !ask.Version || *ask.Version >= kTypedAppends;
    if (typed && type != "application/partial-upload") {
        why = "415 content must be application/partial-upload";
        return 415;
    }
    return 0;
}

// An append to a completed upload, or at another offset than the upload's: answered here.
// True when answered.
Task<bool> answeredOffset(Exchange& ex, const Ask& ask, const UploadState& s,
                          std::uint64_t offset) {
    std::optional<std::uint64_t> bodyLength = contentLength(ex);
    if (s.Rec.Complete) {
        // A client that missed the answer asks again with nothing more to send: the same
        // outcome. Anything else cannot be appended any more.
        bool again = offset == s.Offset && bodyLength == std::optional<std::uint64_t>(0);
        completeHeader(ex, ask, true);
        ex.setHeader("Upload-Offset", std::to_string(s.Offset));
        co_await answer(ex, again ? 204 : 409, again ? "" : "409 the upload is already complete");
        co_return true;
    }
    if (offset == s.Offset)
        co_return false;
    completeHeader(ex, ask, false);
    ex.setHeader("Upload-Offset", std::to_string(s.Offset));
    if (ask.Tus) {
        co_await answer(ex, 409, "409 Upload-Offset does not match the upload's offset");
        co_return true;
    }
    co_await dropBody(ex);
    ex.setHeader("Content-Type", "application/problem+json");
    ex.setHeader("Cache-Control", "no-store");
    std::string problem =
        "{\"type\":\"https://iana.org/assignments/http-problem-types#mismatching-upload-"
        "offset\",\"title\":\"offset from request does not match offset of resource\","
        "\"expected-offset\":" +
        std::to_string(s.Offset) + ",\"provided-offset\":" + std::to_string(offset) + "}";
    co_await ex.reply(409, problem);
    co_return true;
}

// The whole length, where the append tells it ("Upload-Length", or the end of a completing
// append of known length), recorded; then the minimum append. 0 when the append may go on,
// else the status to answer with `why`.
int appendLengthRefused(Exchange& ex, const Ask& ask, const std::shared_ptr<Upload>& up,
                        std::uint64_t generation, std::string& why) {
    Staging& staging = Staging::instance();
    UploadState s = staging.state(*up);
    std::optional<std::uint64_t> bodyLength = contentLength(ex);
    std::optional<std::uint64_t> length = headerNumber(ex, "Upload-Length");
    bool completing = !ask.Tus && *ask.Complete;
    if (completing && bodyLength) {
        if (length && *length != s.Offset + *bodyLength) {
            why = "400 inconsistent upload length";
            return 400;
        }
        length = s.Offset + *bodyLength;
    }
    if (length && !staging.setLength(*up, generation, *length)) {
        why = "400 inconsistent upload length";
        return 400;
    }
    s = staging.state(*up);
    bool ends =
        completing || (s.Rec.Length && bodyLength && s.Offset + *bodyLength == *s.Rec.Length);
    if (!ends && bodyLength && *bodyLength < kMinAppend) {
        ex.setHeader("Upload-Limit", limits(s.Remaining));
        why = "400 an append that does not end the upload carries at least " +
              std::to_string(kMinAppend) + " bytes";
        return 400;
    }
    return 0;
}

// The append's body has been received: the upload is complete, or waits for more.
Task<void> endAppend(Exchange& ex, const Ask& ask, const std::shared_ptr<Upload>& up,
                     std::uint64_t generation) {
    Staging& staging = Staging::instance();
    bool completing = !ask.Tus && *ask.Complete;
    UploadState s = staging.state(*up);
    if (completing && !s.Rec.Length) {
        std::function<void()> set = [&] { staging.setLength(*up, generation, s.Offset); };
        co_await ex.offload(std::move(set));
        s = staging.state(*up);
    }
    if (completing || (ask.Tus && s.Rec.Length && s.Offset == *s.Rec.Length)) {
        if (s.Rec.Length && s.Offset != *s.Rec.Length) {
            completeHeader(ex, ask, false);
            ex.setHeader("Upload-Offset", std::to_string(s.Offset));
            co_await answer(ex, 400, "400 inconsistent upload length");
            co_return;
        }
        co_await completeUpload(ex, ask, up, generation, 200);
        co_return;
    }
    completeHeader(ex, ask, false);
    ex.setHeader("Upload-Offset", std::to_string(s.Offset));
    if (ask.Tus)
        ex.setHeader("Upload-Expires", expires(s.Remaining));
    co_await answer(ex, 204, "");
}

Task<void> append(Exchange& ex, const Ask& ask, const std::shared_ptr<Upload>& up) {
    Staging& staging = Staging::instance();
    protocolHeaders(ex, ask);
    std::string why;
    int refused = appendHeadersRefused(ex, ask, why);
    if (refused != 0) {
        completeHeader(ex, ask, false);
        co_await answer(ex, refused, why);
        co_return;
    }
    std::uint64_t offset = *headerNumber(ex, "Upload-Offset");
    std::uint64_t generation = 0;
    std::function<void()> take = [&] { generation = staging.takeOver(*up); };
    co_await ex.offload(std::move(take));
    UploadState state = staging.state(*up); // GCC12: co_await-temporary
    bool answered = co_await answeredOffset(ex, ask, state, offset);
    if (answered)
        co_return;
    std::function<void()> lengths = [&] {
        refused = appendLengthRefused(ex, ask, up, generation, why);
    };
    co_await ex.offload(std::move(lengths));
    if (refused != 0) {
        completeHeader(ex, ask, false);
        co_await answer(ex, refused, why);
        co_return;
    }
    Received got = co_await receive(ex, up, generation);
    answered = co_await answeredFailure(ex, ask, up, got); // GCC12: co_await-condition
    if (answered)
        co_return;
    if (got.Failure)
        std::rethrow_exception(got.Failure);
    co_await endAppend(ex, ask, up, generation);
}

Task<void> cancel(Exchange& ex, const Ask& ask, const std::shared_ptr<Upload>& up) {
    Staging& staging = Staging::instance();
    std::function<void()> drop = [&staging, up] {
        staging.takeOver(*up);
        staging.cancel(*up);
    };
    co_await ex.offload(std::move(drop));
    protocolHeaders(ex, ask);
    co_await answer(ex, 204, "");
}

Task<void> options(Exchange& ex, const Ask& ask, bool named) {
    ex.setHeader("Allow", named ? "GET, HEAD, PATCH, DELETE, OPTIONS"
                                : "GET, HEAD, POST, PUT, PATCH, OPTIONS");
    ex.setHeader("Upload-Limit", limits(Staging::instance().expiry()));
    ex.setHeader("Tus-Resumable", kTusVersion);
    ex.setHeader("Tus-Version", kTusVersion);
    ex.setHeader("Tus-Extension", "creation,creation-with-upload,creation-defer-length,"
                                  "termination,expiration");
    ex.setHeader("Tus-Max-Size", std::to_string(Staging::instance().maxBytes()));
    if (ask.Version)
        ex.setHeader("Upload-Draft-Interop-Version", std::to_string(*ask.Version));
    co_await answer(ex, 204, "");
}

} // namespace

bool claimsResumable(const Exchange& ex) {
    if (!ex.path().starts_with(ex.config().Prefix))
        return false;
    if (!formValue(ex.rawQuery(), kTokenParam).empty())
        return true;
    std::string_view method = ex.method();
    bool tus = ex.header("Tus-Resumable").has_value();
    if (method == "OPTIONS")
        return tus || ex.header("Upload-Draft-Interop-Version").has_value();
    if (method == "POST" && tus)
        return true;
    if (method == "POST" || method == "PUT" || method == "PATCH")
        return ex.header("Upload-Complete").has_value() ||
               ex.header("Upload-Incomplete").has_value();
    return false;
}

Task<void> resumableUpload(Exchange& ex) {
    // The operand is the file's path, never the token: the upload's address is a credential.
    ex.arm("resumable upload", ex.path());
    Ask ask = readAsk(ex);
    std::string_view method = ex.method();
    std::string token = formValue(ex.rawQuery(), kTokenParam);
    if (ask.Tus && method != "OPTIONS" && ex.header("Tus-Resumable") != kTusVersion) {
        ex.setHeader("Tus-Version", kTusVersion);
        co_await answer(ex, 412, "412 this server speaks tus 1.0.0");
        co_return;
    }
    if (method == "OPTIONS") {
        co_await options(ex, ask, !token.empty());
        co_return;
    }
    if (token.empty()) {
        co_await create(ex, ask);
        co_return;
    }
    std::shared_ptr<Upload> up;
    std::function<void()> look = [&] { up = findOwn(ex, token); };
    co_await ex.offload(std::move(look));
    if (!up) {
        protocolHeaders(ex, ask);
        co_await answer(ex, 404, "404 no such upload");
        co_return;
    }
    if (method == "HEAD" || method == "GET")
        co_await retrieveOffset(ex, ask, up);
    else if (method == "PATCH")
        co_await append(ex, ask, up);
    else if (method == "DELETE")
        co_await cancel(ex, ask, up);
    else {
        ex.setHeader("Allow", "GET, HEAD, PATCH, DELETE, OPTIONS");
        co_await answer(ex, 405, "405 method not allowed");
    }
}

} // namespace tarnu
