// File delivery: the file handler behind doContent, with validators, conditional requests,
// content types and byte ranges. serveFile and loadMimeDatabases are declared in handlers.hpp.
#pragma once

#include "handlers.hpp"

#include <string>
#include <string_view>

namespace tarnu {

/// The extension of a file name: the text from its last "." ("" when it has none).
std::string_view fileExtension(std::string_view name);

/// A fresh boundary for a multipart/byteranges body: 32 random hexadecimal digits.
std::string byterangesBoundary();

} // namespace tarnu
