// Folder archives: zipRPC packs a folder below the shared root into a ZIP archive while it is
// sent. Listing, reading and compressing run on the blocking pool in bounded pieces, and the
// output goes to the response in 4096-byte blocks, each sent before more is produced.
#include "config.hpp"
#include "confine.hpp"
#include "failure.hpp"
#include "handlers.hpp"
#include "lib/descriptor.hpp"
#include "lib/directory.hpp"
#include "lib/url.hpp"
#include "lib/zip_writer.hpp"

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

/// One entry of a listed folder that goes into the archive: a folder to walk, or a file (or a
/// link, read through) to pack.
struct Listed {
    std::string name;
    bool isFolder;
    ZipEntryInfo info; // a folder's own time and mode (a file's are read when it is opened)
};

/// A folder of the archive: its open descriptor, where it lies below the shared root, and its
/// confined path (ending in "/") for messages.
struct Folder {
    Descriptor fd;
    WalkPlace place;
    std::string shown;
};

/// Lists `folder` in byte order of names, each entry with its own status, and keeps what the
/// archive may take: hidden entries are left out when hidden-file skipping is on; named pipes,
/// sockets and devices are always left out, since reading one can block for ever. Links are
/// kept: the link rule is applied when one is opened. An entry that vanishes before its status
/// is read is skipped. Throws when the folder cannot be listed.
std::vector<Listed> archivedEntries(const Config& config, const Folder& folder) {
    DirectoryReader reader(folder.fd.get());
    if (!reader.isOpen())
        throwSystem("open", folder.shown, reader.error());
    std::vector<std::string> names;
    while (std::optional<std::string_view> name = reader.next())
        names.emplace_back(*name);
    if (reader.error() != 0)
        throwSystem("readdir", folder.shown, reader.error());
    std::sort(names.begin(), names.end()); // byte order: B.txt before a.txt

    std::vector<Listed> kept;
    for (std::string& name : names) {
        if (config.SkipHidden && name.front() == '.')
            continue;
        struct stat st;
        if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue; // removed since it was listed
            throwSystem("lstat", folder.shown + name, errno);
        }
        if (S_ISDIR(st.st_mode))
            kept.push_back({std::move(name), true, {st.st_mtim.tv_sec, st.st_mode}});
        else if (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode))
            kept.push_back({std::move(name), false, {}});
    }
    return kept;
}

