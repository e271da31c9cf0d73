// The name of the folder at the top of the shared folder where resumable uploads keep their
// partial files, and the one test of which names no road shows. No road may reach the staging
// folder: confinement refuses it as a segment of any path, and every reading of a folder leaves
// it out, hidden-file skipping on or off.
#pragma once

#include <string_view>

namespace tarnu {

inline constexpr std::string_view kStagingFolder = ".tarnu-uploads";

/// True for the staging folder's name, at whatever depth it is met.
inline bool isStagingName(std::string_view name) {
    return name == kStagingFolder;
}

/// True for a name no listing, archive or WebDAV answer shows: a reserved name always, and a
/// name that begins with "." while hidden entries are skipped (`skipHidden`, -k).
inline bool isHiddenName(std::string_view name, bool skipHidden) {
    return (skipHidden && name.starts_with('.')) || isStagingName(name);
}

} // namespace tarnu
