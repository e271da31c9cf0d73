// PROPFIND and PROPPATCH: live properties read from the file's status, dead ones kept with the
// file in extended attributes ("user.dav." + namespace + " " + name), so that they move and
// copy with it and the server keeps no database of its own.
#include "config.hpp"
#include "dav_shared.hpp"
#include "delivery.hpp"
#include "failure.hpp"
#include "folder_entries.hpp"
#include "lib/http_date.hpp"
#include "lib/mime.hpp"
#include "lib/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <functional>
#include <map>
#include <tuple>

namespace tarnu {

namespace {

// A multistatus goes out in pieces of about this size, each made on the blocking pool and
// written before the next is made.
constexpr std::size_t kPieceSize = 64 * 1024;

struct PropName {
    std::string Namespace, Name;
};

// What a PROPFIND asks for.
struct PropRequest {
    enum Kind { All, Names, Some } What = All;
    std::vector<PropName> Props; ///< Some: these; All: these as well (DAV:include)
};

// The live properties, in the order allprop and propname give them; the last two only when
// asked for by name.
constexpr std::string_view kLive[] = {
    "resourcetype",  "creationdate",          "getlastmodified", "displayname",
    "getetag",       "getcontentlength",      "getcontenttype",  "supportedlock",
    "lockdiscovery", "quota-available-bytes", "quota-used-bytes"};
constexpr std::size_t kLiveInAll = 9;

bool isLive(const PropName& p) {
    if (p.Namespace != "DAV:")
        return false;
    for (std::string_view live : kLive)
        if (p.Name == live)
            return true;
    return false;
}

// One entry being described: its key, status, birth time and a descriptor for its extended
// attributes and file-system figures (-1 when it could not be opened).
struct Entry {
    std::string Key;
    struct stat Status {};
    std::time_t Born = 0;
    int Fd = -1;
    const std::vector<DavLock>* Locks = nullptr; ///< read once for a piece's entries
};

std::string isoDate(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string lastSegment(const std::string& key) {
    return key == "/" ? std::string() : key.substr(key.rfind('/') + 1);
}

std::time_t birthOf(int fd, const struct stat& st) {
    struct statx sx {};
    if (fd >= 0 && ::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME) != 0)
        return static_cast<std::time_t>(sx.stx_btime.tv_sec);
    return st.st_mtim.tv_sec;
}

// The live property `name` of the entry into `out` as a whole element; false when the entry
// has none such.
bool liveValue(const Config& config, const Entry& e, std::string_view name, std::string& out) {
    bool folder = S_ISDIR(e.Status.st_mode);
    std::string element = "D:" + std::string(name);
    auto put = [&](const std::string& value) {
        out += "<" + element + ">" + value + "</" + element + ">";
    };
    if (name == "resourcetype") {
        put(folder ? "<D:collection/>" : "");
    } else if (name == "creationdate") {
        put(isoDate(e.Born));
    } else if (name == "getlastmodified") {
        put(formatHttpDate(e.Status.st_mtim.tv_sec));
    } else if (name == "displayname") {
        put(xmlEscaped(lastSegment(e.Key)));
    } else if (name == "getetag") {
        if (folder)
            return false;
        put(xmlEscaped(fileTag(e.Status)));
    } else if (name == "getcontentlength") {
        if (folder)
            return false;
        put(std::to_string(e.Status.st_size));
    } else if (name == "getcontenttype") {
        if (folder)
            return false;
        std::optional<std::string> type;
        std::string segment = lastSegment(e.Key); // the extension below is a view into it
        if (std::string_view ext = fileExtension(segment); !ext.empty())
            type = typeByExtension(ext);
        put(xmlEscaped(type.value_or("application/octet-stream")));
    } else if (name == "supportedlock") {
        put("<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
            "</D:locktype></D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope>"
            "<D:locktype><D:write/></D:locktype></D:lockentry>");
    } else if (name == "lockdiscovery") {
        put(e.Locks ? lockDiscovery(config, e.Key, *e.Locks) : lockDiscovery(config, e.Key));
    } else if (name == "quota-available-bytes" || name == "quota-used-bytes") {
        struct statvfs vfs;
        if (e.Fd < 0 || ::fstatvfs(e.Fd, &vfs) != 0)
            return false;
        unsigned long long available = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
        unsigned long long used =
            static_cast<unsigned long long>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
        put(std::to_string(name == "quota-used-bytes" ? used : available));
    } else {
        return false;
    }
    return true;
}

std::string xattrName(const PropName& p) {
    return std::string(kPropertyXattr) + p.Namespace + " " + p.Name;
}

// The dead property names an entry holds.
std::vector<PropName> deadNames(int fd) {
    std::vector<PropName> out;
    if (fd < 0)
        return out;
    // Most entries hold few attribute names, or none: a small buffer first, the largest list
    // the kernel gives only when that one is too small.
    std::array<char, 4096> few;
    std::vector<char> many;
    const char* names = few.data();
    ssize_t length = ::flistxattr(fd, few.data(), few.size());
    if (length < 0 && errno == ERANGE) {
        many.resize(64 * 1024);
        names = many.data();
        length = ::flistxattr(fd, many.data(), many.size());
    }
    for (std::size_t at = 0; length > 0 && at < static_cast<std::size_t>(length);) {
        std::string_view name(names + at);
        at += name.size() + 1;
        if (!name.starts_with(kPropertyXattr))
            continue;
        name.remove_prefix(kPropertyXattr.size());
        std::size_t space = name.find(' ');
        if (space == std::string_view::npos)
            continue;
        out.push_back({std::string(name.substr(0, space)), std::string(name.substr(space + 1))});
    }
    return out;
}

// The element of a property, opening and closing tags, namespace declared on it.
std::pair<std::string, std::string> propTags(const PropName& p) {
    if (p.Namespace == "DAV:")
        return {"<D:" + p.Name, "</D:" + p.Name + ">"};
    if (p.Namespace.empty())
        return {"<" + p.Name + " xmlns=\"\"", "</" + p.Name + ">"};
    return {"<P:" + p.Name + " xmlns:P=\"" + xmlEscaped(p.Namespace) + "\"", "</P:" + p.Name + ">"};
}

bool deadValue(int fd, const PropName& p, std::string& out) {
    if (fd < 0)
        return false;
    std::string name = xattrName(p);
    std::string value(64 * 1024, '\0');
    ssize_t size = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (size < 0)
        return false;
    value.resize(static_cast<std::size_t>(size));
    auto [open, close] = propTags(p);
    out += open + ">" + value + close;
    return true;
}

void propstat(std::string& out, const std::string& props, int code) {
    if (props.empty())
        return;
    out += "<D:propstat><D:prop>" + props + "</D:prop><D:status>" + statusLine(code) +
           "</D:status></D:propstat>";
}

// One response element for the entry.
void describe(const Config& config, const PropRequest& req, const Entry& e, std::string& out) {
    out += "<D:response><D:href>" + xmlEscaped(davHref(config, e.Key, S_ISDIR(e.Status.st_mode))) +
           "</D:href>";
    std::string found, missing;
    if (req.What == PropRequest::Names) {
        std::string scratch;
        for (std::size_t i = 0; i < kLiveInAll; ++i) {
            scratch.clear();
            if (liveValue(config, e, kLive[i], scratch))
                found += "<D:" + std::string(kLive[i]) + "/>";
        }
        for (const PropName& p : deadNames(e.Fd))
            found += propTags(p).first + "/>";
    } else {
        if (req.What == PropRequest::All) {
            for (std::size_t i = 0; i < kLiveInAll; ++i)
                liveValue(config, e, kLive[i], found);
            for (const PropName& p : deadNames(e.Fd))
                if (!isLive(p))
                    deadValue(e.Fd, p, found);
        }
        for (const PropName& p : req.Props) {
            bool live = isLive(p);
            if (req.What == PropRequest::All && live &&
                std::find(kLive, kLive + kLiveInAll, p.Name) != kLive + kLiveInAll)
                continue; // already there
            bool got = live ? liveValue(config, e, p.Name, found) : deadValue(e.Fd, p, found);
            if (!got)
                missing += propTags(p).first + "/>";
        }
    }
    propstat(out, found, 200);
    propstat(out, missing, 404);
    out += "</D:response>\n";
}

// The request body read as a PROPFIND; throws XmlRefused.
PropRequest readPropfind(const std::string& body) {
    PropRequest req;
    if (trimmed(body).empty())
        return req;
    XmlNode root = parseXmlBody(body);
    if (!root.is("DAV:", "propfind"))
        throw XmlRefused("the body is no DAV:propfind");
    if (root.child("DAV:", "propname")) {
        req.What = PropRequest::Names;
    } else if (const XmlNode* prop = root.child("DAV:", "prop")) {
        req.What = PropRequest::Some;
        for (const XmlNode* p : prop->elements())
            req.Props.push_back({p->Namespace, p->Name});
    } else if (root.child("DAV:", "allprop")) {
        if (const XmlNode* include = root.child("DAV:", "include"))
            for (const XmlNode* p : include->elements())
                req.Props.push_back({p->Namespace, p->Name});
    } else {
        throw XmlRefused("a propfind asks for allprop, propname or prop");
    }
    return req;
}

std::string childKey(const std::string& key, std::string_view name) {
    return (key == "/" ? "" : key) + "/" + std::string(name);
}

} // namespace

namespace {

// The depth and body of a PROPFIND; nullopt when they were refused, and answered.
Task<std::optional<PropRequest>> propfindRequest(Exchange& ex, bool& depthOne) {
    std::optional<std::string_view> depthHeader = ex.header("Depth");
    std::string_view depth = depthHeader ? trimmed(*depthHeader) : "infinity";
    if (depth != "0" && depth != "1") {
        co_await davError(ex, 403, "propfind-finite-depth");
        co_return std::nullopt;
    }
    depthOne = depth == "1";
    std::optional<std::string> body = co_await readDavBody(ex, kMaxXmlBody);
    if (!body) {
        co_await davPlain(ex, 413, "request body too large");
        co_return std::nullopt;
    }
    std::string refusal;
    try {
        co_return readPropfind(*body);
    } catch (const XmlRefused& e) {
        refusal = e.what();
    }
    co_await davPlain(ex, 400, refusal);
    co_return std::nullopt;
}

// The folder's entries being described, a piece at a time: only the folder stays open
// between pieces, read on where the last piece ended, so that a request holds a piece's worth
// of memory whatever the folder's size.
struct Listing {
    WalkPlace Place;
    std::optional<FolderNames> Reader;
    bool Done = true;
};

// Opens the folder the target opened for reading its entries, hidden ones left out.
void openListing(const Config& config, const Target& target, Listing& listing) {
    listing.Place = entryPlace(target);
    listing.Reader.emplace(target.File.get(), config);
    if (!listing.Reader->isOpen())
        throwSystem("open", target.Shown, listing.Reader->error());
    listing.Done = false;
}

// Whether describing an entry needs it opened: for its extended attributes (dead properties)
// or its file system's figures.
bool needsFile(const PropRequest& req) {
    if (req.What != PropRequest::Some)
        return true;
    return std::any_of(req.Props.begin(), req.Props.end(), [](const PropName& p) {
        return !isLive(p) || p.Name.starts_with("quota-");
    });
}

// A folder or regular file of the listed folder, read straight from it: status and birth
// time in one call, opened without following anything only when `open`. False for anything
// else (a link above all), which goes through confinement's walk.
bool plainEntry(int folder, const std::string& name, bool open, Entry& e, Descriptor& file) {
    struct statx sx {};
    if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return false;
    bool isFolder = S_ISDIR(sx.stx_mode);
    if (!isFolder && !S_ISREG(sx.stx_mode))
        return false;
    struct stat& st = e.Status;
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_blksize = sx.stx_blksize;
    st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    e.Born = (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
    if (open) {
        file = Descriptor(::openat(folder, name.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                       (isFolder ? O_DIRECTORY : 0)));
        e.Fd = file.isOpen() ? file.get() : -1;
    }
    return true;
}

// Describes the next entries into `piece` until it holds about a piece's worth.
void describeMore(const Config& config, const PropRequest& req, const std::string& key,
                  const Target& target, Listing& listing, std::string& piece) {
    int folder = listing.Reader->fd();
    // The locks are read once for the piece (with no lock folder, one openat).
    std::vector<DavLock> locks = LockTable::shared().all();
    bool open = needsFile(req);
    while (!listing.Done && piece.size() < kPieceSize) {
        std::optional<std::string_view> next = listing.Reader->next();
        if (!next) {
            if (listing.Reader->error() != 0)
                throwSystem("read", target.Shown, listing.Reader->error());
            listing.Done = true;
            break;
        }
        std::string name(*next);
        Entry plain;
        plain.Locks = &locks;
        Descriptor file;
        if (plainEntry(folder, name, open, plain, file)) {
            plain.Key = childKey(key, name);
            describe(config, req, plain, piece);
            continue;
        }
        try {
            Target entry =
                resolveEntry(config, listing.Place, folder, name, target.Shown + "/" + name);
            if (entry.Missing != 0 || entry.StatusError != 0 || S_ISLNK(entry.Status.st_mode))
                continue; // gone meanwhile, or a link that leads nowhere
            Entry e{childKey(key, name), entry.Status, 0,
                    entry.File.isOpen() ? entry.File.get() : -1, &locks};
            e.Born = birthOf(e.Fd, e.Status);
            describe(config, req, e, piece);
        } catch (const Refused&) {
            // A link that leads out of the share is not shown.
        }
    }
}

} // namespace

Task<void> davPropfind(Exchange& ex, const std::string& key) {
    const Config& config = ex.config();
    bool depthOne = false;
    std::optional<PropRequest> req = co_await propfindRequest(ex, depthOne);
    if (!req)
        co_return;
    Target target = resolve(config, ex.path(), Reach::Content);
    if (target.Missing != 0 || target.StatusError != 0 || S_ISLNK(target.Status.st_mode)) {
        co_await davPlain(ex, 404, "page not found");
        co_return;
    }
    Entry top{key, target.Status, 0, target.File.isOpen() ? target.File.get() : -1};
    top.Born = birthOf(top.Fd, top.Status);

    // The entries of a folder are read and described on the blocking pool, a piece at a time.
    // The first piece is made in the same trip as the top's description where that reads the
    // lock folder, and as the opening of the folder, so that a small folder costs one trip to
    // the pool and goes out whole.
    std::string piece(kDavXmlHead);
    bool topOnPool = LockTable::shared().mayHold(); // its lock discovery reads the lock folder
    if (!topOnPool)
        describe(config, *req, top, piece);
    Listing listing;
    bool listed = depthOne && S_ISDIR(top.Status.st_mode) && top.Fd >= 0;
    if (topOnPool || listed) {
        std::function<void()> first = [&] {
            if (topOnPool)
                describe(config, *req, top, piece);
            if (listed) {
                openListing(config, target, listing);
                describeMore(config, *req, key, target, listing, piece);
            }
        };
        co_await ex.offload(std::move(first));
    }
    ex.setHeader("Content-Type", "application/xml; charset=utf-8");
    if (listing.Done) {
        piece += "</D:multistatus>\n";
        co_await ex.reply(207, piece);
        co_return;
    }
    ex.setStatus(207);
    for (;;) {
        co_await ex.write(piece);
        piece.clear();
        if (listing.Done)
            break;
        std::function<void()> make = [&] {
            describeMore(config, *req, key, target, listing, piece);
        };
        co_await ex.offload(std::move(make));
    }
    co_await ex.write("</D:multistatus>\n");
    co_await ex.finish();
}

//------------------------------------------------------------------------------ PROPPATCH

namespace {

struct Instruction {
    bool Set = true;
    PropName Prop;
    std::string Value;
};

// What a failed attribute call means for the client, with a description.
std::pair<int, std::string> propertyFailure(int err) {
    if (err == ENOTSUP)
        return {409, "the file system of the share keeps no extended attributes, so it cannot "
                     "hold properties"};
    if (err == E2BIG || err == ENOSPC || err == ERANGE || err == EDQUOT)
        return {507, "no room for the property in the file's extended attributes"};
    if (err == EACCES || err == EPERM)
        return {403, "the server may not change this file's properties"};
    return {500, "the property could not be stored: " + errorReason(err)};
}

} // namespace

namespace {

// The instructions of a DAV:propertyupdate body in order; the reason it is refused, or "".
std::string readPropertyUpdate(const std::string& body, std::vector<Instruction>& steps) {
    try {
        XmlNode root = parseXmlBody(body);
        if (!root.is("DAV:", "propertyupdate"))
            return "the body is no DAV:propertyupdate";
        for (const XmlNode* step : root.elements()) {
            bool set = step->is("DAV:", "set");
            if (!set && !step->is("DAV:", "remove"))
                continue;
            const XmlNode* prop = step->child("DAV:", "prop");
            if (!prop)
                return "a set or remove holds a DAV:prop";
            for (const XmlNode* p : prop->elements())
                steps.push_back({set, {p->Namespace, p->Name}, set ? serializeXmlContent(*p) : ""});
        }
    } catch (const XmlRefused& e) {
        return e.what();
    }
    return {};
}

// Saves the value an attribute had before its first change, to undo it; the errno of a
// failed read, else 0.
int remember(int fd, const std::string& name,
             std::map<std::string, std::optional<std::string>>& before) {
    if (before.contains(name))
        return 0;
    std::string old(64 * 1024, '\0');
    ssize_t size = ::fgetxattr(fd, name.c_str(), old.data(), old.size());
    if (size >= 0) {
        old.resize(static_cast<std::size_t>(size));
        before[name] = std::move(old);
    } else if (errno == ENODATA) {
        before[name] = std::nullopt;
    } else {
        return errno;
    }
    return 0;
}

// Applies the steps in order, all or none: the index of the step that failed (its code and a
// description set), after the earlier ones were undone; steps.size() when all went through.
std::size_t applySteps(int fd, const std::vector<Instruction>& steps, std::vector<int>& codes,
                       std::string& description) {
    std::map<std::string, std::optional<std::string>> before;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Instruction& step = steps[i];
        std::string name = xattrName(step.Prop);
        int err = fd < 0 ? EACCES : remember(fd, name, before);
        if (err == 0) {
            int rc = step.Set
                         ? ::fsetxattr(fd, name.c_str(), step.Value.data(), step.Value.size(), 0)
                         : ::fremovexattr(fd, name.c_str());
            if (rc != 0 && !(!step.Set && errno == ENODATA))
                err = errno;
        }
        if (err == 0)
            continue;
        std::tie(codes[i], description) = propertyFailure(err);
        for (const auto& [undo, value] : before) {
            if (value)
                (void)::fsetxattr(fd, undo.c_str(), value->data(), value->size(), 0);
            else
                (void)::fremovexattr(fd, undo.c_str());
        }
        return i;
    }
    return steps.size();
}

// The 207 of a PROPPATCH: every property under its outcome; the others of a failed one 424.
std::string proppatchAnswer(const std::string& href, const std::vector<Instruction>& steps,
                            std::size_t failed, const std::vector<int>& codes,
                            const std::string& description) {
    std::map<int, std::string> byCode;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        int code = failed == steps.size() ? 200 : (i == failed ? codes[i] : 424);
        byCode[code] += propTags(steps[i].Prop).first + "/>";
    }
    std::string out(kDavXmlHead);
    out += "<D:response><D:href>" + xmlEscaped(href) + "</D:href>";
    for (const auto& [code, props] : byCode) {
        out += "<D:propstat><D:prop>" + props + "</D:prop><D:status>" + statusLine(code) +
               "</D:status>";
        if (code != 200 && code != 424)
            out += "<D:responsedescription>" + xmlEscaped(description) + "</D:responsedescription>";
        out += "</D:propstat>";
    }
    return out + "</D:response>\n</D:multistatus>\n";
}

} // namespace

