// Small files kept whole in memory by their identity (device and inode), so that delivering a
// file asked for again and again takes one status call instead of an open, a read and a close.
//
// An entry answers only while the file's status is what it was when the bytes were read: its
// size, its modification and change times, its mode. Every write, truncation, change of mode,
// owner or links moves the change time, and a replaced file is another inode, so a changed
// file is never served from here. The change time cannot be set by hand; the one gap is a
// write that lands in the same tick of the kernel's clock as the status read before the bytes
// were read, which would leave the times as they were: a file changed less than kSettled
// before it was read is therefore never kept. (A program writing through a shared memory map
// moves the times only at its first write after each writeback, so its later writes may show
// only after the next writeback: the same that status-based validators in HTTP see.)
#pragma once

#include <cstddef>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>

namespace tarnu {

/// Not for sharing between threads: each thread that delivers files keeps a cache of its own,
/// so finding a file takes no lock.
class SmallFileCache {
public:
    /// Files larger than this are never kept.
    static constexpr std::size_t kLargestFile = 16 * 1024;
    /// How long ago a file must have last changed, when it is read, to be kept (seconds).
    static constexpr std::time_t kSettled = 1;

    using Bytes = std::shared_ptr<const std::string>;

    /// Keeps at most `budget` bytes of files, dropping the least recently used first.
    explicit SmallFileCache(std::size_t budget) : budget_(budget) {}

    /// The bytes of the file whose current status is `st`, if kept and unchanged since.
    Bytes find(const struct stat& st);

    /// Offers `bytes`, read from a file after its status was read as `st`, at wall-clock time
    /// `now`. Kept (and true) when the file is regular, small, settled (see above) and `bytes`
    /// has its size.
    bool offer(const struct stat& st, Bytes bytes, const timespec& now);

    /// Drops the entry of the file `st` names, if any.
    void forget(const struct stat& st);

    std::size_t files() const;
    std::size_t bytes() const;

private:
    struct Key {
        dev_t Dev;
        ino_t Ino;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return std::hash<ino_t>()(k.Ino) ^ (std::hash<dev_t>()(k.Dev) << 1);
        }
    };
    struct Entry {
        Key Id;
        off_t Size;
        timespec Modified;
        timespec Changed;
        mode_t Mode;
        Bytes Data;
    };
    using Order = std::list<Entry>; // most recently used first

    static Key keyOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }
    static bool unchanged(const Entry& e, const struct stat& st);
    void drop(Order::iterator it);

    std::size_t budget_;
    std::size_t used_ = 0;
    Order order_;
    std::unordered_map<Key, Order::iterator, KeyHash> index_;
};

} // namespace tarnu
