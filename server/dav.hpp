// WebDAV on every address under the URL prefix: the methods file managers, davfs2 and rclone
// use to browse and change the shared folder, through the same confinement as every road.
#pragma once

#include "exchange.hpp"

#include <string_view>

namespace tarnu {

struct Config;

/// True for the methods WebDAV answers (OPTIONS included); GET and HEAD stay with delivery.
bool isDavMethod(std::string_view method);

/// Answers a WebDAV method for an address inside the URL prefix (doContent's road).
Task<void> davRequest(Exchange& ex);

/// Throws the Failure "locked" when a WebDAV lock covers the decoded request path
/// `requestPath`, or (with `tree`) anything below it: the page's changes respect locks too.
void refuseLockedChange(const Config& config, std::string_view requestPath, bool tree);
/// refuseLockedChange for `ex`: on its loop when no lock was ever taken over the share (one
/// openat tells), else on the blocking pool.
Task<void> refuseLockedChangeAside(Exchange& ex, std::string_view requestPath, bool tree);

} // namespace tarnu
