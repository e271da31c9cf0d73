// The owner of an open file descriptor.
#pragma once

#include <cstddef>
#include <string>

namespace tarnu {

/// An open file descriptor, closed when its owner goes, whichever way the code that holds it
/// ends. Moves hand the descriptor on; copies are not allowed.
class Descriptor {
public:
    Descriptor() = default;
    /// Takes over `fd` (a negative value: no descriptor, as when an open failed).
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    /// Gives the descriptor up to the caller, who closes it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    /// Closes the descriptor now: 0, or -1 with errno set, as close(2) answers. Where a write
    /// may fail only at the close, its answer is the write's last word.
    int close();

private:
    int fd_ = -1;
};

/// What readWholeFile found: the file's bytes, or the errno that stopped it.
struct WholeFile {
    std::string Text;
    int Error = 0; ///< 0, or the errno of the failed call (EFBIG past the limit)
    /// Error is EINVAL because the path names no regular file (nor a folder: that is EISDIR)
    bool NotRegular = false;
};

/// The whole of the small regular file at `path`, read with plain system calls so that a
/// failure comes with the system's own reason; a file of more than `limit` bytes is refused with
/// EFBIG. The file is opened without waiting (a FIFO or a device never holds the caller) and
/// anything but a regular file is refused: EISDIR for a folder, else EINVAL with NotRegular.
WholeFile readWholeFile(const std::string& path, std::size_t limit);

} // namespace tarnu
