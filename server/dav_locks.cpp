#include "dav_locks.hpp"

namespace tarnu {

bool pathBelow(const std::string& path, const std::string& root) {
    if (root == "/")
        return path != "/" && path.starts_with('/');
    return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

namespace {

// The folders above `path`, nearest last: "/a/b" gives "/", "/a".
std::vector<std::string> ancestors(const std::string& path) {
    std::vector<std::string> out;
    if (path == "/")
        return out;
    out.emplace_back("/");
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        out.push_back(path.substr(0, slash));
    return out;
}

} // namespace

LockTable& LockTable::shared() {
    static LockTable table;
    return table;
}

void LockTable::purge(Clock::time_point now) {
    for (auto it = locks_.begin(); it != locks_.end();) {
        if (it->second.Expires <= now) {
            roots_.erase(it->second.Token);
            it = locks_.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<DavLock> LockTable::covering(const std::string& path) {
    std::lock_guard guard(mutex_);
    Clock::time_point now = Clock::now();
    std::vector<DavLock> out;
    auto take = [&](const std::string& root, bool onlyInfinite) {
        auto [from, to] = locks_.equal_range(root);
        for (auto it = from; it != to; ++it)
            if (it->second.Expires > now && (!onlyInfinite || it->second.Infinite))
                out.push_back(it->second);
    };
    for (const std::string& above : ancestors(path))
        take(above, true);
    take(path, false);
    return out;
}

std::vector<DavLock> LockTable::below(const std::string& path) {
    std::lock_guard guard(mutex_);
    Clock::time_point now = Clock::now();
    std::vector<DavLock> out;
    std::string from = path == "/" ? "/" : path + "/";
    for (auto it = locks_.lower_bound(from); it != locks_.end() && it->first.starts_with(from);
         ++it)
        if (pathBelow(it->first, path) && it->second.Expires > now)
            out.push_back(it->second);
    return out;
}

std::optional<DavLock> LockTable::byToken(const std::string& token) {
    std::lock_guard guard(mutex_);
    auto root = roots_.find(token);
    if (root == roots_.end())
        return std::nullopt;
    auto [from, to] = locks_.equal_range(root->second);
    for (auto it = from; it != to; ++it)
        if (it->second.Token == token && it->second.Expires > Clock::now())
            return it->second;
    return std::nullopt;
}

std::optional<std::string> LockTable::add(const DavLock& lock) {
    std::vector<DavLock> meeting = covering(lock.Root);
    if (lock.Infinite) {
        std::vector<DavLock> under = below(lock.Root);
        meeting.insert(meeting.end(), under.begin(), under.end());
    }
    std::lock_guard guard(mutex_);
    Clock::time_point now = Clock::now();
    if (locks_.size() >= kMaxLocks)
        purge(now);
    if (locks_.size() >= kMaxLocks)
        return lock.Root;
    for (const DavLock& other : meeting)
        if (other.Expires > now && roots_.contains(other.Token) &&
            (lock.Exclusive || other.Exclusive))
            return other.Root;
    locks_.emplace(lock.Root, lock);
    roots_[lock.Token] = lock.Root;
    return std::nullopt;
}

std::optional<DavLock> LockTable::refresh(const std::string& token, long long seconds) {
    std::lock_guard guard(mutex_);
    auto root = roots_.find(token);
    if (root == roots_.end())
        return std::nullopt;
    auto [from, to] = locks_.equal_range(root->second);
    for (auto it = from; it != to; ++it) {
        if (it->second.Token != token)
            continue;
        if (it->second.Expires <= Clock::now())
            return std::nullopt;
        it->second.Seconds = seconds;
        it->second.Expires = Clock::now() + std::chrono::seconds(seconds);
        return it->second;
    }
    return std::nullopt;
}

bool LockTable::remove(const std::string& token) {
    std::lock_guard guard(mutex_);
    auto root = roots_.find(token);
    if (root == roots_.end())
        return false;
    auto [from, to] = locks_.equal_range(root->second);
    for (auto it = from; it != to; ++it) {
        if (it->second.Token == token) {
            locks_.erase(it);
            break;
        }
    }
    roots_.erase(root);
    return true;
}

void LockTable::removeTree(const std::string& path) {
    std::lock_guard guard(mutex_);
    for (auto it = locks_.lower_bound(path); it != locks_.end();) {
        if (it->first != path && !pathBelow(it->first, path)) {
            if (!it->first.starts_with(path))
                break;
            ++it;
            continue;
        }
        roots_.erase(it->second.Token);
        it = locks_.erase(it);
    }
}

} // namespace tarnu
