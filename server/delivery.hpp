// File delivery: the file handler behind doContent, with validators, conditional requests,
// content types (from the system's MIME databases) and byte ranges.
#pragma once

#include "confine.hpp"
#include "exchange.hpp"

#include <string>
#include <string_view>
#include <sys/stat.h>

namespace tarnu {

/// Delivers the entry that `target` (resolved with Reach::Content) opened for the decoded
/// request path `requestPath`, or throws why it could not be opened or has no bytes to deliver. The
/// request path only decides the answers that need no file (the index.html and trailing "/"
/// redirects) and the name whose extension gives the type; the bytes come from the target's
/// descriptor alone, or from the cache of small files when the walk took the entry from there.
Task<void> serveFile(Exchange& ex, const std::string& requestPath, Target& target);

/// Reads the system's MIME databases once, before serving.
void loadMimeDatabases();

/// The small files delivery reads whole and keeps for the next request: the calling thread's
/// own (each event loop has one, 1 MiB at most).
SmallFileCache& deliveredFiles();

/// The strong entity tag of the file whose status is `st`, the same on every road.
std::string fileTag(const struct stat& st);

/// The extension of a file name: the text from its last "." ("" when it has none).
std::string_view fileExtension(std::string_view name);

/// A fresh boundary for a multipart/byteranges body: 32 random hexadecimal digits.
std::string byterangesBoundary();

} // namespace tarnu
