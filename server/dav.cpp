// WebDAV dispatch and what its methods share: addresses, bodies, answers, the If header, the
// lock check, and the LOCK and UNLOCK methods themselves.
#include "dav.hpp"

#include "config.hpp"
#include "dav_shared.hpp"
#include "delivery.hpp"
#include "failure.hpp"
#include "lib/conditional.hpp"
#include "lib/escape.hpp"
#include "lib/if_header.hpp"
#include "lib/path.hpp"
#include "lib/random_token.hpp"
#include "lib/text.hpp"
#include "lib/url.hpp"
#include "same_site.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <set>

namespace tarnu {

namespace {

// Together these two lists are the methods isDavMethod accepts. Only the change methods are
// refused in read-only mode and across sites.
constexpr std::string_view kReadMethods[] = {"OPTIONS", "PROPFIND"};
constexpr std::string_view kChangeMethods[] = {"PROPPATCH", "MKCOL", "PUT",  "DELETE",
                                               "COPY",      "MOVE",  "LOCK", "UNLOCK"};
// A lock lasts this long when the client asks for no timeout or an infinite one, and at most.
constexpr long long kDefaultLockSeconds = 3600;
// A week: both "Infinite" and any larger number of seconds are cut down to this.
constexpr long long kMaxLockSeconds = 7 * 24 * 3600;

bool isChange(std::string_view method) {
    return std::find(std::begin(kChangeMethods), std::end(kChangeMethods), method) !=
           std::end(kChangeMethods);
}

// Keys always begin with "/". "/a/b" gives "/a", and "/a" gives "/", because its only slash is at
// 0.
std::string parentKey(const std::string& key) {
    std::size_t slash = key.rfind('/');
    return slash == 0 ? "/" : key.substr(0, slash);
}

// 32 random hex digits in the urn:uuid 8-4-4-4-12 form, with the version digit set to 4 as for a
// random UUID.
std::string newLockToken() {
    std::string hex = randomToken(32, kHexDigits);
    hex[12] = '4';
    return "urn:uuid:" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

// The timeout asked for in "Timeout: Second-600, Infinite": the first one understood, capped.
long long lockSeconds(std::optional<std::string_view> header) {
    if (!header)
        return kDefaultLockSeconds;
    std::string_view rest = *header;
    // Entries are taken in order and the first one understood wins. For "Second-abc, Second-30"
    // the result is 30. "Second-0" is passed over. A number too large for long long, like
    // "Second-99999999999999999999", gets the cap.
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view one = trimmed(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (equalsIgnoringCase(one, "infinite"))
            return kMaxLockSeconds;
        // More than seven characters, so at least one character follows "Second-" for from_chars
        // to read.
        if (one.size() > 7 && equalsIgnoringCase(one.substr(0, 7), "second-")) {
            long long seconds = 0;
            auto [end, ec] = std::from_chars(one.data() + 7, one.data() + one.size(), seconds);
            if (ec == std::errc() && end == one.data() + one.size() && seconds > 0)
                return std::min(seconds, kMaxLockSeconds);
            if (ec == std::errc::result_out_of_range)
                return kMaxLockSeconds;
        }
    }
    return kDefaultLockSeconds;
}

std::string activeLock(const Config& config, const DavLock& lock) {
    // The seconds left are counted from now and shown as 0 once the lock has expired.
    long long left =
        std::chrono::duration_cast<std::chrono::seconds>(lock.Expires - LockTable::Clock::now())
            .count();
    std::string out = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
    out += lock.Exclusive ? "<D:exclusive/>" : "<D:shared/>";
    out += "</D:lockscope><D:depth>";
    out += lock.Infinite ? "infinity" : "0";
    out += "</D:depth>";
    // Owner holds XML content serialized from the lockinfo body, so it goes in as markup. The
    // token and root are text and are escaped.
    if (!lock.Owner.empty())
        out += "<D:owner>" + lock.Owner + "</D:owner>";
    out += "<D:timeout>Second-" + std::to_string(std::max(left, 0LL)) + "</D:timeout>";
    out += "<D:locktoken><D:href>" + xmlEscaped(lock.Token) + "</D:href></D:locktoken>";
    out += "<D:lockroot><D:href>" + xmlEscaped(davHref(config, lock.Root, false)) +
           "</D:href></D:lockroot></D:activelock>";
    return out;
}

Task<void> answerLock(Exchange& ex, const DavLock& lock, int code) {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                       "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
                       activeLock(ex.config(), lock) + "</D:lockdiscovery></D:prop>\n";
    ex.setHeader("Content-Type", "application/xml; charset=utf-8");
    co_await ex.reply(code, body);
}

Task<void> davOptions(Exchange& ex, const std::string& key) {
    struct stat st;
    // The methods offered depend on what the key names. A missing key offers only those that
    // create, a folder offers no PUT, and read-only mode offers reading alone.
    bool exists = statusOfKey(ex.config(), key, st);
    std::string allow = "OPTIONS, GET, HEAD, PROPFIND";
    if (!ex.readOnly()) {
        if (!exists)
            allow = "OPTIONS, PROPFIND, PUT, MKCOL, LOCK";
        else if (S_ISDIR(st.st_mode))
            allow += ", PROPPATCH, DELETE, COPY, MOVE, LOCK, UNLOCK";
        else
            allow += ", PUT, PROPPATCH, DELETE, COPY, MOVE, LOCK, UNLOCK";
    }
    ex.setHeader("Allow", allow);
    // Classes 1 and 2 of WebDAV: the methods and also locking.
    ex.setHeader("DAV", "1, 2");
    ex.setHeader("MS-Author-Via", "DAV");
    ex.setHeader("Content-Length", "0");
    ex.setStatus(200);
    co_await ex.finish();
}

} // namespace

//------------------------------------------------------------------------------ addresses

std::string davKey(const Config& config, std::string_view requestPath) {
    // The URL prefix is taken off, if present, before the path is cleaned. With prefix "/p/",
    // "/p/a" becomes cleanPath("/a"). A path outside the prefix keeps every character.
    std::string_view below = requestPath;
    if (below.starts_with(config.Prefix))
        below.remove_prefix(config.Prefix.size());
    return cleanPath("/" + std::string(below));
}

std::string davRequestPath(const Config& config, const std::string& key) {
    // Reverses davKey. Key "/a" with prefix "/p/" gives "/p/a", and key "/" gives "/p/".
    return config.Prefix + key.substr(1);
}

std::string davHref(const Config& config, const std::string& key, bool folder) {
    std::string href = escapePath(davRequestPath(config, key));
    if (folder && !href.ends_with('/'))
        href += '/';
    return href;
}

// Turns a URL from a header (as in If) into a key. An absolute URL must name this request's own
// Host, or it names nothing here. A relative reference must be an absolute path. Query and
// fragment are dropped, the rest is decoded and must hold no NUL.
std::optional<std::string> keyOfUrl(const Exchange& ex, std::string_view url) {
    std::string_view path = url;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (url.size() < scheme.size() || !equalsIgnoringCase(url.substr(0, scheme.size()), scheme))
            continue;
        std::string_view rest = url.substr(scheme.size());
        std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        std::optional<std::string_view> host = ex.header("Host");
        if (!host || !equalsIgnoringCase(trimmed(*host), authority))
            return std::nullopt;
        path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
        break;
    }
    path = path.substr(0, path.find_first_of("?#"));
    if (!path.starts_with('/'))
        return std::nullopt;
    std::optional<std::string> decoded = percentDecode(path);
    if (!decoded || decoded->find('\0') != std::string::npos)
        return std::nullopt;
    // Cleaned before the prefix is looked for: "/p/../b" lies outside "/p/".
    std::string clean = cleanPath(*decoded);
    const std::string& prefix = ex.config().Prefix;
    // The appended "/" lets the prefix's own folder match. With prefix "/p/", "/p" becomes "/p/"
    // and is accepted.
    if (!(clean + "/").starts_with(prefix))
        return std::nullopt;
    return davKey(ex.config(), clean);
}

//------------------------------------------------------------------------------ answers

std::string statusLine(int code) {
    // The status line of one response inside a multistatus body. Any code not listed gets the
    // reason "Error".
    const char* reason = "";
    switch (code) {
    case 200:
        reason = "OK";
        break;
    case 201:
        reason = "Created";
        break;
    case 204:
        reason = "No Content";
        break;
    case 207:
        reason = "Multi-Status";
        break;
    case 400:
        reason = "Bad Request";
        break;
    case 403:
        reason = "Forbidden";
        break;
    case 404:
        reason = "Not Found";
        break;
    case 409:
        reason = "Conflict";
        break;
    case 412:
        reason = "Precondition Failed";
        break;
    case 423:
        reason = "Locked";
        break;
    case 424:
        reason = "Failed Dependency";
        break;
    case 500:
        reason = "Internal Server Error";
        break;
    case 507:
        reason = "Insufficient Storage";
        break;
    default:
        reason = "Error";
    }
    return "HTTP/1.1 " + std::to_string(code) + " " + reason;
}

Task<void> davPlain(Exchange& ex, int code, std::string_view text) {
    ex.setHeader("Content-Type", "text/plain; charset=utf-8");
    ex.setHeader("X-Content-Type-Options", "nosniff");
    co_await ex.reply(code, std::to_string(code) + " " + std::string(text) + "\n");
}

// The condition becomes an element of DAV:error. It is empty with no hrefs, or wraps each href as
// a DAV:href. For example: <D:no-conflicting-lock><D:href>…</D:href></D:no-conflicting-lock>.
Task<void> davError(Exchange& ex, int code, std::string_view condition,
                    const std::vector<std::string>& hrefs) {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\"><D:";
    body += condition;
    if (hrefs.empty()) {
        body += "/>";
    } else {
        body += '>';
        for (const std::string& href : hrefs)
            body += "<D:href>" + xmlEscaped(href) + "</D:href>";
        body += "</D:" + std::string(condition) + ">";
    }
    body += "</D:error>\n";
    ex.setHeader("Content-Type", "application/xml; charset=utf-8");
    co_await ex.reply(code, body);
}

// nullopt means the body is refused: declared or found larger than limit, or failed in reading. A
// Content-Length that does not parse is left to readWholeBody.
Task<std::optional<std::string>> readDavBody(Exchange& ex, std::size_t limit) {
    // A declared length past the limit is refused before any of it is read (a client that
    // waits for "100 Continue" sends none of it).
    if (std::optional<std::string_view> length = ex.header("Content-Length")) {
        std::uint64_t declared = 0;
        std::string_view text = trimmed(*length);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > limit))
            co_return std::nullopt;
    }
    try {
        co_return co_await ex.readWholeBody(limit);
    } catch (const PeerGone&) {
        throw;
    } catch (const Failure&) {
        co_return std::nullopt;
    }
}

