/*
 * Undoes percent and form encoding and builds attachment headers. percentDecode and formDecode
 * share one decoder that differs only in how it reads "+", and formValue decodes each query pair
 * with formDecode before comparing names.
 */
#include "url.hpp"

#include "escape.hpp"
#include "text.hpp"

namespace tarnu {

namespace {

std::optional<std::string> decode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // The escape needs two more bytes: "%2" at the end of the text fails, while "%2B"
            // yields "+".
            if (i + 2 >= text.size())
                return std::nullopt;
            int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    return decode(text, false);
}

std::optional<std::string> formDecode(std::string_view text) {
    return decode(text, true);
}

std::string formValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // The rest after the "&", or nothing once the last pair is taken, so a trailing "&" simply
        // ends the loop.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos)
            continue;
        std::size_t eq = pair.find('=');
        std::string_view rawKey = pair.substr(0, eq);
        // A pair without "=" is a name with an empty value, so "flag" and an absent name both give
        // an empty result.
        std::string_view rawValue =
            eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        auto key = formDecode(rawKey);
        auto value = formDecode(rawValue);
        if (!key || !value)
            continue;
        if (*key == name)
            return *value;
    }
    return {};
}

std::string attachmentDisposition(std::string_view fileName) {
    std::string quoted, plain;
    for (char c : fileName) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            continue;
        // For a"b.txt the quoted form carries ab.txt, while the encoded form keeps the quote.
        plain.push_back(c);
        if (c != '"' && c != '\\')
            quoted.push_back(c);
    }
    return "attachment; filename=\"" + quoted + "\"; filename*=UTF-8''" + escapeExtValue(plain);
}

} // namespace tarnu
