// The content-type sniffer: looks at 512 bytes at most, always names a well-formed type, and
// falls back to plain text or octet-stream exactly by the presence of binary-data bytes.
#include "check.hpp"
#include "lib/mime.hpp"

#include <string>

using namespace tarnu;
using fuzz::shown;

namespace {

constexpr std::size_t kSniffLength = 512;

bool isBinaryDataByte(unsigned char c) {
    // Control bytes other than tab, line feed, form feed, carriage return and escape (0x09, 0x0A,
    // 0x0C, 0x0D, 0x1B).
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool isTokenChar(unsigned char c) {
    // Visible ASCII without the separators; '/' is among them, so an essence with a second slash
    // fails.
    return c > 0x20 && c < 0x7F &&
           std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
               std::string_view::npos;
}

// "type/subtype", optionally followed by "; name=value".
bool wellFormedType(std::string_view type) {
    // For example "text/plain; charset=utf-8" splits into the essence "text/plain" and the
    // parameters " charset=utf-8", which are printable and hold an "=".
    std::size_t semi = type.find(';');
    std::string_view essence = type.substr(0, semi);
    std::size_t slash = essence.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size())
        return false;
    for (std::size_t i = 0; i < essence.size(); ++i)
        if (i != slash && !isTokenChar(static_cast<unsigned char>(essence[i])))
            return false;
    if (semi == std::string_view::npos)
        return true;
    std::string_view params = type.substr(semi + 1);
    for (unsigned char c : params)
        if (c < 0x20 || c >= 0x7F)
            return false;
    return params.find('=') != std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string type = sniffContentType(bytes);
    std::string about = shown(bytes.substr(0, 64)) + " sniffed as " + shown(type);
    FUZZ_CHECK(wellFormedType(type), about);

    std::string_view head = bytes.substr(0, kSniffLength);
    FUZZ_CHECK(sniffContentType(head) == type, about + ": bytes past 512 changed the answer");
    // Appending bytes, a binary-data byte among them, must not change the answer once 512 bytes
    // are already there; shorter inputs are exempt.
    FUZZ_CHECK(sniffContentType(std::string(bytes) + "tail\x01") == type || size < kSniffLength,
               about);

    bool binary = false;
    for (unsigned char c : head)
        binary = binary || isBinaryDataByte(c);
    // A byte-order mark lets text/plain stand even with binary-data bytes, so the check below is
    // skipped for it.
    bool bom = head.starts_with("\xFE\xFF") || head.starts_with("\xFF\xFE") ||
               head.starts_with("\xEF\xBB\xBF");
    if (type == "application/octet-stream")
        FUZZ_CHECK(binary, about + " without a binary-data byte");
    if (type == "text/plain; charset=utf-8" && !bom)
        FUZZ_CHECK(!binary, about + " despite a binary-data byte");
    // An empty input must be named plain text.
    if (size == 0)
        FUZZ_CHECK(type == "text/plain; charset=utf-8", about);
    return 0;
}
