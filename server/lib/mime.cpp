// Placeholder sniffer until the full signature table lands.
#include "mime.hpp"

namespace tarnu {

std::string sniffContentType(std::string_view b) {
    if (b.substr(0, 15) == "<!doctype html>")
        return "text/html; charset=utf-8";
    if (b.substr(0, 4) == std::string_view("PK\x03\x04", 4))
        return "application/zip";
    for (unsigned char c : b.substr(0, 512))
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b)
            return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

} // namespace tarnu
