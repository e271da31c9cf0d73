// The name of the folder at the top of the shared folder where resumable uploads keep their
// partial files. No road may reach it: confinement refuses it as a segment of any path, and the
// listing and the archive leave it out, hidden-file skipping on or off.
#pragma once

#include <string_view>

namespace tarnu {

inline constexpr std::string_view kStagingFolder = ".tarnu-uploads";

/// True for the staging folder's name, at whatever depth it is met.
inline bool isStagingName(std::string_view name) {
    return name == kStagingFolder;
}

} // namespace tarnu
