// The WebDAV methods that change the tree: MKCOL, PUT, DELETE, COPY and MOVE. Every path goes
// through confinement, the Destination included, and every change acts on the descriptors it
// produced.
#include "config.hpp"
#include "dav_shared.hpp"
#include "delivery.hpp"
#include "failure.hpp"
#include "folder_entries.hpp"
#include "lib/conditional.hpp"
#include "lib/directory.hpp"
#include "lib/random_token.hpp"
#include "lib/text.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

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
        FolderNames reader(source, config_);
        if (!reader.isOpen()) {
            trouble_.note(destKey, reader.error());
            return;
        }
        while (std::optional<std::string_view> entry = reader.next()) {
            std::string name(*entry);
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
    ChangeCheck check = co_await checkChangeAside(ex, key, true, false);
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

namespace {

// A hidden file beside the destination that takes its place in one rename once the content
// has arrived whole, and is removed otherwise.
struct Staged {
    int Folder = -1;
    std::string Name;
    Descriptor File;
    Staged() = default;
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    ~Staged() {
        if (!Name.empty())
            ::unlinkat(Folder, Name.c_str(), 0);
    }
    // Creates the file in `folder`; errno on failure, else 0.
    int open(int folder) {
        Folder = folder;
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string name = std::string(kTempPrefix) + randomToken(12, kLowerAlphanumerics);
            File = Descriptor(::openat(folder, name.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (File.isOpen()) {
                Name = std::move(name);
                return 0;
            }
            if (errno != EEXIST)
                return errno;
        }
        return EEXIST;
    }
    // Puts the file in the place of `name` (whose status is `old` when `exists`), keeping the
    // old one's permission bits and dead properties; errno on failure, else 0.
    int commit(const std::string& name, bool exists, const struct stat& old) {
        int err = 0;
        if (exists) {
            Descriptor previous(
                ::openat(Folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (previous.isOpen())
                copyDeadProperties(previous.get(), File.get());
            if (::fchmod(File.get(), old.st_mode & 0777) != 0)
                err = errno;
        }
        if (File.close() != 0 && err == 0)
            err = errno;
        if (err == 0 && ::renameat(Folder, Name.c_str(), Folder, name.c_str()) != 0)
            err = errno;
        if (err == 0)
            Name.clear();
        return err;
    }
};

// Writes all of `data`; errno on failure, else 0.
int writeAll(int fd, const char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Reads the whole body into `fd`, each piece written on the blocking pool while the next is
// read; errno of a failed write, else 0.
Task<int> receiveBody(Exchange& ex, int fd) {
    std::array<std::unique_ptr<char[]>, 2> buffers{std::make_unique<char[]>(kPiece),
                                                   std::make_unique<char[]>(kPiece)};
    std::size_t held = 0; // bytes in buffers[0] waiting to be written
    int err = 0;
    for (;;) {
        std::function<void()> write;
        if (held > 0)
            write = [&err, fd, data = buffers[0].get(), held] { err = writeAll(fd, data, held); };
        std::size_t got = co_await ex.readBodyWhile(buffers[1].get(), kPiece, write);
        if (err != 0 || got == 0)
            co_return err;
        std::swap(buffers[0], buffers[1]);
        held = got;
    }
}

// The declared length of a body that fits in one piece; nullopt for a larger one or one of
// unknown length (chunked).
std::optional<std::size_t> smallBody(const Exchange& ex) {
    std::optional<std::string_view> length = ex.header("Content-Length");
    if (!length || ex.header("Transfer-Encoding"))
        return std::nullopt;
    std::string_view text = trimmed(*length);
    std::size_t declared = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
    if (ec != std::errc() || end != text.data() + text.size() || declared > kPiece)
        return std::nullopt;
    return declared;
}

} // namespace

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
    bool members = !exists;
    ChangeCheck check = co_await checkChangeAside(ex, key, members, false);
    if (check.Code != 0) {
        co_await answerCheck(ex, check);
        co_return;
    }
    Staged staged;
    int err = 0;
    if (std::optional<std::size_t> small = smallBody(ex)) {
        // Read whole first, then stored in one trip to the pool: most files a sync client
        // sends are small, and each trip is a wait for another thread.
        std::string body(*small, '\0');
        std::size_t held = 0;
        while (held < body.size()) {
            std::size_t got = co_await ex.readBody(body.data() + held, body.size() - held);
            if (got == 0)
                throw PeerGone("request body cut short", false);
            held += got;
        }
        std::function<void()> store = [&] {
            err = staged.open(folder);
            if (err == 0)
                err = writeAll(staged.File.get(), body.data(), body.size());
            if (err == 0)
                err = staged.commit(target.Name, exists, st);
        };
        co_await ex.offload(std::move(store));
    } else {
        err = staged.open(folder);
        if (err == 0)
            err = co_await receiveBody(ex, staged.File.get());
        if (err == 0) {
            // Closing the file and renaming it over an earlier one may wait for the disk too.
            std::function<void()> commit = [&] { err = staged.commit(target.Name, exists, st); };
            co_await ex.offload(std::move(commit));
        }
    }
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
    bool tree = S_ISDIR(st.st_mode);
    ChangeCheck check = co_await checkChangeAside(ex, key, true, tree);
    if (check.Code != 0) {
        co_await answerCheck(ex, check);
        co_return;
    }
    Trouble trouble;
    // A folder can be large: it goes on the blocking pool, through the descriptors of the walk,
    // and so do the locks it held, which live in files of their own.
    std::function<void()> work = [&] {
        removeEntry(target.Folder.get(), target.Name.c_str(), key, trouble);
        LockTable::shared().removeTree(key);
    };
    co_await ex.offload(std::move(work));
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

namespace {

// What a COPY or MOVE asks for, from its headers.
struct Transfer {
    bool Move = false;
    std::string From, To; ///< keys
    bool Infinite = true;
    bool Overwrite = true;
};

// Reads the headers of a COPY or MOVE; the answer's code and text when they are refused.
std::pair<int, std::string> readTransfer(const Exchange& ex, Transfer& t) {
    std::optional<std::string_view> destination = ex.header("Destination");
    if (!destination)
        return {400, "a Destination header is needed"};
    std::optional<std::string> to = keyOfUrl(ex, trimmed(*destination));
    if (!to)
        return {502, "the Destination lies outside this share"};
    t.To = std::move(*to);
    std::optional<std::string_view> depthHeader = ex.header("Depth");
    std::string_view depth = depthHeader ? trimmed(*depthHeader) : "infinity";
    if (depth != "0" && !equalsIgnoringCase(depth, "infinity"))
        return {400, "Depth is 0 or infinity here"};
    t.Infinite = depth != "0";
    if (t.Move && !t.Infinite)
        return {400, "a MOVE takes everything below"};
    std::optional<std::string_view> overwriteHeader = ex.header("Overwrite");
    std::string_view overwrite = overwriteHeader ? trimmed(*overwriteHeader) : "T";
    if (overwrite != "T" && overwrite != "F")
        return {400, "Overwrite is T or F"};
    t.Overwrite = overwrite == "T";
    return {0, {}};
}

// The source: its status when found (a MOVE takes the entry itself, a COPY what it leads to).
bool findSource(const Target& from, bool move, struct stat& st) {
    if (from.Missing != 0)
        return false;
    if (move)
        return ::fstatat(from.Folder.get(), from.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    st = from.Status;
    return from.StatusError == 0;
}

// The transfer itself, on the blocking pool: the destination removed first when it is
// replaced, then a rename (a copy and a removal across file systems) or a copy. The errno of
// a failure of the whole, else 0; members that failed go to `trouble`.
int transfer(const Config& config, const Transfer& t, const Target& from, const struct stat& st,
             const Target& to, bool replacing, const std::string& sourcePath, Trouble& trouble) {
    if (replacing) {
        removeEntry(to.Folder.get(), to.Name.c_str(), t.To, trouble);
        if (!trouble.Members.empty())
            return 0;
    }
    if (!t.Move) {
        Copier(config, t.Infinite, trouble)
            .copy(from.File.get(), st, entryPlace(from), from.Shown, to.Folder.get(), to.Name,
                  t.To);
        return 0;
    }
    if (::renameat2(from.Folder.get(), from.Name.c_str(), to.Folder.get(), to.Name.c_str(),
                    RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EXDEV)
        return errno;
    // Another file system: a copy, then the removal of the source.
    Target content = resolve(config, sourcePath, Reach::Content);
    if (!content.File.isOpen())
        return content.OpenError != 0 ? content.OpenError : ENOENT;
    Copier(config, true, trouble)
        .copy(content.File.get(), content.Status, entryPlace(content), content.Shown,
              to.Folder.get(), to.Name, t.To);
    if (trouble.Members.empty())
        removeEntry(from.Folder.get(), from.Name.c_str(), t.From, trouble);
    return 0;
}

// The locks on the source (for a MOVE) and on the destination; 0 when the change may go on.
Task<ChangeCheck> checkTransfer(Exchange& ex, const Transfer& t, const struct stat& st,
                                bool replacing, const struct stat& old) {
    if (t.Move) {
        bool tree = S_ISDIR(st.st_mode);
        ChangeCheck source = co_await checkChangeAside(ex, t.From, true, tree);
        if (source.Code != 0)
            co_return source;
    }
    bool tree = replacing && S_ISDIR(old.st_mode);
    ChangeCheck check = co_await checkChangeAside(ex, t.To, true, tree);
    co_return check;
}

} // namespace

Task<void> davCopyMove(Exchange& ex, const std::string& key, bool move) {
    const Config& config = ex.config();
    Transfer t;
    t.Move = move;
    t.From = key;
    auto [code, why] = readTransfer(ex, t);
    Target to;
    if (code == 0) {
        try {
            to = resolve(config, davRequestPath(config, t.To), Reach::Entry);
        } catch (const Refused&) {
            std::tie(code, why) = std::pair(403, "Forbidden: the Destination cannot be written");
        }
    }
    Target from;
    struct stat st;
    if (code == 0) {
        from = resolve(config, ex.path(), move ? Reach::Entry : Reach::Content);
        if (!findSource(from, move, st))
            std::tie(code, why) = std::pair(404, "page not found");
        else if (!move && !from.File.isOpen())
            std::tie(code, why) = std::pair(403, "the source cannot be read");
        else if (from.IsRoot && move)
            std::tie(code, why) = std::pair(403, "the shared folder itself cannot be moved");
        else if (t.To == key || pathBelow(t.To, key) || to.IsRoot)
            std::tie(code, why) = std::pair(403, "Forbidden: the Destination is the source or "
                                                 "lies inside it");
        else if (to.Missing != 0)
            std::tie(code, why) = std::pair(409, "the Destination's folder does not exist");
    }
    if (code != 0) {
        co_await davPlain(ex, code, why);
        co_return;
    }
    struct stat old;
    bool replacing = ::fstatat(to.Folder.get(), to.Name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    ChangeCheck check = co_await checkTransfer(ex, t, st, replacing, old);
    if (check.Code != 0) {
        co_await answerCheck(ex, check);
        co_return;
    }
    if (replacing && !t.Overwrite) {
        co_await davPlain(ex, 412, "the Destination exists and Overwrite is F");
        co_return;
    }
    Trouble trouble;
    int err = 0;
    std::function<void()> work = [&] {
        err = transfer(config, t, from, st, to, replacing, ex.path(), trouble);
        if (replacing)
            LockTable::shared().removeTree(t.To);
        if (move && err == 0)
            LockTable::shared().removeTree(key);
    };
    co_await ex.offload(std::move(work));
    if (err == 0 && trouble.Members.size() == 1 && trouble.Members[0].first == t.To)
        err = trouble.Members[0].second;
    if (err != 0) {
        co_await answerError(ex, err, move ? "move" : "copy");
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
