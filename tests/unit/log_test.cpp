#include "log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnu {
namespace {

// A value from a request can neither end its log line nor forge another one, and a huge one
// costs the log 1 KiB.
TEST(LogValue, EscapesControlBytesAndCutsAtOneKibibyte) {
    struct Case {
        std::string Value, Want;
    } const cases[] = {
        {"/docs/a.txt", "/docs/a.txt"},
        {"", ""},
        {"a\nb", "a\\nb"},
        {"a\r\n2021/01/01 00:00:00 forged", "a\\r\\n2021/01/01 00:00:00 forged"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"tab\tesc\x1b[31mdel\x7f", "tab\\tesc\\x1b[31mdel\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"}, // bytes from 0x80 up stay as they are
        {std::string(1024, 'x'), std::string(1024, 'x')},
        {std::string(1025, 'x'), std::string(1024, 'x') + "...[1 more bytes]"},
        {std::string(5000, '\n'),
         [] {
             std::string out;
             for (int i = 0; i < 1024; ++i)
                 out += "\\n";
             return out + "...[3976 more bytes]";
         }()},
        // The cut never splits a UTF-8 sequence: the "é" across the limit goes whole.
        {std::string(1023, 'x') + "\xc3\xa9" + "tail",
         std::string(1023, 'x') + "...[6 more bytes]"},
        {std::string(1022, 'x') + "\xc3\xa9" + "tail",
         std::string(1022, 'x') + "\xc3\xa9...[4 more bytes]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(logValue(c.Value), c.Want) << c.Value.substr(0, 40);
}

} // namespace
} // namespace tarnu
