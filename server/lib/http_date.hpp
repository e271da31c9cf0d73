// HTTP dates: IMF-fixdate output and the three formats HTTP/1.1 recipients accept.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu {

/// `t` (seconds since the Unix epoch) as an IMF-fixdate in GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t t);

/// Parses an IMF-fixdate, an obsolete RFC 850 date ("Sunday, 06-Nov-94 08:49:37 GMT"; two-digit
/// years 70-99 are 19xx, 00-69 20xx) or an asctime date ("Sun Nov  6 08:49:37 1994").
/// The day name must be a valid one but is not checked against the date. nullopt when the
/// text is none of these or names an impossible date or time.
std::optional<std::time_t> parseHttpDate(std::string_view text);

} // namespace tarnu
