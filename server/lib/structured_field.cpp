/*
 * Both parsers first reduce the value to its bare item through `bareItem`, which trims and cuts
 * off parameters, and then check that item's exact form.
 */
#include "structured_field.hpp"

namespace tarnu {

namespace {

// The bare item: leading and trailing spaces gone, parameters cut off. nullopt when a
// parameter's text has no key (a bare ";").
std::optional<std::string_view> bareItem(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    std::size_t semicolon = value.find(';');
    if (semicolon == std::string_view::npos)
        return value;
    std::string_view params = value.substr(semicolon + 1);
    // Only spaces are skipped after the semicolon, not tabs.
    while (!params.empty() && params.front() == ' ')
        params.remove_prefix(1);
    char first = params.empty() ? '\0' : params.front();
    // A parameter key must start with a lowercase letter or `*`. Example: "5;x=1" gives "5", while
    // "5;" and "5;X" give nullopt.
    if (!((first >= 'a' && first <= 'z') || first == '*'))
        return std::nullopt;
    return value.substr(0, semicolon);
}

} // namespace

std::optional<std::uint64_t> parseSfInteger(std::string_view value) {
    auto item = bareItem(value);
    // At most 15 digits means the largest value is 999999999999999, far below 2^64, so the loop
    // below cannot overflow.
    if (!item || item->empty() || item->size() > 15)
        return std::nullopt;
    std::uint64_t number = 0;
    for (char c : *item) {
        if (c < '0' || c > '9')
            return std::nullopt;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return number;
}

std::optional<bool> parseSfBoolean(std::string_view value) {
    auto item = bareItem(value);
    if (!item)
        return std::nullopt;
    // Only the exact texts "?1" and "?0" match; "?true" or "1" give nullopt.
    if (*item == "?1")
        return true;
    if (*item == "?0")
        return false;
    return std::nullopt;
}

} // namespace tarnu