Task<void> davProppatch(Exchange& ex, const std::string& key) {
    const Config& config = ex.config();
    std::optional<std::string> body = co_await readDavBody(ex, kMaxXmlBody);
    if (!body) {
        co_await davPlain(ex, 413, "request body too large");
        co_return;
    }
    std::vector<Instruction> steps;
    std::string refusal = readPropertyUpdate(*body, steps);
    if (!refusal.empty()) {
        co_await davPlain(ex, 400, refusal);
        co_return;
    }
    Target target = resolve(config, ex.path(), Reach::Content);
    if (target.Missing != 0 || target.StatusError != 0 || S_ISLNK(target.Status.st_mode)) {
        co_await davPlain(ex, 404, "page not found");
        co_return;
    }
    ChangeCheck check = co_await checkChangeAside(ex, key, false, false);
    if (check.Code != 0) {
        co_await answerCheck(ex, check);
        co_return;
    }
    int fd = target.File.isOpen() ? target.File.get() : -1;
    std::vector<int> codes(steps.size(), 200);
    std::string description;
    std::size_t failed = steps.size();
    for (std::size_t i = 0; i < steps.size() && failed == steps.size(); ++i) {
        if (isLive(steps[i].Prop)) {
            codes[i] = 403;
            description = "a live property cannot be changed";
            failed = i;
        }
    }
    if (failed == steps.size()) {
        std::function<void()> apply = [&] { failed = applySteps(fd, steps, codes, description); };
        co_await ex.offload(std::move(apply));
    }
    ex.setHeader("Content-Type", "application/xml; charset=utf-8");
    co_await ex.reply(207, proppatchAnswer(davHref(config, key, S_ISDIR(target.Status.st_mode)),
                                           steps, failed, codes, description));
}

} // namespace tarnu
