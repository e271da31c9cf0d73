#include "archive_walk.hpp"

#include "confine.hpp"
#include "failure.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnu {

ArchiveWalk::ArchiveWalk(const Config& config, ArchiveFolder top, std::vector<ArchiveEntry> entries)
    : config_(config) {
    FolderId id = identity(top);
    levels_.push_back({std::move(top), "", {}, std::move(entries), 0, true, id});
}

void ArchiveWalk::fill(Chunk& chunk) {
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

// Advances the walk: lists folders as they are reached, adds the entry of an empty
// subfolder, or opens the next file. False once every folder is done.
bool ArchiveWalk::walkZip(Chunk& chunk, std::size_t& spent) {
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
        const ArchiveEntry& entry = level.Entries[level.Next++];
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
ArchiveWalk::Level ArchiveWalk::subfolder(const Level& level, const ArchiveEntry& entry) {
    Level sub;
    sub.Where.Shown = level.Where.Shown + entry.Name + "/";
    sub.Where.Fd = Descriptor(::openat(level.Where.Fd.get(), entry.Name.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.Where.Fd.isOpen())
        throwSystem("open", sub.Where.Shown, errno);
    sub.Where.Place = placeInside(level.Where.Place, level.Where.Fd.get(), level.Where.Shown);
    sub.Prefix = level.Prefix + entry.Name + "/";
    sub.Info = entry.Info;
    sub.Id = identity(sub.Where);
    return sub;
}

FolderId ArchiveWalk::identity(const ArchiveFolder& folder) {
    struct stat st;
    if (::fstat(folder.Fd.get(), &st) != 0)
        throwSystem("stat", folder.Shown, errno);
    return {st.st_dev, st.st_ino};
}

// The folder a link `name` of `level`'s folder led to (`target`, open for reading) as the
// level `sub`, walked as a folder of that name. False when it is left out: it is one of
// the folders the walk stands in (a loop), or a link before this one led to it already.
bool ArchiveWalk::linkedFolder(const Level& level, const std::string& name, Target& target,
                               Level& sub) {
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
void ArchiveWalk::readPiece(Chunk& chunk) {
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
std::size_t ArchiveWalk::readUpTo(char* to, std::size_t size) {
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

// Opens the entry `name` of `level`'s folder for reading, by descriptor; a link is resolved
// with the link rule of confinement, and one that leads to a folder becomes `linked`, to be
// walked as a folder (see linkedFolder). Skipped for an entry left out: a link that leads
// out of the shared root while link following is off, or nowhere (missing, a loop of
// links), or to something that is no regular file (a pipe, socket or device), or a folder
// linkedFolder leaves out.
ArchiveWalk::Opened ArchiveWalk::openEntry(const Level& level, const std::string& name,
                                           Level& linked) {
    const ArchiveFolder& folder = level.Where;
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

} // namespace tarnu