//------------------------------------------------------------------------------ validators

bool statusOfKey(const Config& config, const std::string& key, struct stat& st) {
    try {
        // The key is resolved through its request path. The status follows a final link (flag 0).
        // A missing folder on the way, or a failed stat, counts as nothing there.
        Target target = resolve(config, davRequestPath(config, key), Reach::Entry);
        return target.Missing == 0 &&
               ::fstatat(target.Folder.get(), target.Name.c_str(), &st, 0) == 0;
    } catch (const Refused&) {
        return false; // hidden, or a link that leads out: nothing there for this client
    }
}

std::string davTag(const struct stat& st) {
    // Only regular files have a tag. A folder's empty tag never matches a condition in evaluateIf.
    return S_ISREG(st.st_mode) ? fileTag(st) : std::string();
}

std::string principalOf(const Exchange& ex) {
    return std::string(ex.account());
}

//------------------------------------------------------------------------------ If and locks

int evaluateIf(Exchange& ex, const std::string& key, std::vector<std::string>& submitted) {
    // Returns 0 with no If header or when some list holds, 400 when it does not parse, and 412
    // when none holds. Every positive lock token in it goes into submitted, even from lists that
    // fail or name another resource.
    std::optional<std::string_view> header = ex.header("If");
    if (!header)
        return 0;
    std::optional<std::vector<IfList>> lists = parseIfHeader(*header);
    if (!lists)
        return 400;
    const Config& config = ex.config();
    LockTable& table = LockTable::shared();
    bool anyHolds = false;
    for (const IfList& list : *lists) {
        for (const IfCondition& c : list.Conditions)
            if (!c.IsTag && !c.Not)
                submitted.push_back(c.Value);
        // A tagged list tests its own URL, and an untagged one tests the request's key. A list
        // whose URL names another host or lies outside the prefix is skipped and holds nothing.
        std::optional<std::string> resource = list.Resource ? keyOfUrl(ex, *list.Resource) : key;
        if (!resource)
            continue;
        bool holds = true;
        std::optional<std::string> tag;
        std::optional<std::vector<DavLock>> locks;
        // Tag and covering locks are fetched at most once per list. A condition is met when its
        // value differs from its Not. "(<urn:uuid:x>)" holds when lock x covers the resource, and
        // "(Not <urn:uuid:x>)" then fails.
        for (const IfCondition& c : list.Conditions) {
            bool value = false;
            if (c.IsTag) {
                if (!tag) {
                    struct stat st;
                    tag = statusOfKey(config, *resource, st) ? davTag(st) : std::string();
                }
                value = !tag->empty() && *tag == c.Value;
            } else {
                if (!locks)
                    locks = table.covering(*resource);
                value = std::any_of(locks->begin(), locks->end(),
                                    [&](const DavLock& l) { return l.Token == c.Value; });
            }
            if (value == c.Not) {
                holds = false;
                break;
            }
        }
        anyHolds = anyHolds || holds;
    }
    return anyHolds ? 0 : 412;
}

