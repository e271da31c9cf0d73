#include "confine.hpp"

#include "failure.hpp"
#include "lib/directory.hpp"
#include "lib/gcc12_bugs.hpp"
#include "lib/path.hpp"
#include "staging_name.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace tarnu {

namespace {

constexpr int kMaxLinks = 255;
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK: opening a FIFO must not wait for a writer and hold a network thread.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

[[noreturn]] void refuse() {
    throw Refused();
}

// Pushes the segments of `path` onto `pending` so that the first segment is popped first.
void pushSegments(std::vector<std::string>& pending, std::string_view path) {
    std::size_t end = path.size();
    while (true) {
        std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
        std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        if (end > begin)
            pending.emplace_back(path.substr(begin, end - begin));
        if (slash == std::string_view::npos || slash == 0)
            return;
        end = slash;
    }
}

bool sameFolder(const FolderId& a, const struct stat& st) {
    return a.Dev == st.st_dev && a.Ino == st.st_ino;
}

// One walk: the folder it stands in (the root's descriptor, borrowed, or one it opened), where
// that folder lies below the root, and the segments still to walk, the next one last.
class Walker {
public:
    Walker(const Config& config, Reach reach, SmallFileCache* cache = nullptr)
        : config_(config), reach_(reach), cache_(cache) {}

