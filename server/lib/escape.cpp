#include "escape.hpp"

#include "text.hpp"
#include "utf8.hpp"

#include <array>

namespace tarnu {

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD"; // U+FFFD in UTF-8
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

/// Appends `text` with each byte that `replace` maps to a non-empty text replaced by it. Only
/// bytes that `special` marks are offered to `replace`; runs of other bytes are copied whole.
template <class Replace>
void appendReplaced(std::string& out, std::string_view text, const std::array<bool, 256>& special,
                    Replace replace) {
    // `start` is the first byte not yet copied; the pending run is flushed before each replacement
    // and once more after the loop.
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!special[static_cast<unsigned char>(text[i])])
            continue;
        std::string_view replacement = replace(text[i]);
        // A marked byte with an empty replacement simply stays in the current run, as '&' does for
        // the keep-ampersand variant.
        if (replacement.empty())
            continue;
        out.append(text.data() + start, i - start);
        out.append(replacement);
        start = i + 1;
    }
    out.append(text.data() + start, text.size() - start);
}

/// A table of the bytes in `set`.
constexpr std::array<bool, 256> byteSet(std::string_view set, bool alnum = false) {
    std::array<bool, 256> table{};
    for (char c : set)
        table[static_cast<unsigned char>(c)] = true;
    // With `alnum` the ASCII letters and digits are added to the table, so each URL table lists
    // only its punctuation.
    for (int c = 0; alnum && c < 256; ++c)
        table[c] = table[c] || isAsciiAlnum(static_cast<char>(c));
    return table;
}

// The bytes that HTML escaping may replace.
constexpr std::array<bool, 256> kHtmlSpecial = byteSet(std::string_view("\0\"&'+<>", 7));

// Covers each byte of kHtmlSpecial, whose table is built with an explicit length of 7 because its
// first byte is NUL, which would otherwise end the literal; an empty answer leaves the byte as it
// is.
std::string_view htmlReplacement(char c, bool escapeAmpersand) {
    switch (c) {
    case '\0':
        return kReplacementChar;
    case '"':
        return "&#34;";
    case '&':
        return escapeAmpersand ? "&amp;" : "";
    case '\'':
        return "&#39;";
    case '+':
        return "&#43;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    default:
        return {};
    }
}

/// Appends "%" and the two digits of `hex` that write byte `c`.
void appendPercentByte(std::string& out, char c, const char* hex) {
    auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    // High nibble first: byte 0xE9 gives "%E9" with kUpperHex and "%e9" with kLowerHex.
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 15]);
}

/// Appends `text` with every byte that `keep` does not hold written as "%" and two upper-case
/// hex digits.
void appendPercentEncoded(std::string& out, std::string_view text,
                          const std::array<bool, 256>& keep) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (keep[static_cast<unsigned char>(text[i])])
            continue;
        out.append(text.data() + start, i - start);
        appendPercentByte(out, text[i], kUpperHex);
        start = i + 1;
    }
    out.append(text.data() + start, text.size() - start);
}

std::string percentEncoded(std::string_view text, const std::array<bool, 256>& keep) {
    std::string out;
    out.reserve(text.size());
    appendPercentEncoded(out, text, keep);
    return out;
}

// What stays as it is in a path segment, a path and an ext-value. ":" is escaped in a segment:
// in the first segment of a relative link it would read as a scheme.
constexpr std::array<bool, 256> kSegmentKept = byteSet("-._~$&+=@", true);
// A path also keeps "/", ":" and ",;!'()*", which a segment escapes; an ext-value keeps "#^`|" but
// escapes "/", ":", "=" and "@".
constexpr std::array<bool, 256> kPathKept = byteSet("/-._~$&+:=@,;!'()*", true);
constexpr std::array<bool, 256> kExtValueKept = byteSet("!#$&+-.^_`|~", true);

void appendUnicodeEscape(std::string& out, unsigned code) {
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4)
        out.push_back(kLowerHex[(code >> shift) & 15]);
}

/// Whether `text` at `i` holds U+2028 or U+2029, which end a line in older script grammars.
bool isLineOrParagraphSeparator(std::string_view text, std::size_t i) {
    // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; masking with 0xFE folds A9 onto A8 so one test
    // catches both, and the bounds check keeps text[i + 2] inside the text.
    return text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() &&
           (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8;
}

} // namespace

//------------------------------------------------------------------ HTML

void appendEscapedHtml(std::string& out, std::string_view text) {
    appendReplaced(out, text, kHtmlSpecial, [](char c) { return htmlReplacement(c, true); });
}