// The If header is checked first, and any failure of it is the answer. Then each lock the change
// touches must be the client's. That covers locks on the key, with members the parent's own
// depth-0 lock (a new or removed member changes the parent), and with tree all locks below. The
// first lock that is not the client's gives 423 with its root.
ChangeCheck checkChange(Exchange& ex, const std::string& key, bool members, bool tree) {
    ChangeCheck check;
    check.Code = evaluateIf(ex, key, check.Submitted);
    if (check.Code != 0)
        return check;
    LockTable& table = LockTable::shared();
    std::vector<DavLock> need = table.covering(key);
    if (members && key != "/") {
        std::string parent = parentKey(key);
        for (DavLock& l : table.covering(parent))
            if (l.Root == parent && !l.Infinite)
                need.push_back(std::move(l));
    }
    if (tree) {
        std::vector<DavLock> under = table.below(key);
        need.insert(need.end(), under.begin(), under.end());
    }
    std::string principal = principalOf(ex);
    std::set<std::string> held(check.Submitted.begin(), check.Submitted.end());
    auto mine = [&](const DavLock& l) {
        // A lock is the client's when its token was submitted and it has no principal or the
        // request's own.
        return held.contains(l.Token) && (l.Principal.empty() || l.Principal == principal);
    };
    for (const DavLock& l : need) {
        if (mine(l))
            continue;
        // Of the shared locks on one resource, any one the client holds will do.
        bool shared = !l.Exclusive && std::any_of(need.begin(), need.end(), [&](const DavLock& o) {
            return !o.Exclusive && o.Root == l.Root && mine(o);
        });
        if (shared)
            continue;
        check.Code = 423;
        check.LockedRoot = l.Root;
        return check;
    }
    return check;
}

