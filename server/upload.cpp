// The upload receiver: the first part of a multipart body stored at the path of the
// "tarnu-path" header. The new content goes to a hidden temporary file beside the destination
// and replaces it in one rename once it has arrived whole, so a broken upload loses nothing.
// Where the folder takes no new file but the destination may be written, the content is
// spooled to the system's temporary folder and copied in only once it has arrived whole.
#include "upload.hpp"
#include "config.hpp"
#include "confine.hpp"
#include "dav.hpp"
#include "failure.hpp"
#include "lib/descriptor.hpp"
#include "lib/multipart.hpp"
#include "lib/random_token.hpp"
#include "lib/url.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>

namespace tarnu {

namespace {

// Body pieces are read at most this large: each piece's content is written in one call while
// the next piece is read into a second buffer of the same size.
constexpr std::size_t kPiece = 512 * 1024;
// What is left of the body after the first part is read and dropped up to this much, so that
// the usual closing delimiter does not cost the connection; a longer rest closes it.
constexpr std::size_t kMaxDrain = 64 * 1024;
constexpr std::string_view kTempPrefix = ".tarnu-upload-";

// An anonymous file in the system's temporary folder, gone when closed.
Descriptor openSpool() {
    const char* dir = std::getenv("TMPDIR");
    std::string folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    Descriptor fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.isOpen())
        return fd;
    // A file system without O_TMPFILE: a named file, removed at once.
    std::string name = folder + "/tarnu-upload-XXXXXX";
    fd = Descriptor(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.isOpen())
        throwSystem("open", folder, errno);
    ::unlink(name.c_str());
    return fd;
}

// Writes all of `data` to `fd`; false with errno set on failure.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The file being written. Unless committed, closing it removes the temporary file, so the
// destination keeps its earlier content, or stays absent.
class Destination {
public:
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;
    ~Destination() {
        fd_.close();
        if (!temp_.empty())
            ::unlinkat(target_.Folder.get(), temp_.c_str(), 0);
    }

