// Folder archives: zipRPC packs a folder below the shared root into a ZIP archive while it is
// sent. Listing, reading and compressing run on the blocking pool in bounded pieces, and the
// output goes to the response in 4096-byte blocks, each sent before more is produced.
#include "config.hpp"
#include "confine.hpp"
#include "failure.hpp"
#include "guard.hpp"
#include "handlers.hpp"
#include "lib/path.hpp"
#include "lib/url.hpp"
#include "lib/zip_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarnu {

namespace {

/// The output buffer: the response gets the archive in blocks of this size.
constexpr std::size_t kOutputBlock = 4096;
/// Files are read, and compressed, this many bytes at a time.
constexpr std::size_t kReadPiece = 64 * 1024;
/// Input bytes one trip to the blocking pool may read and compress (a few milliseconds of
/// work), so a large file takes many trips and the response is fed between them.
constexpr std::size_t kTripBudget = 256 * 1024;
/// What opening a file counts against that budget, so that a folder of many tiny files still
/// goes in batches of bounded work.
constexpr std::size_t kFileCost = 4 * 1024;

/// An open file descriptor, closed when it goes.
class FileHandle {
public:
    FileHandle() = default;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

/// One entry of a listed folder that goes into the archive: a folder to walk, or a file (or a
/// link, read through) to pack.
struct Listed {
    std::string name;
    bool isFolder;
    ZipEntryInfo info; // a folder's own time and mode (a file's are read when it is opened)
};

/// Lists `folder` (ending in "/") in byte order of names, each entry with its own status, and
/// keeps what the archive takes: hidden entries are left out when hidden-file skipping is on;
/// with link following off, so is a link whose resolved location lies outside the shared root;
/// named pipes, sockets and devices are always left out, since reading one can block for ever.
/// An entry that vanishes before its status is read is skipped. Throws when the folder cannot
/// be listed.
std::vector<Listed> listFolder(const Config& config, const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        throwSystem("open", folder, errno);
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* d = ::readdir(dir);
        if (!d) {
            if (errno != 0)
                throwSystem("readdir", folder, errno);
            break;
        }
        std::string_view name = d->d_name;
        if (name == "." || name == "..")
            continue;
        names.emplace_back(name);
    }
    std::sort(names.begin(), names.end()); // byte order: B.txt before a.txt

    const std::string& root = config.ResolvedRoot.empty() ? config.Root : config.ResolvedRoot;
    std::vector<Listed> kept;
    for (std::string& name : names) {
        if (config.SkipHidden && name.front() == '.')
            continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue; // removed since it was listed
            throwSystem("lstat", folder + name, errno);
        }
        if (S_ISDIR(st.st_mode)) {
            kept.push_back({std::move(name), true, {st.st_mtim.tv_sec, st.st_mode}});
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (!config.FollowLinks && !isWithin(root, resolveLinks(folder + name)))
                continue;
            kept.push_back({std::move(name), false, {}});
            continue;
        }
        if (S_ISREG(st.st_mode))
            kept.push_back({std::move(name), false, {}});
    }
    return kept;
}

// Work for the pool is named before it is awaited: g++ 12 destroys a lambda with non-trivial
// captures twice when it is converted to the std::function argument inside a co_await.

/// The archive of one request: the ZIP writer, the output buffer it fills, and the file being
/// packed. Work that touches the disk or compresses runs on the blocking pool; the response is
/// written from the request's own coroutine.
class ArchiveStream {
public:
    explicit ArchiveStream(Exchange& ex)
        : ex_(ex), writer_([this](std::string_view bytes) { buffered_.append(bytes); }),
          piece_(new char[kReadPiece]) {}

    /// Lists `folder` on the blocking pool (see listFolder).
    Task<std::vector<Listed>> list(std::string folder) {
        std::vector<Listed> entries;
        std::function<void()> work = [this, &folder, &entries] {
            entries = listFolder(ex_.config(), folder);
        };
        co_await ex_.offload(std::move(work));
        co_return entries;
    }

    /// Packs the files `files` of `folder` under `prefix`, in order, one bounded trip to the
    /// blocking pool at a time, handing the output over between trips. Throws the first
    /// failure, after handing over what the entries before it produced.
    Task<void> packFiles(std::string folder, std::string prefix, std::vector<Listed> files) {
        Batch batch{std::move(folder), std::move(prefix), std::move(files), 0};
        while (batch.next < batch.files.size() || file_.isOpen()) {
            std::exception_ptr failure;
            std::function<void()> work = [this, &batch, &failure] {
                try {
                    packSome(batch);
                } catch (...) {
                    failure = std::current_exception();
                }
            };
            co_await ex_.offload(std::move(work));
            co_await handOver(false);
            if (failure)
                std::rethrow_exception(failure);
        }
    }

    /// Adds the entry of a folder that holds nothing the archive takes, so that unpacking
    /// makes it too.
    Task<void> packFolder(std::string name, ZipEntryInfo info) {
        std::function<void()> work = [this, &name, &info] { writer_.addFolder(name, info); };
        co_await ex_.offload(std::move(work));
        co_await handOver(false);
    }

