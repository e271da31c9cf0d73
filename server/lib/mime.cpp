#include "mime.hpp"
#include "descriptor.hpp"
#include "gcc12_bugs.hpp"
#include "text.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tarnu {

namespace {

//------------------------------------------------------------------ sniffing

using Bytes = std::string_view;

unsigned char at(Bytes b, std::size_t i) {
    return static_cast<unsigned char>(b[i]);
}

bool startsWith(Bytes b, Bytes pattern, std::size_t offset = 0) {
    return b.size() >= offset + pattern.size() && b.substr(offset, pattern.size()) == pattern;
}

bool isBinaryDataByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// An HTML signature: after leading white space, `tag` in any ASCII case, then a space or ">".
bool matchesHtmlTag(Bytes b, std::string_view tag) {
    std::size_t i = 0;
    while (i < b.size() && isHtmlSpace(b[i]))
        ++i;
    if (b.size() < i + tag.size() + 1)
        return false;
    for (std::size_t k = 0; k < tag.size(); ++k)
        if (asciiLower(b[i + k]) != asciiLower(tag[k]))
            return false;
    char terminator = b[i + tag.size()];
    return terminator == ' ' || terminator == '>';
}

bool matchesAfterWhitespace(Bytes b, Bytes pattern) {
    std::size_t i = 0;
    while (i < b.size() && isHtmlSpace(b[i]))
        ++i;
    return startsWith(b, pattern, i);
}

// "RIFF", four bytes of any value, then `form`.
bool isRiff(Bytes b, Bytes form) {
    return startsWith(b, "RIFF") && startsWith(b, form, 8);
}

std::uint32_t bigEndian32(Bytes b, std::size_t i) {
    return (std::uint32_t{at(b, i)} << 24) | (std::uint32_t{at(b, i + 1)} << 16) |
           (std::uint32_t{at(b, i + 2)} << 8) | std::uint32_t{at(b, i + 3)};
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool isMp4(Bytes b) {
    if (b.size() < 12)
        return false;
    std::uint32_t boxSize = bigEndian32(b, 0);
    if (b.size() < boxSize || boxSize % 4 != 0)
        return false;
    if (b.substr(4, 4) != "ftyp")
        return false;
    if (b.substr(8, 3) == "mp4")
        return true;
    for (std::size_t read = 16; read < boxSize; read += 4)
        if (b.substr(read, 3) == "mp4")
            return true;
    return false;
}

// The size in bytes of the EBML variable-length integer at b[i]: one more than the number of
// leading zero bits of its first byte, at most 8.
std::size_t vintSize(Bytes b, std::size_t i) {
    unsigned mask = 0x80;
    std::size_t size = 1;
    while (size < 8 && size < b.size() && (at(b, i) & mask) == 0) {
        mask >>= 1;
        ++size;
    }
    return size;
}

// An EBML document whose DocType element, within the first 38 bytes, is "webm" (after any
// zero padding).
bool isWebm(Bytes b) {
    if (!startsWith(b, "\x1A\x45\xDF\xA3"))
        return false;
    for (std::size_t i = 4; i < b.size() && i < 38; ++i) {
        if (i + 1 >= b.size() || at(b, i) != 0x42 || at(b, i + 1) != 0x82)
            continue;
        i += 2;
        if (i >= b.size())
            break;
        i += vintSize(b, i);
        if (i + 4 >= b.size())
            break;
        while (i < b.size() && at(b, i) == 0x00)
            ++i;
        return startsWith(b, "webm", i);
    }
    return false;
}

// An MPEG audio Layer III frame header at b[s]: sync bits, a defined version, a bit rate
// index other than "bad" and a defined sample rate.
bool isMp3Header(Bytes b, std::size_t s) {
    if (b.size() < s + 4)
        return false;
    if (at(b, s) != 0xFF || (at(b, s + 1) & 0xE0) != 0xE0)
        return false;
    unsigned version = (at(b, s + 1) & 0x18) >> 3;
    unsigned layer = (at(b, s + 1) & 0x06) >> 1;
    unsigned bitRate = (at(b, s + 2) & 0xF0) >> 4;
    unsigned sampleRate = (at(b, s + 2) & 0x0C) >> 2;
    return version != 1 && layer == 1 && bitRate != 15 && sampleRate != 3;
}

// The length of the Layer III frame whose header is at b[s]. Version 3 is MPEG-1, 2 is
// MPEG-2 and 0 is MPEG-2.5, which share the lower bit rates, half as many samples per frame
// and halved (quartered) sample rates.
std::size_t mp3FrameSize(Bytes b, std::size_t s) {
    static constexpr std::uint32_t kMpeg1Rates[16] = {
        0,      32000,  40000,  48000,  56000,  64000,  80000,  96000,
        112000, 128000, 160000, 192000, 224000, 256000, 320000, 0};
    static constexpr std::uint32_t kMpeg2Rates[16] = {0,      8000,   16000,  24000, 32000, 40000,
                                                      48000,  56000,  64000,  80000, 96000, 112000,
                                                      128000, 144000, 160000, 0};
    static constexpr std::uint32_t kMpeg1SampleRates[4] = {44100, 48000, 32000, 0};
    unsigned version = (at(b, s + 1) & 0x18) >> 3;
    unsigned bitRateIndex = (at(b, s + 2) & 0xF0) >> 4;
    bool isMpeg1 = version == 3;
    std::uint32_t bitRate = isMpeg1 ? kMpeg1Rates[bitRateIndex] : kMpeg2Rates[bitRateIndex];
    std::uint32_t sampleRate = kMpeg1SampleRates[(at(b, s + 2) & 0x0C) >> 2];
    if (!isMpeg1)
        sampleRate /= version == 2 ? 2 : 4;
    unsigned pad = (at(b, s + 2) & 0x02) >> 1;
    std::uint32_t scale = isMpeg1 ? 144 : 72;
    std::size_t size = sampleRate == 0 ? 0 : std::size_t{bitRate} * scale / sampleRate;
    return size + pad;
}

// Two consecutive MPEG audio frames from the first byte.
bool isMp3WithoutId3(Bytes b) {
    if (!isMp3Header(b, 0))
        return false;
    std::size_t skipped = mp3FrameSize(b, 0);
    if (skipped < 4 || skipped > b.size())
        return false;
    return isMp3Header(b, skipped);
}

// The signatures that a text file could carry by chance (an Embedded OpenType font is
// recognised by "LP" at offset 34) count only for a header that is binary anyway.
bool isEmbeddedOpenType(Bytes b, bool hasBinaryData) {
    return hasBinaryData && startsWith(b, "LP", 34);
}

struct Signature {
    Bytes Pattern;
    const char* Type;
};

using namespace std::string_view_literals;

// Exact prefixes, in the order of the standard's tables: scriptable types are handled
// before, patterns with gaps and algorithms in between, as `sniffContentType` shows.
/// The system's MIME databases are a few hundred kilobytes.
constexpr std::size_t kMaxDatabaseBytes = 16 << 20;

constexpr Signature kByteOrderMarks[] = {
    {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
};

constexpr Signature kImageSignatures[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"\x89PNG\r\n\x1A\n"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "image/jpeg"},
};

constexpr Signature kMediaSignatures[] = {
    {".snd"sv, "audio/basic"},
    {"ID3"sv, "audio/mpeg"},
    {"OggS\x00"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
};

constexpr Signature kArchiveAndFontSignatures[] = {
    {"\x1F\x8B\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x00"
     "asm"sv,
     "application/wasm"},
};

constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

template <std::size_t N>
const char* firstMatch(Bytes b, const Signature (&table)[N]) {
    for (const Signature& s : table)
        if (startsWith(b, s.Pattern))
            return s.Type;
    return nullptr;
}

//------------------------------------------------------------------ extension table

constexpr std::pair<std::string_view, std::string_view> kBuiltinTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

ExtensionTypes& systemTypes() {
    static ExtensionTypes types;
    return types;
}

// Text types from the databases carry no charset; the files shared here are read as UTF-8.
std::string withCharset(std::string_view type) {
    std::string out(type);
    if (out.starts_with("text/") && out.find(';') == std::string::npos)
        out += "; charset=utf-8";
    return out;
}

std::vector<std::string_view> splitFields(std::string_view line, char separator) {
    std::vector<std::string_view> fields;
    while (true) {
        std::size_t end = line.find(separator);
        fields.push_back(line.substr(0, end));
        if (end == std::string_view::npos)
            return fields;
        line.remove_prefix(end + 1);
    }
}

template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        fn(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

std::optional<std::string> readFile(const std::string& path) {
    WholeFile file = readWholeFile(path, kMaxDatabaseBytes);
    if (file.Error != 0)
        return std::nullopt;
    return std::move(file.Text);
}

} // namespace

std::string sniffContentType(std::string_view firstBytes) {
    Bytes b = firstBytes.substr(0, 512);
    for (std::string_view tag : kHtmlTags)
        if (matchesHtmlTag(b, tag))
            return "text/html; charset=utf-8";
    if (matchesAfterWhitespace(b, "<?xml"))
        return "text/xml; charset=utf-8";
    if (startsWith(b, "%PDF-"))
        return "application/pdf";
    if (startsWith(b, "%!PS-Adobe-"))
        return "application/postscript";
    // The byte-order mark patterns are four bytes long, the last bytes of any value.
    if (const char* type = firstMatch(b, kByteOrderMarks); type && b.size() >= 4)
        return type;
    if (const char* type = firstMatch(b, kImageSignatures))
        return type;
    if (isRiff(b, "WEBPVP"))
        return "image/webp";
    if (const char* type = firstMatch(b, kMediaSignatures))
        return type;
    if (startsWith(b, "FORM") && startsWith(b, "AIFF", 8))
        return "audio/aiff";
    if (isRiff(b, "AVI "))
        return "video/avi";
    if (isRiff(b, "WAVE"))
        return "audio/wave";
    if (isMp4(b))
        return "video/mp4";
    if (isWebm(b))
        return "video/webm";
    if (isMp3WithoutId3(b))
        return "audio/mpeg";
    if (const char* type = firstMatch(b, kArchiveAndFontSignatures))
        return type;
    bool hasBinaryData = false;
    for (char c : b)
        hasBinaryData = hasBinaryData || isBinaryDataByte(static_cast<unsigned char>(c));
    if (isEmbeddedOpenType(b, hasBinaryData))
        return "application/vnd.ms-fontobject";
    return hasBinaryData ? "application/octet-stream" : "text/plain; charset=utf-8";
}

bool canRunScript(std::string_view contentType) {
    std::string essence = asciiLowered(trimmed(contentType.substr(0, contentType.find(';'))));
    return essence == "text/html" || essence == "text/xsl" || essence.ends_with("/xml") ||
           essence.ends_with("+xml") || essence.starts_with("multipart/");
}

ExtensionTypes parseGlobs2(std::string_view text) {
    ExtensionTypes types;
    ExtensionTypes caseSensitive;
    forEachLine(text, [&](std::string_view line) {
        if (line.empty() || line.front() == '#')
            return;
        std::vector<std::string_view> f = splitFields(line, ':');
        if (f.size() < 3)
            return;
        std::string_view type = f[1];
        std::string_view glob = f[2];
        if (type.empty() || !glob.starts_with("*.") || glob.size() < 3 ||
            glob.find_first_of("*?[", 1) != std::string_view::npos)
            return;
        bool isCaseSensitive = f.size() > 3 && f[3].find("cs") != std::string_view::npos;
        // The file is sorted by weight, highest first: keep the first type for an extension.
        (isCaseSensitive ? caseSensitive : types)
            .try_emplace(asciiLowered(glob.substr(1)), withCharset(type));
    });
    for (auto& [ext, type] : caseSensitive)
        types.try_emplace(ext, std::move(type));
    return types;
}

// GCC12: string-bugs (`"." + asciiLowered(...)`)
TARNU_GCC12_STRING_BUGS_BEGIN
ExtensionTypes parseMimeTypes(std::string_view text) {
    ExtensionTypes types;
    forEachLine(text, [&](std::string_view line) {
        line = line.substr(0, line.find('#'));
        std::vector<std::string_view> words;
        for (std::string_view w : splitFields(line, ' '))
            for (std::string_view v : splitFields(w, '\t'))
                if (!v.empty())
                    words.push_back(v);
        if (words.size() < 2 || words[0].find('/') == std::string_view::npos)
            return;
        for (std::size_t i = 1; i < words.size(); ++i)
            types.try_emplace("." + asciiLowered(words[i]), withCharset(words[0]));
    });
    return types;
}
TARNU_GCC12_STRING_BUGS_END

ExtensionTypes readMimeDatabases(const std::vector<std::string>& globsFiles,
                                 const std::vector<std::string>& typesFiles) {
    for (const std::string& path : globsFiles)
        if (std::optional<std::string> text = readFile(path))
            return parseGlobs2(*text);
    ExtensionTypes types;
    for (const std::string& path : typesFiles)
        if (std::optional<std::string> text = readFile(path))
            types.merge(parseMimeTypes(*text)); // keeps the entries already there
    return types;
}

void installMimeDatabases(ExtensionTypes types) {
    systemTypes() = std::move(types);
}

std::optional<std::string> typeByExtension(std::string_view extension) {
    std::string ext = asciiLowered(extension);
    for (const auto& [name, type] : kBuiltinTypes)
        if (name == ext)
            return std::string(type);
    const ExtensionTypes& types = systemTypes();
    if (auto it = types.find(ext); it != types.end())
        return it->second;
    return std::nullopt;
}

} // namespace tarnu
