// The log: standard error, one whole line per event, each written with one write(2) call, so
// lines of concurrent requests never interleave.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnu {

/// Writes "YYYY/MM/DD hh:mm:ss " (local time), the message and a line feed in one write.
void logLine(std::string_view message);

/// Longest value a log line carries whole; a longer one is cut there and marked.
inline constexpr std::size_t kMaxLogValue = 1024;

/// A value taken from a request, made safe for one log line: control bytes become escapes
/// ("\n", "\r", "\t", "\x00", ...), a backslash doubles, and past kMaxLogValue bytes the rest
/// is replaced by "...[N more bytes]".
std::string logValue(std::string_view value);

} // namespace tarnu