    /// Finishes the archive (central directory and end record) and hands over every byte.
    Task<void> finish() {
        std::function<void()> work = [this] { writer_.finish(); };
        co_await ex_.offload(std::move(work));
        co_await handOver(true);
    }

private:
    // The files of one folder that go into the archive one after the other.
    struct Batch {
        std::string folder, prefix;
        std::vector<Listed> files;
        std::size_t next; // the first file not yet opened
    };

    // Runs on the blocking pool: reads and compresses up to kTripBudget bytes, opening the
    // batch's next files as needed.
    void packSome(Batch& b) {
        std::size_t spent = 0;
        while (spent < kTripBudget) {
            if (!file_.isOpen()) {
                if (b.next == b.files.size())
                    return;
                const Listed& entry = b.files[b.next++];
                spent += kFileCost;
                path_ = b.folder + entry.name;
                // Open and read the first piece before the entry begins, so that a file that
                // cannot be read fails the archive before any of its entry is written.
                if (!openFile())
                    continue;
                std::size_t n = readPiece();
                writer_.beginEntry(b.prefix + entry.name, info_);
                writer_.write(std::string_view(piece_.get(), n));
                spent += n;
                if (n == 0)
                    file_.reset();
                continue;
            }
            std::size_t n = readPiece();
            if (n == 0) {
                file_.reset(); // the writer closes the entry when the next one begins
                continue;
            }
            writer_.write(std::string_view(piece_.get(), n));
            spent += n;
        }
    }

    // Opens path_ for reading, following a link. False for something that is no regular file
    // (a link to a pipe, socket or device), which is left out like the thing itself.
    bool openFile() {
        struct stat st;
        if (::stat(path_.c_str(), &st) != 0)
            throwSystem("open", path_, errno);
        if (S_ISDIR(st.st_mode))
            throwSystem("read", path_, EISDIR);
        if (!S_ISREG(st.st_mode))
            return false;
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            throwSystem("open", path_, errno);
        file_.reset(fd);
        // The entry may have been replaced since it was examined.
        if (::fstat(fd, &st) != 0)
            throwSystem("stat", path_, errno);
        if (S_ISDIR(st.st_mode))
            throwSystem("read", path_, EISDIR);
        if (!S_ISREG(st.st_mode)) {
            file_.reset();
            return false;
        }
        info_ = {st.st_mtim.tv_sec, st.st_mode};
        return true;
    }

    std::size_t readPiece() {
        for (;;) {
            ssize_t n = ::read(file_.get(), piece_.get(), kReadPiece);
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno != EINTR)
                throwSystem("read", path_, errno);
        }
    }

    // Writes every full block of the output buffer to the response, and with `all` the rest.
    // Each write returns once the socket has taken the bytes, so a slow client holds the
    // producer back.
    Task<void> handOver(bool all) {
        std::size_t at = 0;
        while (buffered_.size() - at >= kOutputBlock) {
            co_await ex_.write(std::string_view(buffered_).substr(at, kOutputBlock));
            at += kOutputBlock;
        }
        if (all && at < buffered_.size()) {
            co_await ex_.write(std::string_view(buffered_).substr(at));
            at = buffered_.size();
        }
        buffered_.erase(0, at);
    }

    Exchange& ex_;
    std::string buffered_; // archive bytes not yet handed to the response
    ZipWriter writer_;
    std::unique_ptr<char[]> piece_;
    FileHandle file_; // the file being packed, between trips
    std::string path_;
    ZipEntryInfo info_; // of the file being packed
};

/// Writes the entries of `folder` (a path ending in "/") and of its subfolders, depth first in
/// byte order of names, each named `prefix` + its path below `folder`. A subfolder (non-empty
/// `prefix`) that holds nothing to pack gets an entry of its own, with `info`.
Task<void> walkZip(ArchiveStream& archive, std::string folder, std::string prefix,
                   ZipEntryInfo info = {}) {
    std::vector<Listed> entries = co_await archive.list(folder);
    if (entries.empty() && !prefix.empty()) {
        co_await archive.packFolder(std::move(prefix), info);
        co_return;
    }

    // Consecutive files go to the pool together; a folder's subtree takes its place in order.
    std::vector<Listed> files;
    for (Listed& entry : entries) {
        if (!entry.isFolder) {
            files.push_back(std::move(entry));
            continue;
        }
        co_await archive.packFiles(folder, prefix, std::move(files));
        files.clear();
        std::string subfolder = folder + entry.name + "/";
        std::string subprefix = prefix + entry.name + "/";
        co_await walkZip(archive, std::move(subfolder), std::move(subprefix), entry.info);
    }
    co_await archive.packFiles(folder, prefix, std::move(files));
}

} // namespace

Task<void> zipRPC(Exchange& ex) {
    std::string zipPath = formValue(ex.rawQuery(), "zipPath");
    std::string zipName = formValue(ex.rawQuery(), "zipName");
    co_await exitPath(ex, "zip", zipPath, [&]() -> Task<void> {
        ArchiveStream archive(ex);
        ex.setHeader("Content-Disposition", attachmentDisposition(zipName + ".zip"));
        std::string folder = checkPath(ex.config(), zipPath);
        if (folder.back() != '/')
            folder += '/';
        co_await walkZip(archive, std::move(folder), std::string());
        co_await archive.finish();
    });
}

} // namespace tarnu
