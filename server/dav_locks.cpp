#include "dav_locks.hpp"

#include "failure.hpp"
#include "lib/descriptor.hpp"
#include "lib/directory.hpp"
#include "lib/escape.hpp"
#include "lib/random_token.hpp"
#include "lib/url.hpp"
#include "log.hpp"
#include "staging_name.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <mutex>

namespace tarnu {

bool pathBelow(const std::string& path, const std::string& root) {
    if (root == "/")
        return path != "/" && path.starts_with('/');
    return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

bool lockCovers(const DavLock& lock, const std::string& path) {
    return lock.Root == path || (lock.Infinite && pathBelow(path, lock.Root));
}

namespace {

// The file in the lock folder that flock() is taken on. A lock on a file rather than on the
// folder itself: NFS carries flock as a byte-range lock, which a folder's descriptor (never
// open for writing) cannot take exclusively.
constexpr const char* kGuard = "guard";
constexpr std::string_view kSuffix = ".lock";
constexpr std::string_view kUrn = "urn:uuid:";
// A lock's file holds its owner XML (at most a request body) and little else.
constexpr std::size_t kMaxLockFile = 2 << 20;

// The file of the lock `token`: its UUID and ".lock"; nullopt for a token this server never
// makes (so that no text from a request becomes a name in the folder unchecked).
std::optional<std::string> fileOf(std::string_view token) {
    if (!token.starts_with(kUrn))
        return std::nullopt;
    std::string_view id = token.substr(kUrn.size());
    if (id.size() != 36)
        return std::nullopt;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'))
            return std::nullopt;
    return std::string(id) + std::string(kSuffix);
}

std::string encodeLock(const DavLock& lock) {
    nlohmann::json j = {
        {"token", lock.Token},
        // Paths and account names are bytes, JSON strings are UTF-8: both go percent-encoded.
        {"root", escapePath(lock.Root)},
        {"scope", lock.Exclusive ? "exclusive" : "shared"},
        {"depth", lock.Infinite ? "infinity" : "0"},
        {"owner", lock.Owner},
        {"principal", escapePath(lock.Principal)},
        {"seconds", lock.Seconds},
        {"expires_ms",
         std::chrono::duration_cast<std::chrono::milliseconds>(lock.Expires.time_since_epoch())
             .count()},
    };
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The lock a file holds; nullopt when it is no lock of this server's.
std::optional<DavLock> decodeLock(std::string_view text, std::string_view name) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object())
        return std::nullopt;
    try {
        DavLock lock;
        lock.Token = j.at("token").get<std::string>();
        std::optional<std::string> root = percentDecode(j.at("root").get<std::string>());
        std::optional<std::string> principal = percentDecode(j.at("principal").get<std::string>());
        std::string scope = j.at("scope").get<std::string>();
        std::string depth = j.at("depth").get<std::string>();
        if (!root || !root->starts_with('/') || !principal || fileOf(lock.Token) != name ||
            (scope != "exclusive" && scope != "shared") || (depth != "infinity" && depth != "0"))
            return std::nullopt;
        lock.Root = std::move(*root);
        lock.Principal = std::move(*principal);
        lock.Exclusive = scope == "exclusive";
        lock.Infinite = depth == "infinity";
        lock.Owner = j.at("owner").get<std::string>();
        lock.Seconds = j.at("seconds").get<long long>();
        lock.Expires = LockTable::Clock::time_point(
            std::chrono::milliseconds(j.at("expires_ms").get<long long>()));
        return lock;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// The bytes of the file `name` in `folder`, up to kMaxLockFile; nullopt when it cannot be
// read (gone meanwhile, too long, not a regular file).
std::optional<std::string> readLockFile(int folder, const char* name) {
    Descriptor fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isOpen())
        return std::nullopt;
    std::string out;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || out.size() + static_cast<std::size_t>(n) > kMaxLockFile)
            return std::nullopt;
        if (n == 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// The lock kept in file `name` of the lock folder, unless it is unreadable or has expired.
std::optional<DavLock> liveLock(int folder, const std::string& name) {
    std::optional<std::string> text = readLockFile(folder, name.c_str());
    std::optional<DavLock> lock = text ? decodeLock(*text, name) : std::nullopt;
    if (!lock || lock->Expires <= LockTable::Clock::now())
        return std::nullopt;
    return lock;
}

void takeGuard(int fd, int operation) {
    while (::flock(fd, operation) != 0)
        if (errno != EINTR)
            throwSystem("lock", "the WebDAV lock folder's guard", errno);
}

} // namespace

struct LockTable::Folder {
    Descriptor Dir;
    Descriptor Guard; // flock() held on it while open
    bool isOpen() const { return Dir.isOpen(); }
};

LockTable& LockTable::shared() {
    static LockTable table;
    return table;
}

void LockTable::open(int rootFd, bool readOnly, std::string shown) {
    std::unique_lock guard(mutex_);
    rootFd_ = rootFd;
    readOnly_ = readOnly;
    shown_ = std::move(shown);
}

LockTable::Folder LockTable::enter(bool exclusive, bool create) {
    Folder f;
    if (rootFd_ < 0) {
        if (create)
            throwSystem("open", shown_, EBADF);
        return f;
    }
    const std::string name(kLockFolder);
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    f.Dir = Descriptor(::openat(rootFd_, name.c_str(), flags));
    if (!f.Dir.isOpen()) {
        // No lock folder: no lock was ever taken here, and a check ends at this one call.
        if (!create || readOnly_)
            return f;
        if (errno != ENOENT)
            throwSystem("open", shown_, errno);
        if (::mkdirat(rootFd_, name.c_str(), 0700) != 0 && errno != EEXIST)
            throwSystem("mkdir", shown_, errno);
        f.Dir = Descriptor(::openat(rootFd_, name.c_str(), flags));
        if (!f.Dir.isOpen())
            throwSystem("open", shown_, errno);
    }
    // A reader opens the guard without making it: before the first lock is written there is
    // nothing to read, and a read-only server creates nothing.
    bool writer = exclusive && !readOnly_;
    int guardFlags = writer ? O_RDWR | O_CREAT : O_RDONLY;
    f.Guard = Descriptor(
        ::openat(f.Dir.get(), kGuard, guardFlags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!f.Guard.isOpen()) {
        if (create)
            throwSystem("open", shown_ + "/" + kGuard, errno);
        f.Dir.close();
        return f;
    }
    takeGuard(f.Guard.get(), exclusive ? LOCK_EX : LOCK_SH);
    return f;
}

bool LockTable::mayHold() {
    if (rootFd_ < 0)
        return false;
    const std::string name(kLockFolder);
    Descriptor dir(::openat(rootFd_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return dir.isOpen() || errno != ENOENT;
}

std::vector<DavLock> LockTable::readAll(const Folder& folder) {
    std::vector<DavLock> out;
    Clock::time_point now = Clock::now();
    std::vector<std::string> drop;
    DirectoryReader reader(folder.Dir.get());
    while (std::optional<std::string_view> entry = reader.next()) {
        std::string_view name = *entry;
        if (!name.ends_with(kSuffix) || name.starts_with('.'))
            continue; // the guard, and the temporary files of locks being written
        std::optional<std::string> text = readLockFile(reader.fd(), name.data());
        if (!text)
            continue; // removed meanwhile by a reader that found it expired
        std::optional<DavLock> lock = decodeLock(*text, name);
        if (!lock) {
            logLine("WebDAV lock file " + shown_ + "/" + std::string(name) +
                    " is unreadable and is removed");
            drop.emplace_back(name);
        } else if (lock->Expires <= now) {
            drop.emplace_back(name);
        } else {
            out.push_back(std::move(*lock));
        }
    }
    // Removing a lock that has ended changes nothing another reader could see: it ignores it.
    for (const std::string& name : drop)
        (void)::unlinkat(folder.Dir.get(), name.c_str(), 0);
    return out;
}

std::vector<DavLock> LockTable::all() {
    std::shared_lock guard(mutex_);
    Folder folder = enter(false, false);
    if (!folder.isOpen())
        return {};
    return readAll(folder);
}

void LockTable::write(const Folder& folder, const DavLock& lock) {
    std::optional<std::string> name = fileOf(lock.Token);
    if (!name)
        throw Failure("a WebDAV lock token of another form: " + lock.Token);
    std::string temporary = "." + *name + "." + randomToken(16, kHexDigits);
    std::string text = encodeLock(lock);
    int dir = folder.Dir.get();
    Descriptor fd(::openat(dir, temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.isOpen())
        throwSystem("create", shown_ + "/" + temporary, errno);
    int err = 0;
    for (std::size_t at = 0; at < text.size() && err == 0;) {
        ssize_t n = ::write(fd.get(), text.data() + at, text.size() - at);
        if (n < 0 && errno != EINTR)
            err = errno;
        else if (n > 0)
            at += static_cast<std::size_t>(n);
    }
    if (err == 0 && fd.close() != 0)
        err = errno;
    if (err == 0 && ::renameat(dir, temporary.c_str(), dir, name->c_str()) != 0)
        err = errno;
    if (err != 0) {
        (void)::unlinkat(dir, temporary.c_str(), 0);
        throwSystem("write", shown_ + "/" + *name, err);
    }
}

std::vector<DavLock> LockTable::covering(const std::string& path) {
    std::vector<DavLock> out;
    for (DavLock& lock : all())
        if (lockCovers(lock, path))
            out.push_back(std::move(lock));
    return out;
}

std::vector<DavLock> LockTable::below(const std::string& path) {
    std::vector<DavLock> out;
    for (DavLock& lock : all())
        if (pathBelow(lock.Root, path))
            out.push_back(std::move(lock));
    return out;
}

std::optional<DavLock> LockTable::byToken(const std::string& token) {
    std::optional<std::string> name = fileOf(token);
    if (!name)
        return std::nullopt;
    std::shared_lock guard(mutex_);
    Folder folder = enter(false, false);
    if (!folder.isOpen())
        return std::nullopt;
    return liveLock(folder.Dir.get(), *name);
}

std::optional<std::string> LockTable::add(const DavLock& lock) {
    std::unique_lock guard(mutex_);
    if (readOnly_)
        throwSystem("create", shown_, EROFS);
    Folder folder = enter(true, true);
    std::vector<DavLock> current = readAll(folder);
    if (current.size() >= kMaxLocks)
        return lock.Root;
    for (const DavLock& other : current) {
        // Two locks meet where one covers the other's root.
        bool meet = other.Root == lock.Root ||
                    (other.Infinite && pathBelow(lock.Root, other.Root)) ||
                    (lock.Infinite && pathBelow(other.Root, lock.Root));
        if (meet && (lock.Exclusive || other.Exclusive))
            return other.Root;
    }
    write(folder, lock);
    return std::nullopt;
}

std::optional<DavLock> LockTable::refresh(const std::string& token, long long seconds) {
    std::optional<std::string> name = fileOf(token);
    if (!name || readOnly_)
        return std::nullopt;
    std::unique_lock guard(mutex_);
    Folder folder = enter(true, false);
    if (!folder.isOpen())
        return std::nullopt;
    std::optional<DavLock> lock = liveLock(folder.Dir.get(), *name);
    if (!lock)
        return std::nullopt;
    lock->Seconds = seconds;
    // As the file keeps it, to the millisecond.
    lock->Expires =
        std::chrono::floor<std::chrono::milliseconds>(Clock::now() + std::chrono::seconds(seconds));
    write(folder, *lock);
    return lock;
}

bool LockTable::remove(const std::string& token) {
    std::optional<std::string> name = fileOf(token);
    if (!name || readOnly_)
        return false;
    std::unique_lock guard(mutex_);
    Folder folder = enter(true, false);
    return folder.isOpen() && ::unlinkat(folder.Dir.get(), name->c_str(), 0) == 0;
}

void LockTable::removeTree(const std::string& path) {
    if (readOnly_)
        return;
    std::unique_lock guard(mutex_);
    Folder folder = enter(true, false);
    if (!folder.isOpen())
        return;
    for (const DavLock& lock : readAll(folder))
        if (lock.Root == path || pathBelow(lock.Root, path))
            (void)::unlinkat(folder.Dir.get(), fileOf(lock.Token)->c_str(), 0);
}

} // namespace tarnu
