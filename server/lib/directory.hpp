// Reading a folder's entries through a descriptor, and reading a link's target.
#pragma once

#include "descriptor.hpp"

#include <dirent.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu {

/// The entries of one open folder, "." and ".." left out, in the order the file system keeps
/// them. Reads through a descriptor of its own, which entries can be looked up from (fd()).
class DirectoryReader {
public:
    /// Reads the folder open at `folder` (any descriptor of a folder, O_PATH included), which
    /// stays open and at its place. When it cannot be read, error() says why.
    explicit DirectoryReader(int folder);
    /// Reads the folder `folder` (opened O_RDONLY | O_DIRECTORY), which the reader takes over
    /// and closes.
    explicit DirectoryReader(Descriptor folder);
    DirectoryReader(DirectoryReader&&) noexcept = default;
    DirectoryReader& operator=(DirectoryReader&&) noexcept = default;

    /// False when the folder could not be opened for reading.
    bool isOpen() const { return dir_ != nullptr; }
    /// The errno of the opening or of the last read that failed, else 0.
    int error() const { return error_; }
    /// The reader's own descriptor of the folder, for the *at calls on its entries.
    int fd() const { return ::dirfd(dir_.get()); }

    /// The next entry's name, valid until the next call; it ends in a NUL byte, so name.data()
    /// goes to the *at calls as it is. None at the end, or when reading fails (error() then
    /// says why).
    std::optional<std::string_view> next();
    /// The kind of the entry next() gave last, as the folder itself records it: a DT_* value of
    /// <dirent.h> (DT_DIR, DT_REG, DT_LNK...), DT_UNKNOWN where the file system does not say.
    /// A link is DT_LNK whatever it points to.
    unsigned char type() const { return type_; }

private:
    struct Closer {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    void adopt(Descriptor folder);

    std::unique_ptr<DIR, Closer> dir_;
    int error_ = 0;
    unsigned char type_ = DT_UNKNOWN;
};

/// The target of the link `name` in the folder `folder` into `target`. False when it is no link
/// (errno EINVAL) or cannot be read, with errno telling which.
bool readLinkAt(int folder, const char* name, std::string& target);

} // namespace tarnu
