// Percent-coding: escaping round-trips through decoding, the escaped alphabet, form decoding
// as percent decoding with "+" for a space, and formValue against a model of the query rules.
#include "lib/url.hpp"
#include "check.hpp"
#include "fields.hpp"
#include "lib/escape.hpp"

#include <optional>
#include <string>

using namespace tarnu;
using fuzz::shown;

namespace {

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Every byte but letters and digits escaped: safe as a query name or value.
std::string formEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (isAlnum(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// The query rules, written from their description: pairs at "&", name and value at the first
// "=", a pair with ";" or a bad escape ignored, the first value of the name wins.
std::string modelFormValue(std::string_view query, std::string_view name) {
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos)
            amp = query.size();
        std::string_view pair = query.substr(pos, amp - pos);
        pos = amp + 1;
        if (pair.find(';') != std::string_view::npos)
            continue;
        std::size_t eq = pair.find('=');
        auto key = formDecode(pair.substr(0, eq));
        auto value = formDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
        if (key && value && !pair.empty() && *key == name)
            return *value;
    }
    return {};
}

void checkEscapes(std::string_view x) {
    std::string seg = escapePathSegment(x);
    auto back = percentDecode(seg);
    FUZZ_CHECK(back && *back == x, "segment " + shown(x) + " escaped " + shown(seg));
    for (std::size_t i = 0; i < seg.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(seg[i]);
        if (c == '%') {
            FUZZ_CHECK(i + 2 < seg.size() && isHex(seg[i + 1]) && isHex(seg[i + 2]) &&
                           seg[i + 1] < 'a' && seg[i + 2] < 'a',
                       "lower-case or short escape in " + shown(seg));
            i += 2;
            continue;
        }
        FUZZ_CHECK(isAlnum(c) || std::string_view("-._~$&+=@").find(static_cast<char>(c)) !=
                                     std::string_view::npos,
                   "unescaped " + shown(std::string(1, static_cast<char>(c))) + " in " +
                       shown(seg));
    }

    std::string path = escapePath(x);
    auto pathBack = percentDecode(path);
    FUZZ_CHECK(pathBack && *pathBack == x, "path " + shown(x) + " escaped " + shown(path));
    for (unsigned char c : path)
        FUZZ_CHECK(c > 0x20 && c < 0x7F && c != '?' && c != '#' && c != '"',
                   "Location would carry " + shown(path));

    // A text of safe characters only is its own escape.
    bool plain = true;
    for (unsigned char c : x)
        plain = plain && (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~');
    if (plain)
        FUZZ_CHECK(seg == x, shown(x));
}

void checkDecoders(std::string_view x) {
    auto pd = percentDecode(x);
    auto fd = formDecode(x);
    FUZZ_CHECK(pd.has_value() == fd.has_value(), shown(x));
    // Well-formed exactly when every "%" starts two hex digits.
    bool wellFormed = true;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i] != '%')
            continue;
        if (i + 2 >= x.size()) {
            wellFormed = false;
            break;
        }
        if (!isHex(x[i + 1]) || !isHex(x[i + 2])) {
            wellFormed = false;
            break;
        }
        i += 2;
    }
    FUZZ_CHECK(pd.has_value() == wellFormed, shown(x));
    if (!pd)
        return;
    FUZZ_CHECK(pd->size() <= x.size(), shown(x));
    if (x.find('%') == std::string_view::npos)
        FUZZ_CHECK(*pd == x, shown(x));
    std::string spaced;
    for (char c : x)
        spaced += c == '+' ? std::string("%20") : std::string(1, c);
    FUZZ_CHECK(*fd == *percentDecode(spaced), shown(x));
}

void checkFormValue(std::string_view query, std::string_view name, std::string_view value) {
    FUZZ_CHECK(formValue(query, name) == modelFormValue(query, name),
               "query " + shown(query) + " name " + shown(name) + " got " +
                   shown(formValue(query, name)) + " model " + shown(modelFormValue(query, name)));
    // A well-encoded pair put first always wins; put after the query it wins unless the query
    // already names it.
    std::string pair = formEncode(name) + "=" + formEncode(value);
    std::string first = pair + "&" + std::string(query);
    FUZZ_CHECK(formValue(first, name) == value, "query " + shown(first));
    std::string last = std::string(query) + "&" + pair;
    std::string earlier = modelFormValue(query, name);
    bool named = false;
    {
        // Does the query hold a valid pair with this name (whatever its value)?
        std::string probe = std::string(query) + "&" + formEncode(name) + "=%00sentinel";
        named = modelFormValue(probe, name) != std::string("\0sentinel", 9);
    }
    FUZZ_CHECK(formValue(last, name) == (named ? earlier : std::string(value)),
               "query " + shown(last));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto f = fuzz::fields(data, size, 3);
    checkEscapes(f[0]);
    checkDecoders(f[0]);
    checkDecoders(f[2]);
    checkFormValue(f[2], f[0], f[1]);
    return 0;
}