// With no locks possible, only the If header is evaluated, on the loop. Otherwise the whole check
// reads the lock table on the blocking pool. The captures by reference last because the offload is
// awaited, and offload's Busy and PeerGone pass through.
Task<ChangeCheck> checkChangeAside(Exchange& ex, const std::string& key, bool members, bool tree) {
    ChangeCheck check;
    if (!LockTable::shared().mayHold()) {
        check.Code = evaluateIf(ex, key, check.Submitted);
        co_return check;
    }
    std::function<void()> work = [&] { check = checkChange(ex, key, members, tree); };
    co_await ex.offload(std::move(work));
    co_return check;
}

// For a failed check only: any code other than 400 and 412 is answered as 423, naming LockedRoot.
Task<void> answerCheck(Exchange& ex, const ChangeCheck& check) {
    if (check.Code == 400)
        co_await davPlain(ex, 400, "malformed If header");
    else if (check.Code == 412)
        co_await davPlain(ex, 412, "the If header's conditions do not hold");
    else {
        std::vector<std::string> hrefs{davHref(ex.config(), check.LockedRoot, false)};
        co_await davError(ex, 423, "lock-token-submitted", hrefs);
    }
}

std::string lockDiscovery(const Config& config, const std::string& key) {
    std::string out;
    for (const DavLock& lock : LockTable::shared().covering(key))
        out += activeLock(config, lock);
    return out;
}

