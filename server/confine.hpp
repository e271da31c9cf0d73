// Path confinement: the one gate between a path taken from a request and the file system.
#pragma once

#include "config.hpp"

#include <string>
#include <string_view>

namespace tarnu {

/// Maps the request text `p` to an absolute, lexically clean path within the shared root (not
/// resolved through links). The URL prefix is removed once from the front of `p` if present;
/// the rest is placed below the shared root even when it begins with "/". Refuses with the
/// Failure "invalid path" when the result leaves the shared root, when hidden-file skipping is
/// on and `p` contains "/.", or, with link following off, when the result resolved through its
/// links leaves the (resolved) shared root. Does not test that the result exists.
std::string checkPath(const Config& config, std::string_view p);

/// Resolves the symbolic links of `absolutePath` by walking it from "/" one segment at a time,
/// following at most 255 links. The walk stops at the first segment that does not exist or
/// cannot be examined (or at a link beyond the limit): the result is then the place reached
/// followed by that segment and every segment not yet walked, unchanged. Never fails.
std::string resolveLinks(std::string_view absolutePath);

/// Resolves the shared root once at start-up: fills Config::ResolvedRoot, and
/// Config::RootLinks with the links followed when the whole root existed (else -1), so later
/// walks can start from the resolved root.
void resolveRoot(Config& config);

} // namespace tarnu