/// Where an entry of `folder` lies: below the folders above it and the folder itself.
WalkPlace placeBelow(const Folder& folder) {
    WalkPlace place = folder.place;
    if (!place.Outside) {
        struct stat st;
        if (::fstat(folder.fd.get(), &st) != 0)
            throwSystem("stat", folder.shown, errno);
        place.Above.push_back({st.st_dev, st.st_ino});
    }
    return place;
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

    /// Lists `folder` on the blocking pool (see archivedEntries).
    Task<std::vector<Listed>> list(const Folder& folder) {
        std::vector<Listed> entries;
        std::function<void()> work = [this, &folder, &entries] {
            entries = archivedEntries(ex_.config(), folder);
        };
        co_await ex_.offload(std::move(work));
        co_return entries;
    }

    /// Packs the files `files` of `folder` under `prefix`, in order, one bounded trip to the
    /// blocking pool at a time, handing the output over between trips. Throws the first
    /// failure, after handing over what the entries before it produced.
    Task<void> packFiles(const Folder& folder, std::string prefix, std::vector<Listed> files) {
        Batch batch{&folder, std::move(prefix), std::move(files), 0};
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
        const Folder* folder;
        std::string prefix;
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
                path_ = b.folder->shown + entry.name;
                // Open and read the first piece before the entry begins, so that a file that
                // cannot be read fails the archive before any of its entry is written.
                if (!openFile(*b.folder, entry.name))
                    continue;
                std::size_t n = readPiece();
                writer_.beginEntry(b.prefix + entry.name, info_);
                writer_.write(std::string_view(piece_.get(), n));
                spent += n;
                if (n == 0)
                    file_ = Descriptor();
                continue;
            }
            std::size_t n = readPiece();
            if (n == 0) {
                file_ = Descriptor(); // the writer closes the entry when the next one begins
                continue;
            }
            writer_.write(std::string_view(piece_.get(), n));
            spent += n;
        }
    }

    // Opens the entry `name` of `folder` for reading, by descriptor; a link is resolved with
    // the link rule of confinement. False for an entry left out: a link that leads out of the
    // shared root while link following is off, or something that is no regular file (a link
    // to a pipe, socket or device).
    bool openFile(const Folder& folder, const std::string& name) {
        Descriptor fd(::openat(folder.fd.get(), name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.isOpen() && errno == ELOOP) {
            Target target;
            try {
                target = resolveEntry(ex_.config(), folder.place, folder.fd.get(), name,
                                      path_);
            } catch (const Refused&) {
                return false;
            }
            int err = target.Missing != 0 ? target.Missing : target.OpenError;
            if (!target.File.isOpen())
                throwSystem("open", path_, err != 0 ? err : ENOENT);
            fd = std::move(target.File);
        } else if (!fd.isOpen()) {
            throwSystem("open", path_, errno);
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0)
            throwSystem("stat", path_, errno);
        if (S_ISDIR(st.st_mode))
            throwSystem("read", path_, EISDIR);
        if (!S_ISREG(st.st_mode))
            return false;
        info_ = {st.st_mtim.tv_sec, st.st_mode};
        file_ = std::move(fd);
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
    Descriptor file_; // the file being packed, between trips
    std::string path_;
    ZipEntryInfo info_; // of the file being packed
};

/// Writes the entries of `folder` and of its subfolders, depth first in byte order of names,
/// each named `prefix` + its path below `folder`. Subfolders are opened from their folder's
/// descriptor without following links, so a folder swapped for a link meanwhile fails the
/// archive instead of leading it elsewhere. A subfolder (non-empty `prefix`) that holds nothing
/// to pack gets an entry of its own, with `info`.
Task<void> walkZip(ArchiveStream& archive, const Folder& folder, std::string prefix,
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
        Folder sub;
        sub.shown = folder.shown + entry.name + "/";
        sub.fd = Descriptor(::openat(folder.fd.get(), entry.name.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.fd.isOpen())
            throwSystem("open", sub.shown, errno);
        sub.place = placeBelow(folder);
        std::string subprefix = prefix + entry.name + "/";
        co_await walkZip(archive, sub, std::move(subprefix), entry.info);
    }
    co_await archive.packFiles(folder, prefix, std::move(files));
}

} // namespace

Task<void> zipRPC(Exchange& ex) {
    std::string zipPath = formValue(ex.rawQuery(), "zipPath");
    std::string zipName = formValue(ex.rawQuery(), "zipName");
    ex.arm("zip", zipPath);
    ArchiveStream archive(ex);
    ex.setHeader("Content-Disposition", attachmentDisposition(zipName + ".zip"));
    Target target = resolve(ex.config(), zipPath, Reach::Content);
    Folder top;
    top.shown = target.Shown + (target.Shown.back() == '/' ? "" : "/");
    if (target.Missing != 0)
        throwSystem("open", top.shown, target.Missing);
    if (!target.File.isOpen())
        throwSystem("open", top.shown, target.OpenError);
    if (target.StatusError != 0)
        throwSystem("open", top.shown, target.StatusError);
    if (!S_ISDIR(target.Status.st_mode))
        throwSystem("open", top.shown, ENOTDIR);
    // The folder's place: below the folder that holds it, unless the walk stood in it.
    Folder holder{std::move(target.Folder), target.Place, ""};
    top.place = target.Name == "." ? target.Place : placeBelow(holder);
    top.fd = std::move(target.File);
    co_await walkZip(archive, top, std::string());
    co_await archive.finish();
}

} // namespace tarnu
