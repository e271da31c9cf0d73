// File delivery: the file handler behind doContent, with validators, conditional requests,
// content types and byte ranges. serveFile and loadMimeDatabases are declared in handlers.hpp.
#pragma once

#include "handlers.hpp"

#include <string>
#include <string_view>
#include <sys/stat.h>

namespace tarnu {

/// An open file descriptor, closed when the owner goes, whichever way the handler ends.
class OpenFile {
  public:
    OpenFile() = default;
    explicit OpenFile(int fd) : fd_(fd) {}
    OpenFile(OpenFile&& other) noexcept : fd_(other.fd_) {
        other.fd_ = -1;
    }
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();
    int get() const {
        return fd_;
    }
    bool isOpen() const {
        return fd_ >= 0;
    }

  private:
    int fd_ = -1;
};

/// Opens `path` for delivery: read-only, and without waiting should it be a FIFO.
OpenFile openForDelivery(const std::string& path);

/// serveFile for a file that the caller has already opened from the same path (`file`, with
/// its status `status`), which spares opening it twice. Answers as serveFile does.
Task<void> serveOpenFile(Exchange& ex, const std::string& requestPath, OpenFile file,
                         const struct stat& status);

/// The extension of a file name: the text from its last "." ("" when it has none).
std::string_view fileExtension(std::string_view name);

/// A fresh boundary for a multipart/byteranges body: 32 random hexadecimal digits.
std::string byterangesBoundary();

} // namespace tarnu
