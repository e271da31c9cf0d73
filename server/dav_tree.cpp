// The WebDAV methods that change the tree: MKCOL, PUT, DELETE, COPY and MOVE. Every path goes
// through confinement, the Destination included, and every change acts on the descriptors it
// produced.
#include "config.hpp"
#include "dav_shared.hpp"
#include "delivery.hpp"
#include "failure.hpp"
#include "lib/conditional.hpp"
#include "lib/directory.hpp"
#include "lib/random_token.hpp"
#include "lib/text.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

namespace tarnu {

namespace {

constexpr std::size_t kPiece = 256 * 1024;
constexpr std::string_view kTempPrefix = ".tarnu-put-";

// The members that could not be removed or copied: their keys and why.
struct Trouble {
    std::vector<std::pair<std::string, int>> Members;
    void note(const std::string& key, int err) {
        if (Members.size() < 10000)
            Members.emplace_back(key, err);
    }
};

int codeOf(int err) {
    if (err == EACCES || err == EPERM || err == EROFS)
        return 403;
    if (err == ENOSPC || err == EDQUOT)
        return 507;
    if (err == ENOENT || err == ENOTDIR)
        return 409;
    return 500;
}

std::string childKey(const std::string& key, std::string_view name) {
    return (key == "/" ? "" : key) + "/" + std::string(name);
}

Task<void> answerTrouble(Exchange& ex, const Trouble& trouble) {
    std::string out(kDavXmlHead);
    for (const auto& [key, err] : trouble.Members)
        out += "<D:response><D:href>" + xmlEscaped(davHref(ex.config(), key, false)) +
               "</D:href><D:status>" + statusLine(codeOf(err)) +
               "</D:status><D:responsedescription>" + xmlEscaped(errorReason(err)) +
               "</D:responsedescription></D:response>\n";
    out += "</D:multistatus>\n";
    ex.setHeader("Content-Type", "application/xml; charset=utf-8");
    co_await ex.reply(207, out);
}

Task<void> answerError(Exchange& ex, int err, std::string_view what) {
    co_await davPlain(ex, codeOf(err), std::string(what) + ": " + errorReason(err));
}

//------------------------------------------------------------------------------ removal

void removeMembers(int folder, const std::string& key, Trouble& trouble);

// Removes the entry `name` of `parent` with everything below it.
void removeEntry(int parent, const char* name, const std::string& key, Trouble& trouble) {
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT)
        return;
    int err = errno;
    struct stat st;
    if ((err == EISDIR || err == EPERM) && ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
        int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            trouble.note(key, errno);
            return;
        }
        std::size_t before = trouble.Members.size();
        removeMembers(fd, key, trouble);
        if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT &&
            trouble.Members.size() == before)
            trouble.note(key, errno);
        return;
    }
    trouble.note(key, err);
}

// Removes everything in the open folder `folder` (taken over), whose key is `key`.
void removeMembers(int folder, const std::string& key, Trouble& trouble) {
    DirectoryReader reader{Descriptor(folder)};
    if (!reader.isOpen()) {
        trouble.note(key, reader.error());
        return;
    }
    while (std::optional<std::string_view> entry = reader.next())
        removeEntry(reader.fd(), entry->data(), childKey(key, *entry), trouble);
}

//------------------------------------------------------------------------------ copy

bool copyBytes(int from, int to) {
    for (;;) {
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n == 0)
            return true;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return false;
        break;
    }
    std::unique_ptr<char[]> buffer(new char[kPiece]);
    for (;;) {
        ssize_t n = ::read(from, buffer.get(), kPiece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buffer.get() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return false;
            done += w;
        }
    }
}

// One copy: the source opened for reading (a file or folder, links followed within the
// confinement rules), the destination's folder and name.
class Copier {
public:
    Copier(const Config& config, bool infinite, Trouble& trouble)
        : config_(config), infinite_(infinite), trouble_(trouble) {}