// Unlike the form above, this asks no table: it keeps, of locks already read, those that
// lockCovers says reach key.
std::string lockDiscovery(const Config& config, const std::string& key,
                          const std::vector<DavLock>& locks) {
    std::string out;
    for (const DavLock& lock : locks)
        if (lockCovers(lock, key))
            out += activeLock(config, lock);
    return out;
}

// Copies only the attributes named under kPropertyXattr. The name list is NUL-separated. With 64
// KiB buffers, a name list longer than that makes flistxattr fail and nothing is copied, and a
// longer value is passed over. A failed set is ignored.
void copyDeadProperties(int from, int to) {
    std::vector<char> names(64 * 1024);
    ssize_t length = ::flistxattr(from, names.data(), names.size());
    if (length <= 0)
        return;
    std::vector<char> value(64 * 1024);
    for (std::size_t at = 0; at < static_cast<std::size_t>(length);) {
        const char* name = names.data() + at;
        at += std::char_traits<char>::length(name) + 1;
        if (!std::string_view(name).starts_with(kPropertyXattr))
            continue;
        ssize_t size = ::fgetxattr(from, name, value.data(), value.size());
        if (size >= 0)
            (void)::fsetxattr(to, name, value.data(), static_cast<std::size_t>(size), 0);
    }
}

//------------------------------------------------------------------------------ LOCK, UNLOCK

namespace {

// A refresh: the lock is named in the If header.
Task<void> refreshLock(Exchange& ex, const std::string& key,
                       const std::vector<std::string>& submitted, long long seconds) {
    std::optional<DavLock> fresh;
    std::string principal = principalOf(ex);
    // Refreshes the first covering lock whose token was submitted and whose principal allows this
    // request. No such lock leads to 412.
    std::function<void()> work = [&] {
        for (const DavLock& lock : LockTable::shared().covering(key)) {
            if (std::find(submitted.begin(), submitted.end(), lock.Token) == submitted.end())
                continue;
            if (!lock.Principal.empty() && lock.Principal != principal)
                continue;
            fresh = LockTable::shared().refresh(lock.Token, seconds);
            if (fresh)
                return;
        }
    };
    co_await ex.offload(std::move(work));
    if (fresh) {
        co_await answerLock(ex, *fresh, 200);
        co_return;
    }
    co_await davError(ex, 412, "lock-token-matches-request-uri");
}

// The scope and owner a DAV:lockinfo body asks for, into `lock`; the reason it is refused, or
// "" when it is not.
std::string readLockInfo(const std::string& body, DavLock& lock) {
    try {
        XmlNode info = parseXmlBody(body);
        // Exclusive is tested before shared, so a scope naming both is taken as exclusive. The
        // owner is kept as serialized XML for lockdiscovery.
        if (!info.is("DAV:", "lockinfo"))
            return "the body is no DAV:lockinfo";
        const XmlNode* scope = info.child("DAV:", "lockscope");
        const XmlNode* type = info.child("DAV:", "locktype");
        if (!scope || !type || !type->child("DAV:", "write"))
            return "a lock needs a lockscope and the write locktype";
        if (scope->child("DAV:", "exclusive"))
            lock.Exclusive = true;
        else if (scope->child("DAV:", "shared"))
            lock.Exclusive = false;
        else
            return "the lockscope is neither exclusive nor shared";
        if (const XmlNode* owner = info.child("DAV:", "owner"))
            lock.Owner = serializeXmlContent(*owner);
    } catch (const XmlRefused& e) {
        return e.what();
    }
    return {};
}

// Creates the empty file a lock on an unmapped address makes; the lock goes on failure.
void createLocked(const Target& target, const DavLock& lock) {
    // O_EXCL makes an entry that appeared since the caller's stat fail rather than be truncated,
    // and O_NOFOLLOW refuses a final link. On failure the lock just added is removed, so no lock
    // remains without its resource.
    int fd = ::openat(target.Folder.get(), target.Name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        int err = errno;
        LockTable::shared().remove(lock.Token);
        throwSystem("create", target.Shown, err);
    }
    ::close(fd);
}

} // namespace