    // Starts at the root. A root that could not be opened at start-up (missing, or not yet
    // searchable) is opened for this walk alone.
    void startAtRoot() {
        rootFd_ = config_.RootFd;
        if (rootFd_ < 0) {
            ownRoot_ = Descriptor(::open(config_.Root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!ownRoot_.isOpen())
                throwSystem("open", config_.Root, errno);
            rootFd_ = ownRoot_.get();
        }
        held_ = Descriptor();
        current_ = rootFd_;
        place_ = WalkPlace();
    }

    // Starts in `folder` (borrowed), standing at `place`.
    void startIn(int folder, const WalkPlace& place) {
        rootFd_ = config_.RootFd;
        if (rootFd_ < 0) {
            ownRoot_ = Descriptor(::open(config_.Root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            rootFd_ = ownRoot_.get();
        }
        held_ = Descriptor();
        current_ = folder;
        place_ = place;
    }

    std::vector<std::string>& pending() { return pending_; }

    // Walks every pending segment and fills `target` (Shown and IsRoot are the caller's).
    void run(Target& target) {
        while (!pending_.empty()) {
            std::string segment = std::move(pending_.back());
            pending_.pop_back();
            if (segment.empty() || segment == ".")
                continue;
            // Folders the server keeps for itself (partial uploads, locks): no road leads there.
            if (isReservedName(segment))
                refuse();
            if (segment == "..") {
                up();
                continue;
            }
            bool last = pending_.empty();
            if (!last || reach_ == Reach::Folders) {
                if (!intoFolder(segment, target))
                    return;
                continue;
            }
            if (!atLast(segment, target))
                return;
        }
        // Every segment walked and the walk stands in the entry itself: the root, a ".." or a
        // link that leads to a folder, or the last folder mkdirp reached.
        settle(target, ".");
        if (reach_ == Reach::Content)
            openForReading(target);
    }

private:
    // The folder the walk stands in as the target's folder, holding `name`.
    void settle(Target& target, std::string name) {
        target.Folder = held_.isOpen() ? std::move(held_) : Descriptor(dupFolder(current_));
        current_ = target.Folder.get();
        target.Name = std::move(name);
        target.Place = place_;
    }

    static int dupFolder(int fd) {
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            throwSystem("dup", "descriptor", errno);
        return copy;
    }

    // Stops the walk at `segment`, which could not be walked for `err`: the target says where.
    // For Reach::Folders the folder that was to be made or entered is missing as well.
    void stopAt(Target& target, const std::string& segment, int err) {
        settle(target, segment);
        target.Missing = pending_.empty() && reach_ != Reach::Folders ? 0 : err;
        if (reach_ == Reach::Content) {
            target.OpenError = err;
            target.StatusError = err;
        }
    }

    // The walk stands in the entry, a folder: open it for reading.
    void openForReading(Target& target) {
        Descriptor file(::openat(target.Folder.get(), ".", kReadFlags | O_DIRECTORY));
        if (!file.isOpen()) {
            target.OpenError = errno;
            if (::fstat(target.Folder.get(), &target.Status) != 0)
                target.StatusError = errno;
            return;
        }
        if (::fstat(file.get(), &target.Status) != 0)
            target.StatusError = errno;
        target.File = std::move(file);
    }

    void stepInto(Descriptor next) {
        if (!place_.Outside) {
            struct stat st;
            if (::fstat(current_, &st) != 0)
                throwSystem("stat", config_.Root, errno);
            place_.Above.push_back({st.st_dev, st.st_ino});
        }
        held_ = std::move(next);
        current_ = held_.get();
    }

    // A ".." met in a link's target: back to the folder the walk came from, checked by its
    // identity. At the root it leads out, which only link following allows.
    void up() {
        if (!place_.Outside && place_.Above.empty()) {
            if (config_.Root == "/")
                return; // ".." never climbs above "/"
            if (!config_.FollowLinks)
                refuse();
            place_.Outside = true;
        }
        Descriptor parent(::openat(current_, "..", kFolderFlags));
        if (!parent.isOpen())
            throwSystem("open", config_.Root, errno);
        if (!place_.Outside) {
            struct stat st;
            if (::fstat(parent.get(), &st) != 0)
                throwSystem("stat", config_.Root, errno);
            // The folder was moved while the walk stood in it.
            if (!sameFolder(place_.Above.back(), st))
                refuse();
            place_.Above.pop_back();
        }
        held_ = std::move(parent);
        current_ = held_.get();
    }

    // Follows the link `name` of the current folder: its target's segments come next. False
    // when the walk must stop at it (beyond the link limit, or it cannot be read).
    bool follow(const std::string& name, Target& target) {
        if (links_ == kMaxLinks) {
            stopAt(target, name, ELOOP);
            return false;
        }
        std::string link;
        if (!readLinkAt(current_, name.c_str(), link)) {
            stopAt(target, name, errno == EINVAL ? ENOTDIR : errno);
            return false;
        }
        ++links_;
        if (link.empty()) {
            stopAt(target, name, ENOENT);
            return false;
        }
        if (link.front() == '/') {
            std::string_view rest = insideRoot(link);
            if (rest.data() != nullptr && rootFd_ >= 0) {
                held_ = Descriptor();
                current_ = rootFd_;
                place_ = WalkPlace();
                pushSegments(pending_, rest);
                return true;
            }
            if (!config_.FollowLinks)
                refuse();
            Descriptor top(::open("/", kFolderFlags));
            if (!top.isOpen())
                throwSystem("open", "/", errno);
            held_ = std::move(top);
            current_ = held_.get();
            place_ = WalkPlace();
            place_.Outside = true;
        }
        pushSegments(pending_, link);
        return true;
    }

    // The part of the absolute link target `link` below the shared root (empty for the root
    // itself), or a null view when it does not lie within the root as written.
    std::string_view insideRoot(std::string_view link) const {
        for (const std::string* root : {&config_.ResolvedRoot, &config_.Root}) {
            if (root->empty() || !isWithin(*root, link))
                continue;
            return *root == "/" ? link : link.substr(root->size());
        }
        return {};
    }

    // Steps into the folder `name`, following links, creating it for Reach::Folders. False
    // when the walk stops there.
    bool intoFolder(const std::string& name, Target& target) {
        for (int attempt = 0;; ++attempt) {
            Descriptor next(::openat(current_, name.c_str(), kFolderFlags));
            if (next.isOpen()) {
                stepInto(std::move(next));
                return true;
            }
            int err = errno;
            if (err == ENOTDIR || err == ELOOP) // a link, or no folder at all
                return follow(name, target);
            if (err == ENOENT && reach_ == Reach::Folders && attempt == 0) {
                // A folder made meanwhile by another request is as good as one made here.
                if (::mkdirat(current_, name.c_str(), 0777) == 0 || errno == EEXIST)
                    continue;
                err = errno;
            }
            stopAt(target, name, err);
            return false;
        }
    }

    // The last segment: what the reach asks of it. False when the walk ends here.
    bool atLast(const std::string& name, Target& target) {
        if (reach_ == Reach::Content) {
            if (cache_ != nullptr && fromCache(name, target))
                return false;
            Descriptor file(::openat(current_, name.c_str(), kReadFlags));
            if (file.isOpen()) {
                settle(target, name);
                if (::fstat(file.get(), &target.Status) != 0)
                    target.StatusError = errno;
                target.File = std::move(file);
                return false;
            }
            int err = errno;
            if (err == ELOOP && isLink(name))
                return follow(name, target);
            settle(target, name);
            target.OpenError = err;
            if (::fstatat(current_, name.c_str(), &target.Status, AT_SYMLINK_NOFOLLOW) != 0)
                target.StatusError = errno;
            return false;
        }
        // The entry itself lies in the share wherever a link there leads, or whether it leads
        // anywhere: removing or renaming it never touches its target.
        if (reach_ == Reach::Entry || !isLink(name)) {
            settle(target, name);
            return false;
        }
        return follow(name, target);
    }

    // The entry `name` of the current folder from the cache, when it holds the entry as it is
    // now. No descriptor is kept: the bytes are all delivery needs.
    bool fromCache(const std::string& name, Target& target) {
        struct stat st;
        if (::fstatat(current_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        SmallFileCache::Bytes bytes = cache_->find(st);
        if (!bytes)
            return false;
        target.Name = name;
        target.Place = place_;
        target.Status = st;
        target.Cached = std::move(bytes);
        return true;
    }

    bool isLink(const std::string& name) const {
        struct stat st;
        return ::fstatat(current_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISLNK(st.st_mode);
    }

    const Config& config_;
    Reach reach_;
    SmallFileCache* cache_;
    Descriptor ownRoot_; // the root, when the walk had to open it itself
    int rootFd_ = -1;
    Descriptor held_;  // the current folder when the walk opened it
    int current_ = -1; // the current folder
    WalkPlace place_;
    std::vector<std::string> pending_;
    int links_ = 0;
};

} // namespace

std::string confinedText(const Config& config, std::string_view p) {
    // A NUL byte would cut a name short in every system call; a text longer than any path the
    // system takes names nothing.
    if (p.find('\0') != std::string_view::npos || p.size() > PATH_MAX)
        refuse();
    // Hidden means every segment, however the text is written: with or without a leading "/",
    // the URL prefix, "." and ".." segments included.
    for (std::string_view rest = p; !rest.empty();) {
        std::size_t slash = rest.find('/');
        if (isHiddenName(rest.substr(0, slash), config.SkipHidden))
            refuse();
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    }
    std::string_view remainder = p;
    if (remainder.starts_with(config.Prefix))
        remainder.remove_prefix(config.Prefix.size());
    std::string candidate =
        remainder.empty() ? config.Root : cleanPath(config.Root + "/" + std::string(remainder));
    if (!isWithin(config.Root, candidate))
        refuse();
    return candidate;
}

Target resolve(const Config& config, std::string_view p, Reach reach, SmallFileCache* cache) {
    Target target;
    target.Shown = confinedText(config, p);
    std::string_view below =
        std::string_view(target.Shown).substr(config.Root == "/" ? 0 : config.Root.size());
    target.IsRoot = below.empty() || below == "/";

    Walker walker(config, reach, cache);
    walker.startAtRoot();
    pushSegments(walker.pending(), below);
    walker.run(target);
    return target;
}

Target resolveEntry(const Config& config, const WalkPlace& place, int folder, std::string_view name,
                    std::string shown, Reach reach) {
    Target target;
    target.Shown = std::move(shown);
    Walker walker(config, reach);
    walker.startIn(folder, place);
    walker.pending().emplace_back(name);
    walker.run(target);
    return target;
}

WalkPlace entryPlace(const Target& target) {
    if (target.Name == ".")
        return target.Place;
    return placeInside(target.Place, target.Folder.get(), target.Shown);
}

WalkPlace placeInside(const WalkPlace& place, int folder, const std::string& shown) {
    WalkPlace inside = place;
    if (!inside.Outside) {
        struct stat st;
        if (::fstat(folder, &st) != 0)
            throwSystem("stat", shown, errno);
        inside.Above.push_back({st.st_dev, st.st_ino});
    }
    return inside;
}

void openRoot(Config& config) {
    char real[PATH_MAX];
    config.ResolvedRoot = ::realpath(config.Root.c_str(), real) ? std::string(real) : config.Root;
    config.RootFd = ::open(config.Root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

} // namespace tarnu
