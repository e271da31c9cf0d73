// The names of the folders at the top of the shared folder that the server keeps for itself
// (where resumable uploads keep their partial files, and where WebDAV locks are kept), and the
// one test of which names no road shows. No road may reach the reserved folders: confinement
// refuses them as a segment of any path, and every reading of a folder leaves them out,
// hidden-file skipping on or off.
#pragma once

#include <string_view>

namespace tarnu {

inline constexpr std::string_view kStagingFolder = ".tarnu-uploads";
inline constexpr std::string_view kLockFolder = ".tarnu-locks";

/// True for the name of a folder the server keeps for itself, at whatever depth it is met.
inline bool isReservedName(std::string_view name) {
    return name == kStagingFolder || name == kLockFolder;
}

/// True for a name no listing, archive or WebDAV answer shows: a reserved name always, and a
/// name that begins with "." while hidden entries are skipped (`skipHidden`, -k).
inline bool isHiddenName(std::string_view name, bool skipHidden) {
    return (skipHidden && name.starts_with('.')) || isReservedName(name);
}

} // namespace tarnu