    void copy(int source, const struct stat& st, const WalkPlace& place, const std::string& shown,
              int destFolder, const std::string& destName, const std::string& destKey) {
        if (S_ISREG(st.st_mode)) {
            Descriptor out(::openat(destFolder, destName.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (!out.isOpen()) {
                trouble_.note(destKey, errno);
                return;
            }
            if (!copyBytes(source, out.get())) {
                trouble_.note(destKey, errno);
                return;
            }
            copyDeadProperties(source, out.get());
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            trouble_.note(destKey, EPERM); // no devices, pipes or sockets
            return;
        }
        if (::mkdirat(destFolder, destName.c_str(), 0777) != 0) {
            trouble_.note(destKey, errno);
            return;
        }
        Descriptor made(::openat(destFolder, destName.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made.isOpen()) {
            trouble_.note(destKey, errno);
            return;
        }
        copyDeadProperties(source, made.get());
        if (!infinite_)
            return;
        WalkPlace below = place;
        if (!below.Outside) {
            struct stat self;
            if (::fstat(source, &self) == 0)
                below.Above.push_back({self.st_dev, self.st_ino});
        }
        DirectoryReader reader(source);
        if (!reader.isOpen()) {
            trouble_.note(destKey, reader.error());
            return;
        }
        while (std::optional<std::string_view> entry = reader.next()) {
            std::string name(*entry);
            if (config_.SkipHidden && name.starts_with('.'))
                continue;
            std::string key = childKey(destKey, name);
            try {
                Target t = resolveEntry(config_, below, reader.fd(), name, shown + "/" + name);
                if (!t.File.isOpen()) {
                    trouble_.note(key, t.OpenError != 0 ? t.OpenError : ENOENT);
                    continue;
                }
                copy(t.File.get(), t.Status, below, shown + "/" + name, made.get(), name, key);
            } catch (const Refused&) {
                trouble_.note(key, EACCES); // a link that leads out of the share
            }
        }
    }

private:
    const Config& config_;
    bool infinite_;
    Trouble& trouble_;
};

// A place for the walk below the folder `target` opened: its own place plus itself.
WalkPlace placeOf(const Target& target) {
    WalkPlace place = target.Place;
    if (target.Name != "." && !place.Outside) {
        struct stat st;
        if (::fstat(target.Folder.get(), &st) == 0)
            place.Above.push_back({st.st_dev, st.st_ino});
    }
    return place;
}

bool hasBody(const Exchange& ex) {
    std::optional<std::string_view> length = ex.header("Content-Length");
    if (length && trimmed(*length) != "0")
        return true;
    return ex.header("Transfer-Encoding").has_value();
}

// The conditional headers against the entry's tag (If-Match fails without an entry). True
// when they answered.
Task<bool> answeredByTags(Exchange& ex, bool exists, const struct stat& st) {
    ConditionalHeaders conditions{ex.header("If-Match"), ex.header("If-Unmodified-Since"),
                                  ex.header("If-None-Match"), std::nullopt, std::nullopt};
    Precondition outcome;
    if (exists) {
        outcome = evaluatePreconditions(conditions, ex.method(), st.st_mtim.tv_sec, davTag(st));
    } else {
        outcome = conditions.IfMatch ? Precondition::Failed : Precondition::Proceed;
    }
    if (outcome == Precondition::Proceed)
        co_return false;
    co_await davPlain(ex, 412, "precondition failed");
    co_return true;
}

} // namespace

//------------------------------------------------------------------------------ MKCOL

Task<void> davMkcol(Exchange& ex, const std::string& key) {
    if (hasBody(ex)) {
        co_await davPlain(ex, 415, "MKCOL takes no body");
        co_return;
    }
    Target target = resolve(ex.config(), ex.path(), Reach::Entry);
    if (target.Missing != 0) {
        co_await davPlain(ex, 409, "the folder above does not exist");
        co_return;
    }
    struct stat st;
    if (target.IsRoot ||
        ::fstatat(target.Folder.get(), target.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        ex.setHeader("Allow", "OPTIONS, GET, HEAD, PROPFIND, PROPPATCH, DELETE, COPY, MOVE, "
                              "LOCK, UNLOCK");
        co_await davPlain(ex, 405, "the name is taken");
        co_return;
    }
    ChangeCheck check = checkChange(ex, key, true, false);
    if (check.Code != 0) {
        co_await answerCheck(ex, check);
        co_return;
    }
    if (::mkdirat(target.Folder.get(), target.Name.c_str(), 0777) != 0) {
        co_await answerError(ex, errno, "mkdir");
        co_return;
    }
    ex.setHeader("Content-Length", "0");
    ex.setStatus(201);
    co_await ex.finish();
}

//------------------------------------------------------------------------------ PUT

Task<void> davPut(Exchange& ex, const std::string& key) {
    Target target = resolve(ex.config(), ex.path(), Reach::Place);
    if (target.Missing != 0) {
        co_await davPlain(ex, 409, "the folder above does not exist");
        co_return;
    }
    int folder = target.Folder.get();
    struct stat st;
    bool exists =
        !target.IsRoot && ::fstatat(folder, target.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (target.IsRoot || (exists && S_ISDIR(st.st_mode))) {
        co_await davPlain(ex, 405, "a folder takes no PUT");
        co_return;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        co_await davPlain(ex, 403, "not a regular file");
        co_return;
    }
    bool answered = co_await answeredByTags(ex, exists, st);
    if (answered)
        co_return;
    ChangeCheck check = checkChange(ex, key, !exists, false);
    if (check.Code != 0) {
        co_await answerCheck(ex, check);
        co_return;
    }
    // The content goes to a hidden file beside the destination and takes its place in one
    // rename once it has arrived whole.
    std::string temp;
    Descriptor out;
    for (int attempt = 0; attempt < 16 && !out.isOpen(); ++attempt) {
        temp = std::string(kTempPrefix) + randomToken(12, kLowerAlphanumerics);
        out = Descriptor(::openat(folder, temp.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out.isOpen() && errno != EEXIST)
            break;
    }
    if (!out.isOpen()) {
        co_await answerError(ex, errno, "create");
        co_return;
    }
    struct Cleanup {
        int Folder;
        std::string& Name;
        ~Cleanup() {
            if (!Name.empty())
                ::unlinkat(Folder, Name.c_str(), 0);
        }
    } cleanup{folder, temp};
    std::array<std::unique_ptr<char[]>, 2> buffers{std::make_unique<char[]>(kPiece),
                                                   std::make_unique<char[]>(kPiece)};
    std::size_t held = 0; // bytes in buffers[0] waiting to be written
    int writeError = 0;
    for (;;) {
        std::function<void()> write;
        if (held > 0)
            write = [&, data = buffers[0].get(), size = held] {
                for (std::size_t done = 0; done < size;) {
                    ssize_t n = ::write(out.get(), data + done, size - done);
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n < 0) {
                        writeError = errno;
                        return;
                    }
                    done += static_cast<std::size_t>(n);
                }
            };
        std::size_t got = co_await ex.readBodyWhile(buffers[1].get(), kPiece, write);
        if (writeError != 0) {
            co_await answerError(ex, writeError, "write");
            co_return;
        }
        std::swap(buffers[0], buffers[1]);
        held = got;
        if (got == 0)
            break;
    }
    int err = 0;
    std::function<void()> commit = [&] {
        if (exists) {
            Descriptor old(::openat(folder, target.Name.c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (old.isOpen())
                copyDeadProperties(old.get(), out.get());
            if (::fchmod(out.get(), st.st_mode & 0777) != 0)
                err = errno;
        }
        if (out.close() != 0 && err == 0)
            err = errno;
        if (err == 0 && ::renameat(folder, temp.c_str(), folder, target.Name.c_str()) != 0)
            err = errno;
        if (err == 0)
            temp.clear();
    };
    co_await ex.offload(std::move(commit));
    if (err != 0) {
        co_await answerError(ex, err, "store");
        co_return;
    }
    struct stat now;
    if (::fstatat(folder, target.Name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0)
        ex.setHeader("ETag", fileTag(now));
    ex.setHeader("Content-Length", "0");
    ex.setStatus(exists ? 204 : 201);
    co_await ex.finish();
}

//------------------------------------------------------------------------------ DELETE

Task<void> davDelete(Exchange& ex, const std::string& key) {
    Target target = resolve(ex.config(), ex.path(), Reach::Entry);
    struct stat st;
    if (target.IsRoot) {
        co_await davPlain(ex, 403, "the shared folder itself cannot be removed");
        co_return;
    }
    if (target.Missing != 0 ||
        ::fstatat(target.Folder.get(), target.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        co_await davPlain(ex, 404, "page not found");
        co_return;
    }
    bool answered = co_await answeredByTags(ex, true, st);
    if (answered)
        co_return;
    ChangeCheck check = checkChange(ex, key, true, S_ISDIR(st.st_mode));
    if (check.Code != 0) {
        co_await answerCheck(ex, check);
        co_return;
    }
    Trouble trouble;
    // A folder can be large: it goes on the blocking pool, through the descriptors of the walk.
    std::function<void()> work = [&] {
        removeEntry(target.Folder.get(), target.Name.c_str(), key, trouble);
    };
    co_await ex.offload(std::move(work));
    LockTable::shared().removeTree(key);
    if (trouble.Members.size() == 1 && trouble.Members[0].first == key) {
        co_await answerError(ex, trouble.Members[0].second, "remove");
        co_return;
    }
    if (!trouble.Members.empty()) {
        co_await answerTrouble(ex, trouble);
        co_return;
    }
    ex.setStatus(204);
    co_await ex.finish();
}

//------------------------------------------------------------------------------ COPY, MOVE

Task<void> davCopyMove(Exchange& ex, const std::string& key, bool move) {
    const Config& config = ex.config();
    std::optional<std::string_view> destination = ex.header("Destination");
    if (!destination) {
        co_await davPlain(ex, 400, "a Destination header is needed");
        co_return;
    }
    std::optional<std::string> destKey = keyOfUrl(ex, trimmed(*destination));
    if (!destKey) {
        co_await davPlain(ex, 502, "the Destination lies outside this share");
        co_return;
    }
    std::optional<std::string_view> depthHeader = ex.header("Depth");
    std::string_view depth = depthHeader ? trimmed(*depthHeader) : "infinity";
    if (depth != "0" && !equalsIgnoringCase(depth, "infinity")) {
        co_await davPlain(ex, 400, "Depth is 0 or infinity here");
        co_return;
    }
    if (move && depth == "0") {
        co_await davPlain(ex, 400, "a MOVE takes everything below");
        co_return;
    }
    std::optional<std::string_view> overwriteHeader = ex.header("Overwrite");
    std::string_view overwrite = overwriteHeader ? trimmed(*overwriteHeader) : "T";
    if (overwrite != "T" && overwrite != "F") {
        co_await davPlain(ex, 400, "Overwrite is T or F");
        co_return;
    }
    std::string destPath = davRequestPath(config, *destKey);
    Target to;
    bool refused = false;
    try {
        to = resolve(config, destPath, Reach::Entry);
    } catch (const Refused&) {
        refused = true;
    }
    if (refused) {
        co_await davPlain(ex, 403, "Forbidden: the Destination cannot be written");
        co_return;
    }
    Target from = resolve(config, ex.path(), move ? Reach::Entry : Reach::Content);
    struct stat st;
    bool found = from.Missing == 0 && (move ? ::fstatat(from.Folder.get(), from.Name.c_str(), &st,
                                                        AT_SYMLINK_NOFOLLOW) == 0
                                            : (from.StatusError == 0 && (st = from.Status, true)));
    if (!found || (!move && !from.File.isOpen())) {
        co_await davPlain(ex, found ? 403 : 404,
                          found ? "the source cannot be read"
                                : "page "
                                  "not found");
        co_return;
    }
    if (from.IsRoot && move) {
        co_await davPlain(ex, 403, "the shared folder itself cannot be moved");
        co_return;
    }
    if (*destKey == key || pathBelow(*destKey, key) || to.IsRoot) {
        co_await davPlain(ex, 403, "Forbidden: the Destination is the source or lies inside it");
        co_return;
    }
    if (to.Missing != 0) {
        co_await davPlain(ex, 409, "the Destination's folder does not exist");
        co_return;
    }
    struct stat old;
    bool replacing = ::fstatat(to.Folder.get(), to.Name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (move) {
        ChangeCheck source = checkChange(ex, key, true, S_ISDIR(st.st_mode));
        if (source.Code != 0) {
            co_await answerCheck(ex, source);
            co_return;
        }
    }
    ChangeCheck target = checkChange(ex, *destKey, true, replacing && S_ISDIR(old.st_mode));
    if (target.Code != 0) {
        co_await answerCheck(ex, target);
        co_return;
    }
    if (replacing && overwrite == "F") {
        co_await davPlain(ex, 412, "the Destination exists and Overwrite is F");
        co_return;
    }
    Trouble trouble;
    int err = 0;
    std::function<void()> work = [&] {
        if (replacing) {
            removeEntry(to.Folder.get(), to.Name.c_str(), *destKey, trouble);
            if (!trouble.Members.empty())
                return;
        }
        if (move) {
            if (::renameat2(from.Folder.get(), from.Name.c_str(), to.Folder.get(), to.Name.c_str(),
                            RENAME_NOREPLACE) == 0)
                return;
            err = errno;
            if (err != EXDEV)
                return;
            // Another file system: a copy, then the removal of the source.
            err = 0;
            Target content = resolve(config, ex.path(), Reach::Content);
            if (!content.File.isOpen()) {
                err = content.OpenError != 0 ? content.OpenError : ENOENT;
                return;
            }
            Copier(config, true, trouble)
                .copy(content.File.get(), content.Status, placeOf(content), content.Shown,
                      to.Folder.get(), to.Name, *destKey);
            if (trouble.Members.empty())
                removeEntry(from.Folder.get(), from.Name.c_str(), key, trouble);
            return;
        }
        Copier(config, depth != "0", trouble)
            .copy(from.File.get(), st, placeOf(from), from.Shown, to.Folder.get(), to.Name,
                  *destKey);
    };
    co_await ex.offload(std::move(work));
    if (replacing)
        LockTable::shared().removeTree(*destKey);
    if (move && err == 0)
        LockTable::shared().removeTree(key);
    if (err != 0) {
        co_await answerError(ex, err, move ? "move" : "copy");
        co_return;
    }
    if (trouble.Members.size() == 1 && trouble.Members[0].first == *destKey) {
        co_await answerError(ex, trouble.Members[0].second, move ? "move" : "copy");
        co_return;
    }
    if (!trouble.Members.empty()) {
        co_await answerTrouble(ex, trouble);
        co_return;
    }
    ex.setHeader("Content-Length", "0");
    ex.setStatus(replacing ? 204 : 201);
    co_await ex.finish();
}

} // namespace tarnu
