/*
 * Closes owned descriptors when they are moved over or destroyed, and reads small regular files
 * whole: open without blocking, check the kind with fstat, then read in chunks until end of file,
 * an error or the limit.
 */
#include "descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnu {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    // Without this check a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Descriptor::~Descriptor() {
    close();
}

int Descriptor::close() {
    if (fd_ < 0)
        return 0;
    // release() sets fd_ to -1 before close runs, so a failing close is never retried by the
    // destructor.
    return ::close(release());
}

WholeFile readWholeFile(const std::string& path, std::size_t limit) {
    WholeFile file;
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.isOpen()) {
        file.Error = errno;
        return file;
    }
    struct stat status;
    if (::fstat(fd.get(), &status) != 0) {
        file.Error = errno;
        return file;
    }
    if (S_ISDIR(status.st_mode)) {
        file.Error = EISDIR;
        return file;
    }
    if (!S_ISREG(status.st_mode)) {
        file.Error = EINVAL;
        file.NotRegular = true;
        return file;
    }
    char buf[16 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            file.Error = errno;
            break;
        }
        if (n == 0)
            break;
        file.Text.append(buf, static_cast<std::size_t>(n));
        // The size is checked after each chunk, so at most limit plus one chunk is held before
        // EFBIG; a file of exactly `limit` bytes is accepted.
        if (file.Text.size() > limit) {
            file.Error = EFBIG;
            break;
        }
    }
    // On any error the caller gets no partial text, only the errno.
    if (file.Error != 0)
        file.Text.clear();
    return file;
}

} // namespace tarnu
