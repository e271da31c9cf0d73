#include "folder_entries.hpp"

#include "config.hpp"
#include "confine.hpp"
#include "failure.hpp"
#include "lib/case_map.hpp"
#include "lib/descriptor.hpp"
#include "lib/path.hpp"
#include "staging_name.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace tarnu {

namespace {

// An entry while the folder is read: its name (ended by a NUL byte) and lower-cased name, one
// after the other in one text, and the first bytes of the lower-cased name as two numbers that
// order as they do, so that most comparisons never look at the text.
struct Collected {
    std::uint64_t KeyStart, KeyNext; // bytes 0 to 7 and 8 to 15
    std::uint32_t At;
    std::uint16_t NameLength, KeyLength;
};

// Eight bytes of `key` from `from` on in their order as a number, zeros past its end. Names
// hold no NUL byte, so these numbers order two keys as comparing them byte by byte does, as far
// as they reach; keys whose numbers are the same compare whole.
std::uint64_t keyBytes(std::string_view key, std::size_t from) {
    std::uint64_t bytes = 0;
    for (std::size_t i = from; i < from + 8; ++i)
        bytes = (bytes << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0U);
    return bytes;
}

// How many entries ahead of its lookup a name is fetched into the cache.
constexpr std::size_t kLookAhead = 2;

// The status of what the link `name` of `folder` (reached at `place`) leads to, into `status`:
// false when the link leads nowhere, or out of the shared root while link following is off.
bool linkStatus(const Config& config, const WalkPlace& place, int folder, const char* name,
                const std::string& shown, struct stat& status) {
    if (config.FollowLinks)
        return ::fstatat(folder, name, &status, 0) == 0;
    Target target;
    try {
        target = resolveEntry(config, place, folder, name, shown, Reach::Place);
    } catch (const Refused&) {
        return false;
    }
    // The walk's end is no link unless it stopped at the link limit.
    return target.Missing == 0 &&
           ::fstatat(target.Folder.get(), target.Name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           !S_ISLNK(status.st_mode);
}

} // namespace

FolderNames::FolderNames(int folder, const Config& config)
    : reader_(folder), skipHidden_(config.SkipHidden) {}

std::optional<std::string_view> FolderNames::next() {
    while (std::optional<std::string_view> name = reader_.next())
        if (!isHiddenName(*name, skipHidden_))
            return name;
    return std::nullopt;
}

std::vector<std::string> readFolderNames(int folder, const std::string& shown,
                                         const Config& config) {
    FolderNames reader(folder, config);
    if (!reader.isOpen())
        throwSystem("open", shown, reader.error());
    std::vector<std::string> names;
    while (std::optional<std::string_view> name = reader.next())
        names.emplace_back(*name);
    if (reader.error() != 0)
        throwSystem("readdirent", shown, reader.error());
    return names;
}

void FolderEntries::add(bool isFolder, std::string_view name, std::int64_t size) {
    std::string& list = isFolder ? folders_ : files_;
    (isFolder ? folderCount_ : fileCount_)++;
    list.push_back(static_cast<char>(name.size())); // a name has at most 255 bytes
    auto value = static_cast<std::uint64_t>(size);
    do {
        list.push_back(static_cast<char>((value & 0x7f) | (value > 0x7f ? 0x80 : 0)));
        value >>= 7;
    } while (value != 0);
    list.append(name);
}

FolderEntries::Entry FolderEntries::get(bool isFolder, std::size_t i, Cursor& cursor) const {
    const std::string& list = isFolder ? folders_ : files_;
    if (cursor.Next != i)
        cursor = {};
    Entry entry;
    for (;;) {
        std::size_t at = cursor.At;
        std::size_t length = static_cast<unsigned char>(list[at++]);
        std::uint64_t value = 0;
        for (int shift = 0;; shift += 7) {
            auto byte = static_cast<unsigned char>(list[at++]);
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0)
                break;
        }
        entry = {std::string_view(list).substr(at, length), static_cast<std::int64_t>(value)};
        cursor.At = at + length;
        if (cursor.Next++ == i)
            return entry;
    }
}

