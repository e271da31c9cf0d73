/*
 * Checks that formatHttpDate writes the fixed GMT form, including for the epoch, a leap day and a
 * negative time. It checks that parseHttpDate accepts the fixed, two-digit-year and asctime
 * layouts and rejects anything malformed or impossible. A round trip over several times ties the
 * two functions together.
 */
#include "lib/http_date.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tarnu {
namespace {

TEST(FormatHttpDate, WritesImfFixdate) {
    EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(formatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    // A negative time_t must step back across the epoch into 1969 rather than fail.
    EXPECT_EQ(formatHttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

// Each case gives the expected seconds, or nullopt for a refusal. Refusals include the wrong zone
// name, an unpadded or lower-case field, trailing space, out-of-range days and clock fields, and a
// bare number.
TEST(ParseHttpDate, ReadsTheThreeFormats) {
    struct Case {
        std::string_view In;
        // std::optional lets one table hold both parsed values and refusals.
        std::optional<std::time_t> Want;
    } const cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
        {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777}, // day name not checked against the date
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Sat, 01 Jan 2000 00:00:00 GMT", 946684800},
        {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800}, // two-digit 00 is 2000
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},         // 70 is 1970
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt}, // November has 30 days
        {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt}, // 1900 is no leap year
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun Nov 6 08:49:37 1994", std::nullopt}, // asctime pads the day with a space
        {"", std::nullopt},
        {"784111777", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.In);
        EXPECT_EQ(parseHttpDate(c.In), c.Want);
    }
}

// 4102444800 exceeds 2^31, so this round trip needs a time_t wider than a signed 32-bit value.
TEST(ParseHttpDate, ReadsWhatFormatWrites) {
    for (std::time_t t : {std::time_t{0}, std::time_t{1}, std::time_t{784111777},
                          std::time_t{1700000000}, std::time_t{4102444800}})
        EXPECT_EQ(parseHttpDate(formatHttpDate(t)), t) << t;
}

} // namespace
} // namespace tarnu
