// Content types: by file extension (built-in table, then the system's MIME databases) and by
// the first bytes of a body (MIME sniffing).
#pragma once

#include <string>
#include <string_view>

namespace tarnu {

/// The type of a body from its first bytes (at most 512 are looked at): a matching signature,
/// else "text/plain; charset=utf-8" when no binary-data byte occurs, else
/// "application/octet-stream".
std::string sniffContentType(std::string_view firstBytes);

} // namespace tarnu
