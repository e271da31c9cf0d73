// Path confinement: the one gate between a path taken from a request and the file system. A
// request path is resolved once, from the shared root's descriptor, one segment at a time; the
// result is a target made of descriptors, and every road acts on that target alone.
#pragma once

#include "config.hpp"
#include "failure.hpp"
#include "lib/descriptor.hpp"
#include "lib/small_file_cache.hpp"

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace tarnu {

/// The refusal of confinement: the Failure "invalid path", answered as a missing path is, so
/// that a refusal tells nothing about what exists.
class Refused : public Failure {
public:
    Refused() : Failure("invalid path", Fault::Missing) {}
};

/// What a walk is after, which decides what happens at its last segment.
enum class Reach {
    Entry,   ///< the entry itself: a link at the end is the entry, never followed (rm, mv)
    Content, ///< what the entry leads to, opened for reading (delivery, listing, archive)
    Place,   ///< where a file is written: links followed to the end, nothing opened (upload)
    Folders, ///< a folder and its parents: every missing folder is created on the way (mkdirp)
};

/// A folder's identity, as fstat gives it.
struct FolderId {
    dev_t Dev = 0;
    ino_t Ino = 0;
};

/// Where a walk stands below the shared root: the identities of the folders from the root down
/// to the parent of the current one, so that a ".." met later in a link can be checked to lead
/// back to the folder the walk came from, not to wherever that folder has been moved meanwhile.
struct WalkPlace {
    std::vector<FolderId> Above;
    bool Outside = false; ///< left the root through links (link following on only)
};

/// The result of confinement: the entry a request names, as descriptors.
struct Target {
    Descriptor Folder;   ///< the folder that holds Name (O_PATH), or where the walk stopped
    std::string Name;    ///< the entry's name in Folder; "." when Folder is the entry itself
    std::string Shown;   ///< the confined path (shared root + clean request path), for messages
    bool IsRoot = false; ///< the request names the shared root itself
    /// 0 when Folder holds Name; else why the walk could not reach the folder that would hold
    /// it (ENOENT for a missing folder, ENOTDIR, EACCES, ELOOP past the link limit).
    int Missing = 0;
    WalkPlace Place; ///< the position of Folder below the root

    // Reach::Content only.
    Descriptor File;       ///< the entry opened for reading, when it could be
    int OpenError = 0;     ///< why it could not be opened (errno), when it could not
    struct stat Status {}; ///< the entry's status: of File, or of the entry itself (no link)
    int StatusError = 0;   ///< why no status could be read (errno), else 0
    /// The entry's bytes, when a walk given a cache found it there unchanged: then neither
    /// File nor Folder is open, and Status is the entry's own.
    SmallFileCache::Bytes Cached;
};

/// The textual checks alone, touching no file system: the confined path that resolve() walks
/// (shared root + the text's clean form below it), or the Failure "invalid path".
std::string confinedText(const Config& config, std::string_view p);

/// Resolves the request text `p` from the shared root's descriptor (config.RootFd). The URL
/// prefix is removed once from the front of `p`; the rest is cleaned lexically and placed below
/// the shared root even when it begins with "/". Then the walk goes one segment at a time with
/// openat(O_NOFOLLOW): a link is read with readlinkat and followed, a relative target from the
/// link's folder, an absolute one from "/" (within the root: from the root's descriptor).
/// Refuses with the Failure "invalid path" when the text is longer than PATH_MAX or holds a NUL
/// byte, when its clean form leaves the shared root, when hidden-file skipping is on and any
/// segment of `p` begins with ".", or, with link following off, when a link leads out of the
/// shared root (a dangling one too; for Reach::Entry a link met last is the entry itself, which
/// lies in the share wherever it points, and is neither followed nor judged). At most 255 links are
/// followed; at a further one the walk stops as at a missing segment. A missing segment is no
/// refusal: the target then says where the walk stopped.
/// With Reach::Content and a `cache`, a regular file found there unchanged is taken from it
/// (Target::Cached) instead of being opened.
Target resolve(const Config& config, std::string_view p, Reach reach,
               SmallFileCache* cache = nullptr);

/// Resolves the entry `name` of the open folder `folder`, which a walk reached at `place`, for
/// `reach` (reading, by default), with the same link rule; `shown` names it in messages.
Target resolveEntry(const Config& config, const WalkPlace& place, int folder, std::string_view name,
                    std::string shown, Reach reach = Reach::Content);

/// Where the entry a walk reached lies below the shared root: the place of `target`'s folder,
/// and that folder too when it holds the entry under a name.
WalkPlace entryPlace(const Target& target);
/// Where an entry of the open folder `folder`, which lies at `place`, lies: below the folders
/// of `place` and `folder` itself (unless the walk has left the root). `shown` names the folder
/// in failures; throws when its status cannot be read.
WalkPlace placeInside(const WalkPlace& place, int folder, const std::string& shown);

/// Fills Config::RootFd (an O_PATH descriptor of the shared root) and Config::ResolvedRoot (the
/// root resolved through its links) once at start-up. A root that cannot be opened then leaves
/// RootFd at -1: each walk then opens the root for itself, and fails as that opening does.
void openRoot(Config& config);

} // namespace tarnu
