// The write locks of WebDAV clients. They live in this process's memory, shared by every loop:
// a lock is a promise between a client and this server that lasts minutes, and must vanish
// when it times out or when the server stops; kept with the file (in an extended attribute) it
// would outlive a crash and lock the file for ever, need write permission on files that are
// only read, and cost a file-system call on every change. A second server over the same folder
// therefore does not see these locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnu {

/// One lock. `Root` is the locked path below the URL prefix in clean form ("/" for the shared
/// folder itself, "/a/b" below it).
struct DavLock {
    std::string Token; ///< "urn:uuid:..."
    std::string Root;
    bool Exclusive = true;
    bool Infinite = false; ///< depth infinity: everything below Root is locked too
    std::string Owner;     ///< the <owner> element's content as the client sent it (XML)
    std::string Principal; ///< the account that took it ("" without accounts)
    long long Seconds = 0; ///< the timeout granted
    std::chrono::steady_clock::time_point Expires;
};

/// True when `path` lies strictly below `root` (both clean paths as in DavLock::Root).
bool pathBelow(const std::string& path, const std::string& root);

class LockTable {
public:
    using Clock = std::chrono::steady_clock;
    /// How many locks the table holds at most; a lock past it is refused.
    static constexpr std::size_t kMaxLocks = 100000;

    /// The table every request of this process shares.
    static LockTable& shared();

    /// The locks on `path` itself and the depth-infinity locks on the folders above it.
    std::vector<DavLock> covering(const std::string& path);
    /// The locks on paths strictly below `path`.
    std::vector<DavLock> below(const std::string& path);
    std::optional<DavLock> byToken(const std::string& token);

    /// Adds `lock` unless it conflicts (an exclusive lock meets any other, a shared one meets
    /// an exclusive one, over the resources either covers); nullopt when added, else the root
    /// of a conflicting lock. A full table answers with the lock's own root.
    std::optional<std::string> add(const DavLock& lock);
    /// Gives the lock `token` a new timeout; the refreshed lock, or nullopt when it is gone.
    std::optional<DavLock> refresh(const std::string& token, long long seconds);
    bool remove(const std::string& token);
    /// Drops every lock on `path` and below it (the resources are gone).
    void removeTree(const std::string& path);

private:
    void purge(Clock::time_point now);

    std::mutex mutex_;
    std::multimap<std::string, DavLock> locks_; // by Root
    std::map<std::string, std::string> roots_;  // token -> Root
};

} // namespace tarnu
