/*
 * An LRU cache of small files' bytes keyed by device and inode. `find` checks that a file's
 * current status still matches what was recorded and moves a hit to the front of `order_`. `offer`
 * admits only regular, small, settled files whose bytes match the status size, evicting from the
 * back until the new bytes fit the budget. `index_` maps each key to its list iterator, and `drop`
 * is the one place that keeps `used_`, `index_` and `order_` in step.
 */
#include "small_file_cache.hpp"

namespace tarnu {

namespace {

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

// All four must match: a same-size rewrite moves the modification time, and a write that resets
// that time still moves the change time.
bool SmallFileCache::unchanged(const Entry& e, const struct stat& st) {
    return e.Size == st.st_size && e.Mode == st.st_mode && sameTime(e.Modified, st.st_mtim) &&
           sameTime(e.Changed, st.st_ctim);
}

// A status that is not regular or too large can never match a kept entry, so it is turned away
// before the lookup.
SmallFileCache::Bytes SmallFileCache::find(const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::size_t>(st.st_size) > kLargestFile)
        return nullptr;
    auto found = index_.find(keyOf(st));
    if (found == index_.end())
        return nullptr;
    // A stale entry is dropped at once, so its bytes stop counting against the budget.
    if (!unchanged(*found->second, st)) {
        drop(found->second);
        return nullptr;
    }
    // `splice` moves the entry to the front without copying it, and every iterator held in
    // `index_` stays valid.
    order_.splice(order_.begin(), order_, found->second);
    return found->second->Data;
}

bool SmallFileCache::offer(const struct stat& st, Bytes bytes, const timespec& now) {
    if (!bytes || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::size_t>(st.st_size) != bytes->size() || bytes->size() > kLargestFile ||
        bytes->size() > budget_)
        return false;
    // Settled: changed at least kSettled before now, by whole seconds and nanoseconds alike.
    timespec limit{now.tv_sec - kSettled, now.tv_nsec};
    const timespec& changed = st.st_ctim;
    // Example: with now at 100.5 s the limit is 99.5 s, so a change time of 99.4 s is kept and
    // 99.6 s is refused.
    if (changed.tv_sec > limit.tv_sec ||
        (changed.tv_sec == limit.tv_sec && changed.tv_nsec > limit.tv_nsec))
        return false;

    // A fresh read replaces any older entry for the same file, so each key appears once and the
    // `emplace` below always inserts.
    if (auto found = index_.find(keyOf(st)); found != index_.end())
        drop(found->second);
    // Evicts least recently used entries first. The bytes alone fit the budget (checked above), so
    // the loop ends by the time `order_` is empty.
    while (used_ + bytes->size() > budget_ && !order_.empty())
        drop(std::prev(order_.end()));
    used_ += bytes->size();
    order_.push_front(
        {keyOf(st), st.st_size, st.st_mtim, st.st_ctim, st.st_mode, std::move(bytes)});
    index_.emplace(keyOf(st), order_.begin());
    return true;
}

void SmallFileCache::forget(const struct stat& st) {
    if (auto found = index_.find(keyOf(st)); found != index_.end())
        drop(found->second);
}

// `Data` and `Id` are read before the node is erased, since erasing destroys the entry.
void SmallFileCache::drop(Order::iterator it) {
    used_ -= it->Data->size();
    index_.erase(it->Id);
    order_.erase(it);
}

std::size_t SmallFileCache::files() const {
    return order_.size();
}

std::size_t SmallFileCache::bytes() const {
    return used_;
}

} // namespace tarnu