FolderEntries readFolder(const std::string& folderPath, const Config& config) {
    if (config.RootFd >= 0 && isWithin(config.Root, folderPath)) {
        std::string below = folderPath.substr(config.Root == "/" ? 0 : config.Root.size());
        Target target = resolve(config, config.Prefix + below, Reach::Content);
        if (!target.File.isOpen())
            throwSystem("open", folderPath, target.OpenError != 0 ? target.OpenError : ENOENT);
        return readFolder(target.File.get(), folderPath, config, entryPlace(target));
    }
    Config own = config;
    own.Root = folderPath;
    openRoot(own);
    Descriptor root(own.RootFd);
    if (!root.isOpen())
        throwSystem("open", folderPath, errno);
    Descriptor folder(::openat(root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isOpen())
        throwSystem("open", folderPath, errno);
    return readFolder(folder.get(), folderPath, own, WalkPlace());
}

FolderEntries readFolder(int folder, const std::string& folderPath, const Config& config,
                         const WalkPlace& place) {
    FolderNames reader(folder, config);
    if (!reader.isOpen())
        throwSystem("open", folderPath, reader.error());

    // The names are gathered compactly, not as a list of strings: a folder of 100,000 entries
    // costs its names' bytes and one small record each.
    std::string text;
    std::vector<Collected> collected;
    while (std::optional<std::string_view> entry = reader.next()) {
        std::string_view name = *entry;
        std::size_t at = text.size();
        text.append(name).push_back('\0');
        appendLowerCase(text, name);
        std::string_view key = std::string_view(text).substr(at + name.size() + 1);
        collected.push_back({keyBytes(key, 0), keyBytes(key, 8), static_cast<std::uint32_t>(at),
                             static_cast<std::uint16_t>(name.size()),
                             static_cast<std::uint16_t>(key.size())});
        if (text.size() > UINT32_MAX / 2)
            throw Failure("readdirent " + folderPath + ": too many entries");
    }
    if (reader.error() != 0)
        throwSystem("readdirent", folderPath, reader.error());
    auto keyOf = [&text](const Collected& c) {
        return std::string_view(text).substr(c.At + c.NameLength + 1u, c.KeyLength);
    };
    std::sort(collected.begin(), collected.end(), [&](const Collected& a, const Collected& b) {
        if (a.KeyStart != b.KeyStart)
            return a.KeyStart < b.KeyStart;
        if (a.KeyNext != b.KeyNext)
            return a.KeyNext < b.KeyNext;
        return keyOf(a) < keyOf(b);
    });

    // Every entry is looked up, links by where they lead; one that cannot be examined fails
    // the listing.
    FolderEntries entries;
    for (std::size_t i = 0; i < collected.size(); ++i) {
        const Collected& c = collected[i];
        // Listing order visits the names' text out of its order, and a lookup spends long
        // enough in the kernel to bring the names of the next entries close meanwhile.
        if (i + kLookAhead < collected.size())
            __builtin_prefetch(text.data() + collected[i + kLookAhead].At);
        std::string_view name = std::string_view(text).substr(c.At, c.NameLength);
        std::string path = folderPath;
        if (path.empty() || path.back() != '/')
            path.push_back('/');
        path.append(name);
        struct stat status;
        if (::fstatat(reader.fd(), text.data() + c.At, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue; // removed since the folder was read
            // The folder asked for is there: that one of its entries cannot be looked up is
            // the server's failure to list it, whatever the entry's reason.
            throw Failure("lstat " + path + ": " + errorReason(errno));
        }
        if (S_ISLNK(status.st_mode) &&
            !linkStatus(config, place, reader.fd(), text.data() + c.At, path, status)) {
            entries.add(false, name, FolderEntries::kUnshown);
            continue;
        }
        entries.add(S_ISDIR(status.st_mode), name, status.st_size);
    }
    return entries;
}

} // namespace tarnu
