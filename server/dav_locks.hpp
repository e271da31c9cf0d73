// The write locks of WebDAV clients, kept with the share so that every server over the same
// folder (several instances behind a balancer, over one shared file system) sees and honours
// them. They live in a reserved folder at the top of the shared folder, `.tarnu-locks`, which
// no road reaches: one small JSON file per lock, named by its token, written under a temporary
// name and renamed into place. A lock ends with UNLOCK, with the resources it covers (removed
// or moved away), or with its timeout, an absolute time on the wall clock that every instance
// reads alike: a server that dies leaves its locks to expire, and whoever reads one past its
// time removes it. Changes hold flock(LOCK_EX) on a guard file in that folder (and this
// process's mutex) from reading the locks to writing the new one, so two servers never grant
// conflicting locks; reads hold LOCK_SH. Until the first LOCK there is no such folder, and a
// check costs one failed openat. Every call here touches the file system: call it where
// blocking calls are allowed.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <shared_mutex>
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
    std::chrono::system_clock::time_point Expires;
};

/// True when `path` lies strictly below `root` (both clean paths as in DavLock::Root).
bool pathBelow(const std::string& path, const std::string& root);
/// True when `lock` covers `path`: it is the lock's root, or below it with depth infinity.
bool lockCovers(const DavLock& lock, const std::string& path);

class LockTable {
public:
    using Clock = std::chrono::system_clock;
    /// How many locks the share holds at most; a lock past it is refused.
    static constexpr std::size_t kMaxLocks = 100000;

    /// The table every request of this process shares (open() points it at the share).
    static LockTable& shared();

    /// Keeps the locks below the shared root open at `rootFd` (O_PATH is enough; -1: none can
    /// be taken). `shown` names the lock folder in messages. With `readOnly` the lock folder
    /// is never created: locks are only read.
    void open(int rootFd, bool readOnly, std::string shown);

    /// False when no lock was ever taken over this share (no lock folder): one openat. A
    /// check that finds none may stay where it is; else its reading belongs on a pool.
    bool mayHold();

    /// Every lock in force: for a caller that asks about many paths at once.
    std::vector<DavLock> all();
    /// The locks on `path` itself and the depth-infinity locks on the folders above it.
    std::vector<DavLock> covering(const std::string& path);
    /// The locks on paths strictly below `path`.
    std::vector<DavLock> below(const std::string& path);
    std::optional<DavLock> byToken(const std::string& token);

    /// Adds `lock` unless it conflicts (an exclusive lock meets any other, a shared one meets
    /// an exclusive one, over the resources either covers); nullopt when added, else the root
    /// of a conflicting lock. A full table answers with the lock's own root. Throws a
    /// SystemFailure when the lock cannot be stored.
    std::optional<std::string> add(const DavLock& lock);
    /// Gives the lock `token` a new timeout; the refreshed lock, or nullopt when it is gone.
    std::optional<DavLock> refresh(const std::string& token, long long seconds);
    bool remove(const std::string& token);
    /// Drops every lock on `path` and below it (the resources are gone).
    void removeTree(const std::string& path);

private:
    struct Folder;
    /// The lock folder with its guard held (shared or exclusive), or a closed one when there
    /// is no lock folder; `create` makes it when missing.
    Folder enter(bool exclusive, bool create);
    /// Every unexpired lock in the folder; expired and unreadable ones are removed.
    std::vector<DavLock> readAll(const Folder& folder);
    void write(const Folder& folder, const DavLock& lock);

    std::shared_mutex mutex_;
    int rootFd_ = -1;
    bool readOnly_ = false;
    std::string shown_ = ".tarnu-locks";
};

} // namespace tarnu
