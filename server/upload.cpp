// The upload receiver: the first part of a multipart body stored at the path of the
// "tarnu-path" header. The new content goes to a hidden temporary file beside the destination
// and replaces it in one rename once it has arrived whole, so a broken upload loses nothing.
#include "config.hpp"
#include "confine.hpp"
#include "failure.hpp"
#include "handlers.hpp"
#include "lib/multipart.hpp"
#include "lib/url.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>

namespace tarnu {

namespace {

// Body pieces are read, and file pieces written, at most this large.
constexpr std::size_t kPiece = 64 * 1024;
// What is left of the body after the first part is read and dropped up to this much, so that
// the usual closing delimiter does not cost the connection; a longer rest closes it.
constexpr std::size_t kMaxDrain = 64 * 1024;
constexpr std::string_view kTempPrefix = ".tarnu-upload-";

std::string randomSuffix() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    for (int i = 0; i < 12; ++i)
        out.push_back(kDigits[random() % 36]);
    return out;
}

// The file being written. Unless committed, closing it removes the temporary file, so the
// destination keeps its earlier content, or stays absent.
class Destination {
public:
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;
    ~Destination() {
        if (fd_ >= 0)
            ::close(fd_);
        if (!temp_.empty())
            ::unlinkat(target_.Folder.get(), temp_.c_str(), 0);
    }

    /// Prepares the write to `target` (resolved with Reach::Place, so links are followed to
    /// the file the write lands in): refuses a folder and an existing file the process may not
    /// write; creates the temporary file in the target's folder, with the permission bits (and
    /// owner, where allowed) of an existing file; writes in place when the folder lets no
    /// temporary file be created but the file exists and is writable.
    static std::unique_ptr<Destination> open(Target target) {
        if (target.Missing != 0)
            throwSystem("open", target.Shown, target.Missing);
        std::unique_ptr<Destination> dest(new Destination(std::move(target)));
        int folder = dest->target_.Folder.get();
        const char* name = dest->target_.Name.c_str();
        const std::string& shown = dest->target_.Shown;
        struct stat st;
        bool exists = ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && errno != ENOENT)
            throwSystem("open", shown, errno);
        if (exists && S_ISDIR(st.st_mode))
            throwSystem("open", shown, EISDIR);
        // A rename needs no write permission on the file itself; the upload still does. The
        // test opens it for writing (without truncating, without waiting on a FIFO); the
        // descriptor serves when the content must be written in place.
        Descriptor inPlace;
        if (exists) {
            inPlace = Descriptor(
                ::openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (!inPlace.isOpen())
                throwSystem("open", shown, errno);
            if (!S_ISREG(st.st_mode))
                throwSystem("open", shown, EINVAL);
        }

        int err = EEXIST;
        for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
            std::string temp = std::string(kTempPrefix) + randomSuffix();
            dest->fd_ = ::openat(folder, temp.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (dest->fd_ >= 0) {
                dest->temp_ = std::move(temp);
                break;
            }
            err = errno;
        }
        if (dest->fd_ < 0) {
            if (!exists || (err != EACCES && err != EPERM))
                throwSystem("open", shown, err);
            if (::ftruncate(inPlace.get(), 0) != 0)
                throwSystem("open", shown, errno);
            int flags = ::fcntl(inPlace.get(), F_GETFL);
            if (flags >= 0)
                (void)::fcntl(inPlace.get(), F_SETFL, flags & ~O_NONBLOCK);
            dest->fd_ = ::fcntl(inPlace.get(), F_DUPFD_CLOEXEC, 0);
            if (dest->fd_ < 0)
                throwSystem("open", shown, errno);
            return dest;
        }
        if (exists) {
            // The owner first: changing it clears the set-id bits that the mode then restores.
            if (::fchown(dest->fd_, st.st_uid, st.st_gid) != 0)
                (void)::fchown(dest->fd_, static_cast<uid_t>(-1), st.st_gid);
            if (::fchmod(dest->fd_, st.st_mode & 07777) != 0)
                throwSystem("chmod", dest->temp_, errno);
        }
        return dest;
    }

    /// Appends `data`, in pieces of at most 64 KiB.
    void write(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::write(fd_, data.data(), std::min(data.size(), kPiece));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                throwSystem("write", target_.Shown, errno);
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    /// Closes the file and puts the temporary one in the destination's place, in the same
    /// folder, by descriptor.
    void commit() {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0)
            throwSystem("write", target_.Shown, errno);
        if (temp_.empty())
            return;
        int folder = target_.Folder.get();
        if (::renameat(folder, temp_.c_str(), folder, target_.Name.c_str()) != 0)
            throwSystem("rename", temp_, target_.Shown, errno);
        temp_.clear();
    }

private:
    explicit Destination(Target target) : target_(std::move(target)) {}

    Target target_;    // the folder the file lands in, and its name there
    std::string temp_; // the temporary file's name in that folder while it exists
    int fd_ = -1;
};

// Reads the body and stores the first part at `path` (decoded, not yet confined).
Task<void> receive(Exchange& ex, const std::string& path) {
    auto contentType = ex.header("Content-Type");
    auto boundary = contentType ? multipartBoundary(*contentType) : std::nullopt;
    if (!boundary)
        throw Failure("request body is not multipart");

    MultipartReader reader(*boundary);
    std::unique_ptr<char[]> buffer(new char[kPiece]);
    std::string content; // the part's content read but not yet written
    while (!reader.inPart()) {
        std::size_t n = co_await ex.readBody(buffer.get(), kPiece);
        if (n == 0) {
            reader.finish(); // throws: no part, or it ends in its headers
            co_return;
        }
        reader.feed(std::string_view(buffer.get(), n), content);
    }

    auto dest = Destination::open(resolve(ex.config(), path, Reach::Place));
    for (;;) {
        dest->write(content);
        content.clear();
        if (reader.done())
            break;
        std::size_t n = co_await ex.readBody(buffer.get(), kPiece);
        if (n == 0) {
            reader.finish(); // throws: the body ends inside the part
            break;
        }
        reader.feed(std::string_view(buffer.get(), n), content);
    }
    dest->commit();

    try {
        for (std::size_t drained = 0; drained < kMaxDrain;) {
            std::size_t n = co_await ex.readBody(buffer.get(), kPiece);
            if (n == 0)
                break;
            drained += n;
        }
    } catch (const PeerGone&) {
        // The file is stored; the client just did not send the rest.
    }
    co_await ex.reply(200, "ok");
}

} // namespace

Task<void> upload(Exchange& ex) {
    std::string path; // a missing header or a malformed escape: the empty path, the root
    if (auto header = ex.header("tarnu-path"))
        path = percentDecode(*header).value_or("");
    ex.arm("upload", path);
    co_await receive(ex, path);
}

} // namespace tarnu