Task<void> davLock(Exchange& ex, const std::string& key) {
    const Config& config = ex.config();
    // In order: the body (413), the timeout, the If header, then an empty body means a refresh.
    // Otherwise it is a new lock from lockinfo and Depth, taken on the pool, answered 200 for an
    // existing resource and 201 for one it created.
    std::optional<std::string> body = co_await readDavBody(ex, kMaxXmlBody);
    if (!body) {
        co_await davPlain(ex, 413, "request body too large");
        co_return;
    }
    long long seconds = lockSeconds(ex.header("Timeout"));
    std::vector<std::string> submitted;
    int code = 0;
    std::function<void()> evaluate = [&] { code = evaluateIf(ex, key, submitted); };
    // The If header reads the lock table only when locks may exist, and then it runs on the pool.
    if (LockTable::shared().mayHold())
        co_await ex.offload(std::move(evaluate));
    else
        evaluate();
    if (code != 0) {
        ChangeCheck failed;
        failed.Code = code;
        co_await answerCheck(ex, failed);
        co_return;
    }
    if (trimmed(*body).empty()) {
        co_await refreshLock(ex, key, submitted, seconds);
        co_return;
    }
    DavLock lock;
    std::string refusal = readLockInfo(*body, lock);
    std::optional<std::string_view> depth = ex.header("Depth");
    if (refusal.empty() && depth && trimmed(*depth) != "0" &&
        !equalsIgnoringCase(trimmed(*depth), "infinity"))
        refusal = "a lock's Depth is 0 or infinity";
    if (!refusal.empty()) {
        co_await davPlain(ex, 400, refusal);
        co_return;
    }
    // No Depth header means infinity, and only "0" makes a depth-0 lock.
    lock.Infinite = !depth || trimmed(*depth) != "0";
    lock.Token = newLockToken();
    lock.Root = key;
    lock.Principal = principalOf(ex);
    lock.Seconds = seconds;
    lock.Expires = LockTable::Clock::now() + std::chrono::seconds(seconds);

    Target target = resolve(config, ex.path(), Reach::Entry);
    if (target.Missing != 0) {
        co_await davPlain(ex, 409, "the folder above does not exist");
        co_return;
    }
    struct stat st;
    bool exists = ::fstatat(target.Folder.get(), target.Name.c_str(), &st, 0) == 0;
    ChangeCheck members;
    // Only a new resource needs this check, since it adds a member to the folder above. Conflicts
    // with locks already on an existing resource are found by add.
    if (!exists)
        members = co_await checkChangeAside(ex, key, true, false);
    if (members.Code != 0) {
        co_await answerCheck(ex, members);
        co_return;
    }
    // The lock is written to the share, beside other servers' locks: on the pool.
    std::optional<std::string> conflict;
    std::function<void()> take = [&] {
        conflict = LockTable::shared().add(lock);
        if (!conflict && !exists)
            createLocked(target, lock); // a locked empty resource, which a PUT then fills
    };
    co_await ex.offload(std::move(take));
    if (conflict) {
        std::vector<std::string> hrefs{davHref(config, *conflict, false)};
        co_await davError(ex, 423, "no-conflicting-lock", hrefs);
        co_return;
    }
    ex.setHeader("Lock-Token", "<" + lock.Token + ">");
    co_await answerLock(ex, lock, exists ? 200 : 201);
}

Task<void> davUnlock(Exchange& ex, const std::string& key) {
    std::optional<std::string_view> header = ex.header("Lock-Token");
    std::string_view token = header ? trimmed(*header) : std::string_view();
    // The header must be "<token>". At least three characters leaves a token that is not empty.
    if (token.size() < 3 || token.front() != '<' || token.back() != '>') {
        co_await davPlain(ex, 400, "UNLOCK needs a Lock-Token header");
        co_return;
    }
    token = token.substr(1, token.size() - 2);
    std::optional<DavLock> lock;
    std::string asked(token);
    std::function<void()> find = [&] { lock = LockTable::shared().byToken(asked); };
    co_await ex.offload(std::move(find));
    // The token must name a lock rooted at this key, or an infinite one that key lies below by
    // pathBelow. Otherwise 409.
    if (!lock || (lock->Root != key && !(lock->Infinite && pathBelow(key, lock->Root)))) {
        co_await davError(ex, 409, "lock-token-matches-request-uri");
        co_return;
    }
    if (!lock->Principal.empty() && lock->Principal != principalOf(ex)) {
        co_await davPlain(ex, 403, "the lock belongs to another account");
        co_return;
    }
    std::function<void()> drop = [&] { LockTable::shared().remove(lock->Token); };
    co_await ex.offload(std::move(drop));
    ex.setStatus(204);
    co_await ex.finish();
}

