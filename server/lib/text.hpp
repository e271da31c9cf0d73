// Small text helpers shared by the header, query, body and markup parsers: the ASCII character
// classes and case folding (independent of the locale), trimming and comparison.
#pragma once

#include <string>
#include <string_view>

namespace tarnu {

//------------------------------------------------------------------ ASCII character classes

constexpr bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

constexpr bool isAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool isAsciiAlnum(char c) {
    return isAsciiAlpha(c) || isAsciiDigit(c);
}

constexpr bool isHexDigit(char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/// Space and horizontal tab: HTTP's optional white space.
constexpr bool isSpaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

/// Space, tab, line feed, form feed and carriage return: white space to HTML and to the
/// content sniffer.
constexpr bool isHtmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

/// A character of an HTTP token (header names, parameter names): letters, digits and
/// "!#$%&'*+-.^_`|~".
constexpr bool isTokenChar(char c) {
    if (isAsciiAlnum(c))
        return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

/// `c` with A-Z turned into a-z; every other byte unchanged.
constexpr char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

/// `s` with A-Z turned into a-z.
std::string asciiLowered(std::string_view s);

/// The value of a hexadecimal digit of either case, or -1.
int hexValue(char c);

//------------------------------------------------------------------ strings

/// `s` without leading and trailing spaces and tabs (HTTP's optional white space).
std::string_view trimmed(std::string_view s);

/// ASCII case-insensitive equality, as header names and tokens compare.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

} // namespace tarnu