    /// Prepares the write to `target` (confined): refuses a folder, anything else that is no
    /// regular file (a named pipe would block the opening) and an existing file the process
    /// may not write; creates the temporary file beside the file the write lands in, with the
    /// permission bits 0777 (never set-id or sticky) and owner, where allowed, of an existing
    /// one; spools to the system's temporary folder for a copy in place when the folder lets
    /// no temporary file be created but the file exists and is writable.
    /// The target was resolved with Reach::Place: links are followed to the file the write
    /// lands in, and every step below acts in the target's folder by descriptor.
    static std::unique_ptr<Destination> open(Target resolved) {
        if (resolved.Missing != 0)
            throwSystem("open", resolved.Shown, resolved.Missing);
        std::unique_ptr<Destination> dest(new Destination(std::move(resolved)));
        int folder = dest->target_.Folder.get();
        const char* name = dest->target_.Name.c_str();
        const std::string& target = dest->target_.Shown;
        struct stat st;
        bool exists = ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && errno != ENOENT)
            throwSystem("open", target, errno);
        if (exists && S_ISDIR(st.st_mode))
            throwSystem("open", target, EISDIR);
        if (exists && !S_ISREG(st.st_mode))
            throw Failure("open " + target + ": not a regular file", Fault::Conflict);
        // A rename needs no write permission on the file itself; the upload still does.
        if (exists && ::faccessat(folder, name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
            throwSystem("open", target, errno);

        int err = EEXIST;
        for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
            std::string temp = std::string(kTempPrefix) + randomToken(12, kLowerAlphanumerics);
            dest->fd_ = Descriptor(::openat(
                folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (dest->fd_.isOpen()) {
                dest->temp_ = std::move(temp);
                break;
            }
            err = errno;
        }
        if (!dest->fd_.isOpen()) {
            if (!exists || (err != EACCES && err != EPERM))
                throwSystem("open", target, err);
            dest->fd_ = openSpool();
            dest->inPlace_ = true;
            return dest;
        }
        if (exists) {
            // The owner, where allowed, and the permission bits, never the set-id ones: the
            // content comes from anyone who can reach the server.
            if (::fchown(dest->fd_.get(), st.st_uid, st.st_gid) != 0)
                (void)::fchown(dest->fd_.get(), static_cast<uid_t>(-1), st.st_gid);
            if (::fchmod(dest->fd_.get(), st.st_mode & 0777) != 0)
                throwSystem("chmod", dest->temp_, errno);
        }
        return dest;
    }

    /// Appends `data`.
    void write(std::string_view data) {
        if (!writeAll(fd_.get(), data))
            throwSystem("write", target_.Shown, errno);
    }

    /// Closes the file and puts the temporary one in the destination's place, or copies the
    /// spooled content into the destination.
    void commit() {
        if (inPlace_) {
            copyIntoPlace();
            return;
        }
        if (fd_.close() != 0)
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

    // The whole content has arrived in the spool: only now is the destination emptied and
    // filled. Opened without blocking and checked again, since the entry may have been
    // replaced by a named pipe or a device since it was examined.
    void copyIntoPlace() {
        Descriptor out(::openat(target_.Folder.get(), target_.Name.c_str(),
                                O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!out.isOpen())
            throwSystem("open", target_.Shown, errno);
        struct stat st;
        if (::fstat(out.get(), &st) != 0)
            throwSystem("open", target_.Shown, errno);
        if (!S_ISREG(st.st_mode))
            throw Failure("open " + target_.Shown + ": not a regular file", Fault::Conflict);
        // Written by anyone who can reach the server: no set-id bits. (The kernel clears them
        // too when the writer is not privileged; the owner may lack the right to, and then
        // the kernel's rule holds.)
        if ((st.st_mode & 07000) != 0)
            (void)::fchmod(out.get(), st.st_mode & 0777);
        if (::ftruncate(out.get(), 0) != 0)
            throwSystem("truncate", target_.Shown, errno);
        if (::lseek(fd_.get(), 0, SEEK_SET) != 0)
            throwSystem("seek", target_.Shown, errno);
        std::unique_ptr<char[]> piece(new char[kPiece]);
        for (;;) {
            ssize_t n = ::read(fd_.get(), piece.get(), kPiece);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throwSystem("read", target_.Shown, errno);
            if (n == 0)
                break;
            if (!writeAll(out.get(), std::string_view(piece.get(), static_cast<std::size_t>(n))))
                throwSystem("write", target_.Shown, errno);
        }
        if (out.close() != 0)
            throwSystem("write", target_.Shown, errno);
    }

    Target target_;    // the folder the file lands in, its name there, its confined path
    std::string temp_; // the temporary file's name in that folder while it exists
    Descriptor fd_;    // the temporary file, or the spool
    bool inPlace_ = false;
};

// One piece of the body as read, and the part's content in it: `Held` (bytes held back from
// the piece before, or the decoded content) followed by `Run`, a stretch of `Bytes`.
struct Piece {
    std::unique_ptr<char[]> Bytes{new char[kPiece]};
    std::string Held;
    std::string_view Run;

    // Reads the part's content in the first `size` bytes of Bytes.
    void take(MultipartReader& reader, std::size_t size) {
        Held.clear();
        Run = reader.feedInPlace(std::string_view(Bytes.get(), size), Held);
    }
    void writeTo(Destination& dest) const {
        dest.write(Held);
        dest.write(Run);
    }
};

// Reads what is left of the body after the first part, up to kMaxDrain.
Task<void> drain(Exchange& ex, char* buffer) {
    try {
        for (std::size_t drained = 0; drained < kMaxDrain;) {
            std::size_t n = co_await ex.readBody(buffer, std::min(kPiece, kMaxDrain));
            if (n == 0)
                break;
            drained += n;
        }
    } catch (const PeerGone&) {
        // The file is stored; the client just did not send the rest.
    }
}

// Reads the body and stores the first part at `path` (decoded, not yet confined). The content
// of each piece is written on the blocking pool while the next piece is read.
Task<void> receive(Exchange& ex, const std::string& path) {
    auto contentType = ex.header("Content-Type");
    auto boundary = contentType ? multipartBoundary(*contentType) : std::nullopt;
    if (!boundary)
        throw Failure("request body is not multipart", Fault::MediaType);

    MultipartReader reader(*boundary);
    std::array<Piece, 2> pieces;
    Piece* full = &pieces[0]; // read, its content not yet written
    Piece* next = &pieces[1];
    while (!reader.inPart()) {
        std::size_t n = co_await ex.readBody(full->Bytes.get(), kPiece);
        if (n == 0) {
            reader.finish(); // throws: no part, or it ends in its headers
            co_return;
        }
        full->take(reader, n);
    }

    co_await refuseLockedChangeAside(ex, path, false); // a WebDAV client's lock holds too
    auto dest = Destination::open(resolve(ex.config(), path, Reach::Place));
    while (!reader.done()) {
        // GCC12: co_await-temporary
        std::function<void()> write = [&dest, full] { full->writeTo(*dest); };
        std::size_t n = co_await ex.readBodyWhile(next->Bytes.get(), kPiece, write);
        if (n == 0)
            reader.finish(); // throws: the body ends inside the part
        next->take(reader, n);
        std::swap(full, next);
    }
    // Closing the file and renaming it over an earlier one may wait for the disk too.
    std::function<void()> last = [&dest, full] {
        full->writeTo(*dest);
        dest->commit();
    };
    co_await ex.offload(std::move(last));

    co_await drain(ex, next->Bytes.get());
    co_await ex.reply(200, "ok");
}

} // namespace

Task<void> upload(Exchange& ex) {
    std::string path; // a missing header or a malformed escape: the empty path, the root
    if (auto header = ex.header("tarnu-path"))
        path = percentDecode(*header).value_or("");
    ex.arm("upload", path);
    try {
        co_await receive(ex, path);
    } catch (const MultipartError& e) {
        throw Failure(e.what(), Fault::Request); // a body that is no multipart form
    }
}

} // namespace tarnu