void appendEscapedHtmlKeepAmp(std::string& out, std::string_view text) {
    appendReplaced(out, text, kHtmlSpecial, [](char c) { return htmlReplacement(c, false); });
}

std::string escapeHtml(std::string_view text) {
    std::string out;
    appendEscapedHtml(out, text);
    return out;
}

std::string escapeHtmlKeepAmp(std::string_view text) {
    std::string out;
    appendEscapedHtmlKeepAmp(out, text);
    return out;
}

std::string escapeHtmlBasic(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Answering empty for NUL and '+' leaves those bytes copied unchanged, while the other five
    // use the full rules.
    appendReplaced(out, text, kHtmlSpecial, [](char c) -> std::string_view {
        if (c == '\0' || c == '+')
            return {};
        return htmlReplacement(c, true);
    });
    return out;
}

//------------------------------------------------------------------ URLs

std::string escapePathSegment(std::string_view name) {
    return percentEncoded(name, kSegmentKept);
}

void appendEscapedPathSegment(std::string& out, std::string_view name) {
    appendPercentEncoded(out, name, kSegmentKept);
}

std::string escapePath(std::string_view path) {
    return percentEncoded(path, kPathKept);
}

std::string escapeExtValue(std::string_view text) {
    return percentEncoded(text, kExtValueKept);
}

void appendNormalizedUrl(std::string& out, std::string_view url) {
    // Unreserved characters, gen-delims and sub-delims less "'()" stay.
    static constexpr std::array<bool, 256> kKept = byteSet("-._~:/?#[]@!$&*+,;=", true);
    std::size_t start = 0;
    for (std::size_t i = 0; i < url.size(); ++i) {
        char c = url[i];
        // A '%' followed by two hex digits is an existing escape and stays; a lone '%' or one near
        // the end becomes "%25".
        bool isEscape =
            c == '%' && i + 2 < url.size() && isHexDigit(url[i + 1]) && isHexDigit(url[i + 2]);
        if (kKept[static_cast<unsigned char>(c)] || isEscape)
            continue;
        out.append(url.data() + start, i - start);
        appendPercentByte(out, c, kLowerHex);
        start = i + 1;
    }
    out.append(url.data() + start, url.size() - start);
}

std::string normalizeUrl(std::string_view url) {
    std::string out;
    appendNormalizedUrl(out, url);
    return out;
}

bool hasAllowedUrlScheme(std::string_view url) {
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos)
        return true;
    std::string_view scheme = url.substr(0, colon);
    if (scheme.find('/') != std::string_view::npos)
        return true; // the colon lies in a path, not after a scheme
    // Scheme names are compared without regard to case, so "HTTPS:" passes while "javascript:x"
    // fails and filterUrlScheme gives "#ZgotmplZ".
    return equalsIgnoringCase(scheme, "http") || equalsIgnoringCase(scheme, "https") ||
           equalsIgnoringCase(scheme, "mailto");
}

std::string filterUrlScheme(std::string_view url) {
    return hasAllowedUrlScheme(url) ? std::string(url) : std::string("#ZgotmplZ");
}

//------------------------------------------------------------------ JSON

void appendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // A well-formed multi-byte sequence is copied whole unless it is a separator; length 0
            // means the byte at i starts no sequence, and only that one byte is replaced, so
            // decoding resumes at the very next byte.
            std::size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                appendUnicodeEscape(out, 0xFFFD);
                ++i;
                continue;
            }
            if (isLineOrParagraphSeparator(text, i))
                appendUnicodeEscape(out, static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028
                                                                                         : 0x2029);
            else
                out.append(text.substr(i, length));
            i += length;
            continue;
        }
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '<':
        case '>':
        case '&':
            appendUnicodeEscape(out, c);
            break;
        default:
            if (c < 0x20)
                appendUnicodeEscape(out, c);
            else
                out.push_back(static_cast<char>(c));
        }
        ++i;
    }
    out.push_back('"');
}

std::string jsonString(std::string_view text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

// Bytes from 0x80 up are not decoded and are copied unchanged, unless `alsoEscaped` lists them.
void appendOneLine(std::string& out, std::string_view text, std::string_view alsoEscaped) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (u < 0x20 || u == 0x7f) {
                // 0x1B becomes "\x1b" and DEL becomes "\x7f".
                out += "\\x";
                out.push_back(kLowerHex[u >> 4]);
                out.push_back(kLowerHex[u & 15]);
            } else {
                // `alsoEscaped` is consulted only for bytes not already escaped above: with "\""
                // the text a"b becomes a\"b, while a tab stays "\t".
                if (alsoEscaped.find(c) != std::string_view::npos)
                    out.push_back('\\');
                out.push_back(c);
            }
        }
    }
}

} // namespace tarnu
