// The log: standard error, one whole line per event, each written with one write(2) call, so
// lines of concurrent requests never interleave.
#pragma once

#include <string_view>

namespace tarnu {

/// Writes "YYYY/MM/DD hh:mm:ss " (local time), the message and a line feed in one write.
void logLine(std::string_view message);

} // namespace tarnu
