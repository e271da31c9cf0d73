// The names of the folders at the top of the shared folder that the server keeps for itself:
// where resumable uploads keep their partial files, and where WebDAV locks are kept. No road
// may reach them: confinement refuses them as a segment of any path, and the listing, the
// archive and WebDAV leave them out, hidden-file skipping on or off.
#pragma once

#include <string_view>

namespace tarnu {

inline constexpr std::string_view kStagingFolder = ".tarnu-uploads";
inline constexpr std::string_view kLockFolder = ".tarnu-locks";

/// True for the name of a folder the server keeps for itself, at whatever depth it is met.
inline bool isReservedName(std::string_view name) {
    return name == kStagingFolder || name == kLockFolder;
}

} // namespace tarnu