//------------------------------------------------------------------------------ dispatch

bool isDavMethod(std::string_view method) {
    return isChange(method) || std::find(std::begin(kReadMethods), std::end(kReadMethods),
                                         method) != std::end(kReadMethods);
}

namespace {

// Reached only for DAV methods other than OPTIONS, so any method left here is UNLOCK.
Task<void> davMethod(Exchange& ex, const std::string& method, const std::string& key) {
    if (method == "PROPFIND")
        co_await davPropfind(ex, key);
    else if (method == "PROPPATCH")
        co_await davProppatch(ex, key);
    else if (method == "MKCOL")
        co_await davMkcol(ex, key);
    else if (method == "PUT")
        co_await davPut(ex, key);
    else if (method == "DELETE")
        co_await davDelete(ex, key);
    else if (method == "COPY" || method == "MOVE")
        co_await davCopyMove(ex, key, method == "MOVE");
    else if (method == "LOCK")
        co_await davLock(ex, key);
    else
        co_await davUnlock(ex, key);
}

} // namespace

// In order: read-only and cross-site refusals for changes, then confinement (404), then OPTIONS
// unguarded, then the guarded method.
Task<void> davRequest(Exchange& ex) {
    const Config& config = ex.config();
    std::string method(ex.method());
    const std::string& path = ex.path();
    bool change = isChange(method);
    if (change && ex.readOnly()) {
        // The Allow header lists the methods still open in read-only mode.
        ex.setHeader("Allow", "OPTIONS, GET, HEAD, PROPFIND");
        co_await davPlain(ex, 403, "Forbidden: the share may only be read here");
        co_return;
    }
    // A page of another site may make a browser send any method (after a preflight this
    // server never grants, or without one for a simple request): changes come from no site
    // but this one.
    if (change && isCrossSite({ex.header("Sec-Fetch-Site"), ex.header("Origin"), ex.header("Host"),
                               ex.header("X-Forwarded-Host")})) {
        co_await davPlain(ex, 403, "Forbidden: cross-site request refused");
        co_return;
    }
    std::string key = davKey(config, path);
    // Hidden names and paths outside the share are refused before anything is looked up.
    bool refused = false;
    try {
        (void)confinedText(config, path);
    } catch (const Refused&) {
        refused = true;
    }
    if (refused) {
        co_await davPlain(ex, 404, "page not found");
        co_return;
    }
    if (method == "OPTIONS") {
        co_await davOptions(ex, key);
        co_return;
    }
    // OPTIONS returned above, so only content methods arm the guard, under the method's lower-case
    // name.
    std::string operation = asciiLowered(method);
    ex.arm(operation, path);
    // A link that leads out of the share, met on the way, is refused like a hidden name.
    bool leadsOut = false;
    try {
        co_await davMethod(ex, method, key);
    } catch (const Refused&) {
        // Once the response has started, its status can no longer become a 403, so the refusal
        // goes up as it is.
        if (ex.started())
            throw;
        leadsOut = true;
    }
    if (leadsOut)
        co_await davPlain(ex, 403, "Forbidden: the path leads outside the share");
}

// Skipped when no locks may be held, and otherwise run on the blocking pool, since the check reads
// the lock table.
Task<void> refuseLockedChangeAside(Exchange& ex, std::string_view requestPath, bool tree) {
    if (!LockTable::shared().mayHold())
        co_return;
    const Config& config = ex.config();
    std::function<void()> work = [&] { refuseLockedChange(config, requestPath, tree); };
    co_await ex.offload(std::move(work));
}

void refuseLockedChange(const Config& config, std::string_view requestPath, bool tree) {
    // Any lock covering the path, or with tree any lock below it, refuses the change. No token is
    // considered here, so a lock holder is refused too.
    std::string key = davKey(config, requestPath);
    LockTable& table = LockTable::shared();
    if (!table.covering(key).empty() || (tree && !table.below(key).empty()))
        throw Failure("locked: " + std::string(requestPath) + " is locked by a WebDAV client",
                      Fault::Locked);
}

} // namespace tarnu
