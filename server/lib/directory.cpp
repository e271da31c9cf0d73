#include "directory.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tarnu {

DirectoryReader::DirectoryReader(int folder) {
    // A stream of its own: the directory stream moves its descriptor's position, and an O_PATH
    // descriptor cannot be read at all.
    Descriptor own(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own.isOpen()) {
        error_ = errno;
        return;
    }
    adopt(std::move(own));
}

DirectoryReader::DirectoryReader(Descriptor folder) {
    adopt(std::move(folder));
}

void DirectoryReader::adopt(Descriptor folder) {
    DIR* dir = ::fdopendir(folder.get());
    if (dir == nullptr) {
        error_ = errno;
        return; // `folder` closes itself
    }
    folder.release(); // the stream owns it now
    dir_.reset(dir);
}

std::optional<std::string_view> DirectoryReader::next() {
    if (!dir_)
        return std::nullopt;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir_.get());
        if (d == nullptr) {
            error_ = errno;
            return std::nullopt;
        }
        std::string_view name = d->d_name;
        if (name != "." && name != "..") {
            type_ = d->d_type;
            return name;
        }
    }
}

bool readLinkAt(int folder, const char* name, std::string& target) {
    std::size_t size = 256;
    for (;;) {
        target.resize(size);
        ssize_t n = ::readlinkat(folder, name, target.data(), size);
        if (n < 0)
            return false;
        if (static_cast<std::size_t>(n) < size) {
            target.resize(static_cast<std::size_t>(n));
            return true;
        }
        size *= 2;
    }
}

} // namespace tarnu
