#include "folder_entries.hpp"

#include "config.hpp"
#include "failure.hpp"
#include "lib/case_map.hpp"
#include "lib/descriptor.hpp"
#include "lib/directory.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace tarnu {

namespace {

// An entry while the folder is read: its name and lower-cased name, one after the other in
// one text.
struct Collected {
    std::uint32_t At;
    std::uint16_t NameLength, KeyLength;
};

} // namespace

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
    Descriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.isOpen())
        throwSystem("open", folderPath, errno);
    return readFolder(folder.get(), folderPath, config);
}

FolderEntries readFolder(int folder, const std::string& folderPath, const Config& config) {
    // The reader has a descriptor of its own, so the caller's stays open and at its place.
    DirectoryReader reader(folder);
    if (!reader.isOpen())
        throwSystem("open", folderPath, reader.error());

    // Hidden entries are dropped before their status is looked up, so a hidden dangling link
    // cannot fail the listing.
    std::string text;
    std::vector<Collected> collected;
    while (std::optional<std::string_view> entry = reader.next()) {
        std::string_view name = *entry;
        if (config.SkipHidden && name.starts_with('.'))
            continue;
        std::string key = lowerCase(name);
        collected.push_back({static_cast<std::uint32_t>(text.size()),
                             static_cast<std::uint16_t>(name.size()),
                             static_cast<std::uint16_t>(key.size())});
        text.append(name).append(key);
        if (text.size() > UINT32_MAX / 2)
            throw Failure("readdirent " + folderPath + ": too many entries");
    }
    if (reader.error() != 0)
        throwSystem("readdirent", folderPath, reader.error());
    auto keyOf = [&text](const Collected& c) {
        return std::string_view(text).substr(c.At + c.NameLength, c.KeyLength);
    };
    std::sort(collected.begin(), collected.end(),
              [&](const Collected& a, const Collected& b) { return keyOf(a) < keyOf(b); });

    std::string base = folderPath;
    if (base.empty() || base.back() != '/')
        base.push_back('/');
    FolderEntries entries;
    std::string name;
    for (const Collected& c : collected) {
        name.assign(text, c.At, c.NameLength);
        struct stat status;
        if (::fstatat(reader.fd(), name.c_str(), &status, 0) != 0)
            throwSystem("stat", base + name, errno);
        entries.add(S_ISDIR(status.st_mode), name, status.st_size);
    }
    return entries;
}

} // namespace tarnu
