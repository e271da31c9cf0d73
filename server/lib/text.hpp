// Small text helpers shared by the header, query and body parsers.
#pragma once

#include <string_view>

namespace tarnu {

/// `s` without leading and trailing spaces and tabs (HTTP's optional white space).
std::string_view trimmed(std::string_view s);

/// ASCII case-insensitive equality, as header names and tokens compare.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

/// The value of a hexadecimal digit of either case, or -1.
int hexValue(char c);

} // namespace tarnu
