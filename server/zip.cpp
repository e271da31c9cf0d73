// Folder archives: zipRPC packs a folder below the shared root into a ZIP archive while it is
// sent. Listing, reading and compressing run on the blocking pool in bounded pieces, and the
// output goes to the response in 4096-byte blocks, each sent before more is produced.
#include "config.hpp"
#include "confine.hpp"
#include "failure.hpp"
#include "handlers.hpp"
#include "lib/block_deflate.hpp"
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
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnu {

namespace {

/// The output buffer: the response gets the archive in blocks of this size.
constexpr std::size_t kOutputBlock = 4096;
/// The compression level of every entry.
constexpr int kLevel = 5;
/// Files are compressed in blocks of this many bytes, several at once on the blocking pool; a
/// smaller file is one block.
constexpr std::size_t kBlock = 512 * 1024;
/// Input bytes one trip gathers (a few blocks for each thread of the pool, some tens of
/// milliseconds of compressing), so a large file takes many trips and the response is fed
/// between them.
constexpr std::size_t kTripBudget = 4 * kBlock;
/// What opening a file counts against that budget, so that a folder of many tiny files still
/// goes in batches of bounded work.
constexpr std::size_t kFileCost = 4 * 1024;
/// Blocks of one trip are shared out among this many pieces of work for the pool.
constexpr std::size_t kWorkPieces = 4;

/// One entry of a listed folder that goes into the archive: a folder to walk, or a file (or a
/// link, read through) to pack.
struct Listed {
    std::string Name;
    bool IsFolder;
    ZipEntryInfo Info; // a folder's own time and mode (a file's are read when it is opened)
};

/// A folder of the archive: its open descriptor, where it lies below the shared root, and its
/// confined path (ending in "/") for messages.
struct Folder {
    Descriptor Fd;
    WalkPlace Place;
    std::string Shown;
};

/// Lists `folder` in byte order of names, each entry with its own status, and keeps what the
/// archive may take: hidden entries are left out when hidden-file skipping is on; named pipes,
/// sockets and devices are always left out, since reading one can block for ever. Links are
/// kept: the link rule is applied when one is opened. An entry that vanishes before its status
/// is read is skipped. Throws when the folder cannot be listed.
std::vector<Listed> archivedEntries(const Config& config, const Folder& folder) {
    DirectoryReader reader(folder.Fd.get());
    if (!reader.isOpen())
        throwSystem("open", folder.Shown, reader.error());
    std::vector<std::string> names;
    while (std::optional<std::string_view> name = reader.next())
        names.emplace_back(*name);
    if (reader.error() != 0)
        throwSystem("readdir", folder.Shown, reader.error());
    std::sort(names.begin(), names.end()); // byte order: B.txt before a.txt

    std::vector<Listed> kept;
    for (std::string& name : names) {
        if (config.SkipHidden && name.front() == '.')
            continue;
        struct stat st;
        if (::fstatat(folder.Fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue; // removed since it was listed
            throwSystem("lstat", folder.Shown + name, errno);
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
    WalkPlace place = folder.Place;
    if (!place.Outside) {
        struct stat st;
        if (::fstat(folder.Fd.get(), &st) != 0)
            throwSystem("stat", folder.Shown, errno);
        place.Above.push_back({st.st_dev, st.st_ino});
    }
    return place;
}

/// The archive of one request: the ZIP writer, the output buffer it fills, and the file being
/// packed. Work that touches the disk or compresses runs on the blocking pool; the response is
/// written from the request's own coroutine. Each trip reads a few blocks of input in order,
/// compresses them at the same time (a block of a large file primed with the 32 KiB before it,
/// so the entry's blocks join into one stream), then adds them to the archive in order.
class ArchiveStream {
public:
    explicit ArchiveStream(Exchange& ex)
        : ex_(ex), writer_([this](std::string_view bytes) { buffered_.append(bytes); }, kLevel) {}

    /// Lists `folder` on the blocking pool (see archivedEntries).
    Task<std::vector<Listed>> list(const Folder& folder) {
        std::vector<Listed> entries;
        // GCC12: co_await-temporary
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
        while (batch.Next < batch.Files.size() || file_.isOpen()) {
            std::vector<Block> blocks;
            std::exception_ptr failure;
            // GCC12: co_await-temporary
            std::function<void()> read = [this, &batch, &blocks, &failure] {
                try {
                    gather(batch, blocks);
                } catch (...) {
                    failure = std::current_exception();
                }
            };
            co_await ex_.offload(std::move(read));
            std::vector<std::function<void()>> compress = compressing(blocks);
            co_await ex_.offloadAll(compress);
            std::function<void()> add = [this, &blocks] { addBlocks(blocks); };
            co_await ex_.offload(std::move(add));
            co_await handOver(false);
            if (failure)
                std::rethrow_exception(failure);
        }
    }

    /// Adds the entry of a folder that holds nothing the archive takes, so that unpacking
    /// makes it too.
    Task<void> packFolder(std::string name, ZipEntryInfo info) {
        // GCC12: co_await-temporary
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
        const Folder* Where;
        std::string Prefix;
        std::vector<Listed> Files;
        std::size_t Next; // the first file not yet opened
    };

    // One block of input on its way into the archive.
    struct Block {
        std::optional<std::pair<std::string, ZipEntryInfo>> Begins; // the entry it begins
        std::string Input;
        std::string History; // up to 32 KiB of the entry's input before this block
        bool Last = false;   // the entry's last block
        DeflatedBlock Output;
    };

    // Runs on the blocking pool: reads up to kTripBudget bytes into blocks, in order, opening
    // the batch's next files as needed. A file's block is held back until the next read shows
    // whether it is the file's last.
    void gather(Batch& b, std::vector<Block>& blocks) {
        std::size_t spent = 0;
        while (spent < kTripBudget) {
            if (!file_.isOpen()) {
                if (b.Next == b.Files.size())
                    return;
                const Listed& entry = b.Files[b.Next++];
                spent += kFileCost;
                path_ = b.Where->Shown + entry.Name;
                // Open and read the first block before the entry begins, so that a file that
                // cannot be read fails the archive before any of its entry is written.
                if (!openFile(*b.Where, entry.Name))
                    continue;
                Block first;
                first.Begins.emplace(b.Prefix + entry.Name, info_);
                first.Input = readBlock();
                spent += first.Input.size();
                held_ = std::move(first);
                if (held_->Input.size() < kBlock)
                    releaseHeld(blocks, true);
                continue;
            }
            std::string input = readBlock();
            spent += input.size();
            if (input.empty()) {
                releaseHeld(blocks, true);
                continue;
            }
            Block next;
            std::string_view before = held_->Input;
            next.History = before.substr(before.size() - std::min(before.size(), kDeflateWindow));
            next.Input = std::move(input);
            releaseHeld(blocks, false);
            held_ = std::move(next);
            if (held_->Input.size() < kBlock)
                releaseHeld(blocks, true);
        }
    }

    // Moves the held block to the trip's blocks; with `last` it ends its file.
    void releaseHeld(std::vector<Block>& blocks, bool last) {
        held_->Last = last;
        blocks.push_back(std::move(*held_));
        held_.reset();
        if (last)
            file_ = Descriptor();
    }

    // The trip's blocks shared out, in runs of about equal input, among pieces of work.
    static std::vector<std::function<void()>> compressing(std::vector<Block>& blocks) {
        std::size_t total = 0;
        for (const Block& b : blocks)
            total += b.Input.size() + kFileCost;
        std::vector<std::function<void()>> work;
        std::size_t share = total / kWorkPieces + 1, from = 0, sum = 0;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            sum += blocks[i].Input.size() + kFileCost;
            if (sum >= share || i + 1 == blocks.size()) {
                work.push_back([&blocks, from, to = i + 1] {
                    for (std::size_t k = from; k < to; ++k) {
                        Block& b = blocks[k];
                        b.Output = deflateBlock(b.Input, b.History, b.Last, kLevel);
                    }
                });
                from = i + 1;
                sum = 0;
            }
        }
        return work;
    }

    // Runs on the blocking pool: adds the compressed blocks to the archive, in order.
    void addBlocks(std::vector<Block>& blocks) {
        for (Block& b : blocks) {
            if (b.Begins)
                writer_.beginEntry(b.Begins->first, b.Begins->second);
            writer_.writeDeflated(b.Output);
            std::string().swap(b.Output.Bytes);
        }
    }

    // Opens the entry `name` of `folder` for reading, by descriptor; a link is resolved with
    // the link rule of confinement. False for an entry left out: a link that leads out of the
    // shared root while link following is off, or something that is no regular file (a link
    // to a pipe, socket or device).
    bool openFile(const Folder& folder, const std::string& name) {
        Descriptor fd(::openat(folder.Fd.get(), name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.isOpen() && errno == ELOOP) {
            Target target;
            try {
                target = resolveEntry(ex_.config(), folder.Place, folder.Fd.get(), name, path_);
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

    // Reads up to kBlock bytes of the open file; fewer only at its end.
    std::string readBlock() {
        if (!scratch_)
            scratch_.reset(new char[kBlock]);
        std::size_t got = 0;
        while (got < kBlock) {
            ssize_t n = ::read(file_.get(), scratch_.get() + got, kBlock - got);
            if (n == 0)
                break;
            if (n > 0)
                got += static_cast<std::size_t>(n);
            else if (errno != EINTR)
                throwSystem("read", path_, errno);
        }
        // Copied out at its own size: a trip can hold hundreds of small files.
        return std::string(scratch_.get(), got);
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
    Descriptor file_;           // the file being packed, between trips
    std::optional<Block> held_; // its block read last, until the next read shows if it ends it
    std::unique_ptr<char[]> scratch_; // where blocks are read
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
        if (!entry.IsFolder) {
            files.push_back(std::move(entry));
            continue;
        }
        co_await archive.packFiles(folder, prefix, std::move(files));
        files.clear();
        Folder sub;
        sub.Shown = folder.Shown + entry.Name + "/";
        sub.Fd = Descriptor(::openat(folder.Fd.get(), entry.Name.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.Fd.isOpen())
            throwSystem("open", sub.Shown, errno);
        sub.Place = placeBelow(folder);
        std::string subprefix = prefix + entry.Name + "/";
        co_await walkZip(archive, sub, std::move(subprefix), entry.Info);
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
    top.Shown = target.Shown + (target.Shown.back() == '/' ? "" : "/");
    if (target.Missing != 0)
        throwSystem("open", top.Shown, target.Missing);
    if (!target.File.isOpen())
        throwSystem("open", top.Shown, target.OpenError);
    if (target.StatusError != 0)
        throwSystem("open", top.Shown, target.StatusError);
    if (!S_ISDIR(target.Status.st_mode))
        throwSystem("open", top.Shown, ENOTDIR);
    // The folder's place: below the folder that holds it, unless the walk stood in it.
    Folder holder{std::move(target.Folder), target.Place, ""};
    top.Place = target.Name == "." ? target.Place : placeBelow(holder);
    top.Fd = std::move(target.File);
    co_await walkZip(archive, top, std::string());
    co_await archive.finish();
}

} // namespace tarnu
