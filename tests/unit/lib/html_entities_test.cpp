#include "lib/html_entities.hpp"
#include "lib/gcc12_bugs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnu {
namespace {

TEST(DecodeHtmlReferences, DecodesAsHtmlDoesInText) {
    struct Case {
        std::string_view in, want;
    } const cases[] = {
        {"/docs/a.txt", "/docs/a.txt"},           // no "&": unchanged
        {"/a&b.txt", "/a&b.txt"},                 // "&b" names nothing
        {"/a&amp;b.txt", "/a&b.txt"},
        {"&lt;&gt;&quot;", "<>\""},
        {"&#39;", "'"},
        {"&#x27;&#X27;", "''"},
        {"&#39", "'"},                            // numeric without ";"
        {"&#x41x", "Ax"},                         // hex digits end at the first non-digit
        {"&amp", "&"},                            // legacy name without ";"
        {"&ampxyz", "&xyz"},
        {"&AMP;", "&"},
        {"&Amp;", "&Amp;"},                       // names are case-sensitive
        {"a&notb.txt", "a\u00ACb.txt"},           // longest legacy prefix "not"
        {"&notit;", "\u00ACit;"},
        {"&notin;", "\u2209"},                    // the longer name with ";" wins
        {"&notin", "\u00ACin"},                   // "notin" exists only with ";"
        {"&hellip;", "\u2026"},                   // no legacy form ...
        {"&hellip", "&hellip"},                   // ... so no match without ";"
        {"&NotEqualTilde;", "\u2242\u0338"},      // two code points
        {"&CounterClockwiseContourIntegral;", "\u2233"}, // the longest name
        {"&fjlig;", "fj"},
        {"&", "&"},
        {"&;", "&;"},
        {"&#;", "&#;"},                           // no digits: left as it is
        {"&#x;", "&#x;"},
        {"&#xg", "&#xg"},
        {"& amp;", "& amp;"},
        {"&&amp;", "&&"},
        {"&#0;", "\uFFFD"},                       // zero
        {"&#xD800;", "\uFFFD"},                   // surrogate
        {"&#x110000;", "\uFFFD"},                 // past the last code point
        {"&#99999999999999999999;", "\uFFFD"},    // overflows any integer
        {"&#x80;", "\u20AC"},                     // C1 range: Windows-1252 meaning
        {"&#150;", "\u2013"},
        {"&#x9F;", "\u0178"},
        {"&#x81;", "\u0081"},                     // C1 values without a remap stay
        {"&#x10FFFF;", "\U0010FFFF"},
        {"&#xFFFE;", "\uFFFE"},                   // noncharacter: an error that keeps its value
        {"&#128512;", "\U0001F600"},
        {"&#x1;", "\x01"},
        {"caf\xC3\xA9&eacute;", "caf\xC3\xA9\xC3\xA9"}, // UTF-8 around references is untouched
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(decodeHtmlReferences(c.in), c.want);
    }
}

TEST(NamedReferences, TableIsSortedAndComplete) {
    // The standard's table has 2,231 entries; 106 of them are legacy forms without ";".
    ASSERT_EQ(kNamedReferenceCount, 2231u);
    std::size_t withoutSemicolon = 0;
    for (std::size_t i = 0; i < kNamedReferenceCount; ++i) {
        const NamedReference& r = kNamedReferences[i];
        if (i > 0) {
            EXPECT_LT(kNamedReferences[i - 1].Name, r.Name);
        }
        EXPECT_FALSE(r.Text.empty()) << r.Name;
        withoutSemicolon += r.Name.ends_with(';') ? 0 : 1;
    }
    EXPECT_EQ(withoutSemicolon, 106u);
}

TARNU_GCC12_STRING_BUGS_BEGIN
TEST(NamedReferences, EveryNameDecodesToItsText) {
    for (std::size_t i = 0; i < kNamedReferenceCount; ++i) {
        const NamedReference& r = kNamedReferences[i];
        SCOPED_TRACE(r.Name);
        EXPECT_EQ(decodeHtmlReferences("x&" + std::string(r.Name) + "y"),
                  "x" + std::string(r.Text) + "y");
    }
}
TARNU_GCC12_STRING_BUGS_END

} // namespace
} // namespace tarnu
