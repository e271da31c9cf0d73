/*
 * Checks the structured-field integer and boolean parsers against tables of text and expected
 * result, where an empty optional means the text must be refused. Each table is walked in order,
 * and a failing case prints its text in quotes so that leading or trailing spaces stay visible.
 */
#include "lib/structured_field.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnu {
namespace {

// One row of the integer table: the field text and the value the parser must return, or nullopt
// when it must refuse the text.
struct IntegerCase {
    std::string_view Text;
    std::optional<std::uint64_t> Expected;
};

TEST(StructuredField, Integers) {
    const IntegerCase cases[] = {
        {"0", 0},
        {"1024", 1024},
        {"  42 ", 42},
        {"007", 7},
        {"999999999999999", 999999999999999ULL}, // the largest: 15 digits
        {"7;a=1", 7},                            // parameters are ignored
        {"7; x", 7},
        {"1000000000000000", std::nullopt}, // 16 digits
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"+3", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
        {"?1", std::nullopt},
        {"5;", std::nullopt},    // a parameter without a key
        {"5;1=2", std::nullopt}, // a key must begin with a lower-case letter or "*"
    };
    for (const IntegerCase& c : cases)
        EXPECT_EQ(parseSfInteger(c.Text), c.Expected) << '"' << c.Text << '"';
}

struct BooleanCase {
    std::string_view Text;
    std::optional<bool> Expected;
};

// Only "?1" and "?0" are booleans; surrounding spaces and trailing parameters are allowed, while
// another digit, a bare "?", a doubled "?" or a trailing "?" is refused.
TEST(StructuredField, Booleans) {
    const BooleanCase cases[] = {
        {"?1", true},         {"?0", false},         {" ?1 ", true},         {"?0;final", false},
        {"?2", std::nullopt}, {"1", std::nullopt},   {"true", std::nullopt}, {"?", std::nullopt},
        {"", std::nullopt},   {"??1", std::nullopt}, {"?1?", std::nullopt},
    };
    for (const BooleanCase& c : cases)
        EXPECT_EQ(parseSfBoolean(c.Text), c.Expected) << '"' << c.Text << '"';
}

} // namespace
} // namespace tarnu
