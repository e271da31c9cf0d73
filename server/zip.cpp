// Folder archives: zipRPC packs a folder below the shared root into a ZIP archive while it is
// sent. The walk, the reading and the compressing run on the blocking pool in chunks of bounded
// work, several at once, while the request's coroutine adds the finished chunks to the archive in
// order and writes the output to the response in 4096-byte blocks.
#include "config.hpp"
#include "confine.hpp"
#include "failure.hpp"
#include "handlers.hpp"
#include "lib/block_deflate.hpp"
#include "lib/descriptor.hpp"
#include "lib/url.hpp"
#include "lib/zip_writer.hpp"
#include "pool_work.hpp"
#include "folder_entries.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarnu {

namespace {

/// The output buffer: the response gets the archive in blocks of this size.
constexpr std::size_t kOutputBlock = 4096;
/// The central directory is handed over in pieces of this size.
constexpr std::size_t kCentralPiece = 64 * 1024;
/// The compression level of every entry.
constexpr int kLevel = 5;
/// Input bytes of one chunk, the work one thread of the blocking pool reads and compresses in
/// one go (some milliseconds of compressing). Small files share a chunk; a larger file spans
/// several, each continuing its stream primed with the 32 KiB of input before it.
constexpr std::size_t kChunkInput = 512 * 1024;
/// What a file or a folder entry counts against a chunk's input, so that a folder of many tiny
/// files still goes in chunks of bounded work.
constexpr std::size_t kFileCost = 4 * 1024;
/// Chunks on their way at once (being read, compressed, or waiting for their turn to be added),
/// each with about 1 MiB of buffers: enough to keep every thread of the pool compressing while
/// the response is written.
constexpr std::size_t kChunksInFlight = 4;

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
/// archive may take: hidden entries are left out (readFolderNames); named pipes,
/// sockets and devices are always left out, since reading one can block for ever. Links are
/// kept: the link rule is applied when one is opened. An entry that vanishes before its status
/// is read is skipped. Throws when the folder cannot be listed.
std::vector<Listed> archivedEntries(const Config& config, const Folder& folder) {
    std::vector<std::string> names = readFolderNames(folder.Fd.get(), folder.Shown, config);
    std::sort(names.begin(), names.end()); // byte order: B.txt before a.txt

    std::vector<Listed> kept;
    for (std::string& name : names) {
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

/// A buffer mapped from the system on its own and unmapped whole: the chunks of an archive go
/// back to the system when it ends, instead of staying behind in the heap as fragments.
class MappedBuffer {
public:
    MappedBuffer() = default;
    explicit MappedBuffer(std::size_t size)
        : data_(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)),
          size_(size) {
        if (data_ == MAP_FAILED) {
            data_ = nullptr;
            throw std::bad_alloc();
        }
    }
    ~MappedBuffer() {
        if (data_ != nullptr)
            ::munmap(data_, size_);
    }
    MappedBuffer(MappedBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    MappedBuffer& operator=(MappedBuffer&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }

    char* get() const { return static_cast<char*>(data_); }
    std::size_t size() const { return size_; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

/// One entry's share of a chunk: a folder entry without bytes, or the next bytes of a file,
/// which begin its entry when they are its first.
struct Piece {
    std::string Name; // the entry it begins, when Begins
    ZipEntryInfo Info;
    bool Begins = false;
    bool IsFolder = false;
    std::size_t From = 0; // its input, in the chunk's input buffer
    std::size_t Size = 0;
    bool Last = false;   // the file's last bytes
    DeflatedView Output; // its compressed bytes, in the chunk's output buffer
};

/// The work of one trip to the blocking pool: the archive's next input, read in order, then
/// compressed, then added to the archive by the request. Its buffers are kept from one chunk to
/// the next.
struct Chunk {
    Chunk() : Input(kDeflateWindow + kChunkInput + 1) {}

    // Where the input begins; the history of a file continued from the chunk before sits in
    // the kDeflateWindow bytes before it.
    char* input() { return Input.get() + kDeflateWindow; }
    void clear() {
        Pieces.clear();
        History = Used = 0;
        Failure = nullptr;
        End = Done = false;
    }

    std::vector<Piece> Pieces;
    MappedBuffer Input; // history, then up to kChunkInput bytes and one read ahead
    std::size_t History = 0;
    std::size_t Used = 0;
    MappedBuffer Output;
    std::exception_ptr Failure; // what stopped the walk after the pieces
    bool End = false;           // the walk is over: no chunk after this one holds anything
    bool Done = false;          // compressed and handed back (set on the request's loop)
};

/// The walk of the folder tree in archive order, depth first in byte order of names, advanced
/// one chunk at a time on the blocking pool (by one piece of work at a time). Subfolders are
/// opened from their folder's descriptor without following links, so a folder swapped for a
/// link meanwhile fails the archive instead of leading it elsewhere. A link to a folder (inside
/// the shared root, or anywhere with link following on) is walked as a folder of the link's
/// name, once per archive, and never into a folder the walk stands in. A subfolder that holds
/// nothing to pack gets an entry of its own.
class ZipWalk {
public:
    /// The walk of `top`, whose entries are already listed.
    ZipWalk(const Config& config, Folder top, std::vector<Listed> entries) : config_(config) {
        FolderId id = identity(top);
        levels_.push_back({std::move(top), "", {}, std::move(entries), 0, true, id});
    }

    /// Reads the archive's next input into `chunk`: pieces of about kChunkInput bytes in all,
    /// and sets its End once the walk is over. Throws what fails; the pieces before it stay.
    void fill(Chunk& chunk) {
        std::size_t spent = 0;
        if (file_.isOpen()) {
            // The open file goes on from the chunk before: its history comes first.
            std::memcpy(chunk.input() - history_.size(), history_.data(), history_.size());
            chunk.History = history_.size();
        }
        for (;;) {
            if (!file_.isOpen()) {
                if (chunk.Used + spent >= kChunkInput)
                    return;
                if (!walkZip(chunk, spent)) {
                    chunk.End = true;
                    return;
                }
                continue;
            }
            readPiece(chunk);
            if (file_.isOpen())
                return; // the chunk is full and the file goes on
        }
    }

private:
    struct Level {
        Folder Where;
        std::string Prefix; // the names of its entries begin with it
        ZipEntryInfo Info;  // the folder's own time and mode
        std::vector<Listed> Entries;
        std::size_t Next = 0;
        bool Read = false; // listed
        FolderId Id{};     // the folder's identity, which a link met below it must not lead to
    };

    // Advances the walk: lists folders as they are reached, adds the entry of an empty
    // subfolder, or opens the next file. False once every folder is done.
    bool walkZip(Chunk& chunk, std::size_t& spent) {
        while (!levels_.empty()) {
            Level& level = levels_.back();
            if (!level.Read) {
                level.Entries = archivedEntries(config_, level.Where);
                level.Read = true;
                if (level.Entries.empty() && !level.Prefix.empty()) {
                    Piece& p = chunk.Pieces.emplace_back();
                    p.Name = std::move(level.Prefix);
                    p.Info = level.Info;
                    p.IsFolder = true;
                    spent += kFileCost;
                    levels_.pop_back();
                    return true;
                }
            }
            if (level.Next == level.Entries.size()) {
                levels_.pop_back();
                continue;
            }
            const Listed& entry = level.Entries[level.Next++];
            spent += kFileCost;
            if (entry.IsFolder) {
                levels_.push_back(subfolder(level, entry));
                continue;
            }
            path_ = level.Where.Shown + entry.Name;
            Level linked;
            Opened opened = openEntry(level, entry.Name, linked);
            if (opened == Opened::File) {
                name_ = level.Prefix + entry.Name;
                begun_ = false;
                return true;
            }
            if (opened == Opened::Folder)
                levels_.push_back(std::move(linked));
        }
        return false;
    }

    // The level of the subfolder `entry` of `level`'s folder.
    static Level subfolder(const Level& level, const Listed& entry) {
        Level sub;
        sub.Where.Shown = level.Where.Shown + entry.Name + "/";
        sub.Where.Fd = Descriptor(::openat(level.Where.Fd.get(), entry.Name.c_str(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.Where.Fd.isOpen())
            throwSystem("open", sub.Where.Shown, errno);
        sub.Where.Place = placeBelow(level.Where);
        sub.Prefix = level.Prefix + entry.Name + "/";
        sub.Info = entry.Info;
        sub.Id = identity(sub.Where);
        return sub;
    }

    static FolderId identity(const Folder& folder) {
        struct stat st;
        if (::fstat(folder.Fd.get(), &st) != 0)
            throwSystem("stat", folder.Shown, errno);
        return {st.st_dev, st.st_ino};
    }

    // The folder a link `name` of `level`'s folder led to (`target`, open for reading) as the
    // level `sub`, walked as a folder of that name. False when it is left out: it is one of
    // the folders the walk stands in (a loop), or a link before this one led to it already.
    bool linkedFolder(const Level& level, const std::string& name, Target& target, Level& sub) {
        FolderId id{target.Status.st_dev, target.Status.st_ino};
        for (const Level& above : levels_)
            if (above.Id.Dev == id.Dev && above.Id.Ino == id.Ino)
                return false;
        if (!linkedOnce_.insert({id.Dev, id.Ino}).second)
            return false;
        sub.Where.Shown = level.Where.Shown + name + "/";
        sub.Where.Place = entryPlace(target);
        sub.Where.Fd = std::move(target.File);
        sub.Prefix = level.Prefix + name + "/";
        sub.Info = {target.Status.st_mtim.tv_sec, target.Status.st_mode};
        sub.Id = id;
        return true;
    }

    // Reads the open file's next bytes into the rest of the chunk, one byte more showing
    // whether the file goes on (that byte then begins its next piece). A file opened in this
    // chunk has its first bytes read in it, so one that cannot be read fails the archive before
    // any of its entry is written.
    void readPiece(Chunk& chunk) {
        std::size_t room = kChunkInput - chunk.Used;
        char* at = chunk.input() + chunk.Used;
        std::size_t got = 0;
        if (carry_) {
            at[got++] = *carry_;
            carry_.reset();
        }
        got += readUpTo(at + got, room + 1 - got);
        bool last = got <= room;
        if (!last) {
            carry_ = at[room];
            got = room;
        }
        Piece& p = chunk.Pieces.emplace_back();
        if (!begun_) {
            p.Name = name_;
            p.Info = info_;
            p.Begins = begun_ = true;
        }
        p.From = chunk.Used;
        p.Size = got;
        p.Last = last;
        chunk.Used += got;
        if (last) {
            file_ = Descriptor();
            history_.clear();
            return;
        }
        // The last kDeflateWindow bytes of the file's input so far prime its next piece.
        history_.append(at, got);
        if (history_.size() > kDeflateWindow)
            history_.erase(0, history_.size() - kDeflateWindow);
    }

    // Reads up to `size` bytes of the open file; fewer only at its end.
    std::size_t readUpTo(char* to, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            ssize_t n = ::read(file_.get(), to + got, size - got);
            if (n == 0)
                break;
            if (n > 0)
                got += static_cast<std::size_t>(n);
            else if (errno != EINTR)
                throwSystem("read", path_, errno);
        }
        return got;
    }

    enum class Opened { Skipped, File, Folder };

    // Opens the entry `name` of `level`'s folder for reading, by descriptor; a link is resolved
    // with the link rule of confinement, and one that leads to a folder becomes `linked`, to be
    // walked as a folder (see linkedFolder). Skipped for an entry left out: a link that leads
    // out of the shared root while link following is off, or nowhere (missing, a loop of
    // links), or to something that is no regular file (a pipe, socket or device), or a folder
    // linkedFolder leaves out.
    Opened openEntry(const Level& level, const std::string& name, Level& linked) {
        const Folder& folder = level.Where;
        Descriptor fd(::openat(folder.Fd.get(), name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.isOpen() && errno == ELOOP) {
            Target target;
            try {
                target = resolveEntry(config_, folder.Place, folder.Fd.get(), name, path_);
            } catch (const Refused&) {
                return Opened::Skipped;
            }
            int err = target.Missing != 0 ? target.Missing : target.OpenError;
            if (!target.File.isOpen() && (err == ENOENT || err == ELOOP || err == ENOTDIR))
                return Opened::Skipped;
            if (!target.File.isOpen())
                throwSystem("open", path_, err != 0 ? err : ENOENT);
            if (target.StatusError == 0 && S_ISDIR(target.Status.st_mode))
                return linkedFolder(level, name, target, linked) ? Opened::Folder : Opened::Skipped;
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
            return Opened::Skipped;
        info_ = {st.st_mtim.tv_sec, st.st_mode};
        file_ = std::move(fd);
        return Opened::File;
    }

    const Config& config_;
    std::vector<Level> levels_;                    // the folders being walked, the innermost last
    std::set<std::pair<dev_t, ino_t>> linkedOnce_; // the folders links have led to
    Descriptor file_;                              // the file being packed, between chunks
    std::string path_;                             // its confined path, for messages
    std::string name_;                             // its entry name
    ZipEntryInfo info_;
    bool begun_ = false;        // its entry has begun
    std::string history_;       // the last kDeflateWindow bytes of its input so far
    std::optional<char> carry_; // its byte read ahead
};

/// Compresses the pieces of `chunk` one after the other, into its output buffer. A failure
/// keeps the pieces before it and is kept with the chunk.
void compress(Chunk& chunk) {
    std::size_t need = 0;
    for (const Piece& p : chunk.Pieces)
        need += p.IsFolder ? 0 : deflatedBound(p.Size);
    // Room for a chunk of whole input in the most pieces it can hold, made once; more only
    // for a chunk beyond that.
    const std::size_t usualRoom = deflatedBound(kChunkInput) + kChunkInput / kFileCost * 128;
    if (need > chunk.Output.size())
        chunk.Output = MappedBuffer(std::max(need, usualRoom));
    char* out = chunk.Output.get();
    for (std::size_t i = 0; i < chunk.Pieces.size(); ++i) {
        Piece& p = chunk.Pieces[i];
        if (p.IsFolder)
            continue;
        // Only a chunk's first piece can continue a file, primed with the history before it.
        std::string_view history;
        if (i == 0 && !p.Begins)
            history = std::string_view(chunk.input() - chunk.History, chunk.History);
        try {
            p.Output = deflateBlockInto(std::string_view(chunk.input() + p.From, p.Size), history,
                                        p.Last, kLevel, out);
        } catch (...) {
            if (!chunk.Failure)
                chunk.Failure = std::current_exception();
            chunk.Pieces.resize(i);
            return;
        }
        out += p.Output.Bytes.size();
    }
}

/// The archive of one request: the ZIP writer, the output buffer it fills, and the chunks on
/// their way. Reading is in order: a chunk is started on the blocking pool once the one before
/// it has been read, and is then compressed there while the next is read on another thread.
/// The request's coroutine adds the chunks to the archive in the order they were started and
/// writes the output to the response, so a slow client holds the producer back.
class ArchiveStream {
public:
    explicit ArchiveStream(Exchange& ex)
        : ex_(ex), work_(ex),
          writer_([this](std::string_view bytes) { buffered_.append(bytes); }, kLevel) {}

    /// Packs everything below `top`, whose own entries are `entries`, finishes the archive
    /// (central directory and end record) and hands over every byte. Throws the first failure,
    /// after handing over what the entries before it produced.
    Task<void> pack(Folder top, std::vector<Listed> entries) {
        walk_.emplace(ex_.config(), std::move(top), std::move(entries));
        std::exception_ptr failure;
        try {
            co_await pump();
        } catch (...) {
            failure = std::current_exception();
        }
        // Chunks still on the pool use this object: stop them early and wait for them.
        cancelled_ = true;
        while (running_ > 0)
            co_await work_.wait();
        if (failure)
            std::rethrow_exception(failure);
        // The central directory goes out in pieces, so that it is not held twice.
        while (!writer_.finishStep(kCentralPiece))
            co_await handOver(false);
        co_await handOver(true);
    }

private:
    // Keeps chunks on their way and adds each to the archive once it and those before it are
    // done, until the walk is over.
    Task<void> pump() {
        for (;;) {
            startChunks();
            if (order_.empty())
                co_return;
            Chunk* chunk = order_.front();
            while (!chunk->Done) {
                co_await work_.wait();
                startChunks();
            }
            order_.pop_front();
            add(*chunk);
            std::exception_ptr failure = chunk->Failure;
            spare_.push_back(chunk);
            co_await handOver(false);
            if (failure)
                std::rethrow_exception(failure);
        }
    }

    // Starts the next chunk when none is being read, the walk goes on and there is room.
    void startChunks() {
        if (reading_ || ended_ || order_.size() >= kChunksInFlight)
            return;
        Chunk* chunk;
        if (spare_.empty()) {
            chunk = chunks_.emplace_back(std::make_unique<Chunk>()).get();
        } else {
            chunk = spare_.back();
            spare_.pop_back();
        }
        chunk->clear();
        order_.push_back(chunk);
        reading_ = true;
        ++running_;
        work_.start([this, chunk] { runChunk(*chunk); });
    }

    // Runs on the blocking pool: reads the chunk, lets the next be started, compresses it.
    // Its last note is its last use of this object.
    void runChunk(Chunk& chunk) {
        if (cancelled_) {
            chunk.End = true;
        } else {
            try {
                walk_->fill(chunk);
            } catch (...) {
                chunk.Failure = std::current_exception();
            }
        }
        bool over = chunk.End || chunk.Failure;
        work_.note([this, over] {
            reading_ = false;
            ended_ = ended_ || over;
        });
        if (!cancelled_)
            compress(chunk);
        work_.note([this, &chunk] {
            chunk.Done = true;
            --running_;
        });
    }

    // Adds the compressed pieces of a chunk to the archive, in order.
    void add(Chunk& chunk) {
        for (const Piece& p : chunk.Pieces) {
            if (p.IsFolder) {
                writer_.addFolder(p.Name, p.Info);
                continue;
            }
            if (p.Begins)
                writer_.beginEntry(p.Name, p.Info);
            writer_.writeDeflated(p.Output);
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
    PoolWork work_;
    std::string buffered_; // archive bytes not yet handed to the response
    ZipWriter writer_;
    std::optional<ZipWalk> walk_;
    std::vector<std::unique_ptr<Chunk>> chunks_; // every chunk made, reused
    std::deque<Chunk*> order_;                   // the chunks on their way, in order
    std::vector<Chunk*> spare_;                  // the chunks free for reuse
    // Set on the request's loop (by notes of the pieces of work, which read cancelled_ alone).
    bool reading_ = false;    // a chunk is being read
    bool ended_ = false;      // the walk is over (or failed): no chunk is started any more
    std::size_t running_ = 0; // chunks whose work has not ended
    std::atomic<bool> cancelled_ = false;
};

} // namespace

Task<void> zipRPC(Exchange& ex) {
    std::string zipPath = formValue(ex.rawQuery(), "zipPath");
    std::string zipName = formValue(ex.rawQuery(), "zipName");
    ex.arm("zip", zipPath);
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

    // The answer is decided here, once the folder is open and listed: whether anything is
    // packed gives the type (an archive without entries is no "application/zip" to the
    // sniffing of its first bytes), so HEAD gets the header GET does without packing
    // anything, and a failure while packing can only cut the archive short.
    std::vector<Listed> entries;
    // GCC12: co_await-temporary
    std::function<void()> list = [&] { entries = archivedEntries(ex.config(), top); };
    co_await ex.offload(std::move(list));
    ex.setHeader("Content-Type", entries.empty() ? "application/octet-stream" : "application/zip");
    ex.commitHeader();
    if (ex.headerOnly())
        co_return;
    ArchiveStream archive(ex);
    co_await archive.pack(std::move(top), std::move(entries));
}

} // namespace tarnu
