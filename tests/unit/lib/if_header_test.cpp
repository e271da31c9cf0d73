/*
 * Checks that parseIfHeader splits an If header into condition lists. Each list carries an
 * optional resource tag, and each condition holds a lock token or an entity tag, possibly negated.
 */
#include "lib/if_header.hpp"

#include <gtest/gtest.h>

namespace tarnu {
namespace {

TEST(ParseIfHeader, ReadsTaggedAndUntaggedLists) {
    // Lock tokens lose their angle brackets, and entity tags keep their quotes.
    auto lists = parseIfHeader("(<urn:uuid:a> [\"e1\"]) (Not <DAV:no-lock> [\"e2\"])");
    ASSERT_TRUE(lists);
    ASSERT_EQ(lists->size(), 2U);
    EXPECT_FALSE((*lists)[0].Resource);
    ASSERT_EQ((*lists)[0].Conditions.size(), 2U);
    EXPECT_EQ((*lists)[0].Conditions[0].Value, "urn:uuid:a");
    EXPECT_FALSE((*lists)[0].Conditions[0].IsTag);
    EXPECT_TRUE((*lists)[0].Conditions[1].IsTag);
    EXPECT_EQ((*lists)[0].Conditions[1].Value, "\"e1\"");
    EXPECT_TRUE((*lists)[1].Conditions[0].Not);
    EXPECT_EQ((*lists)[1].Conditions[0].Value, "DAV:no-lock");

    // A resource tag applies to every following list until the next tag. "NOT" in capitals is also
    // read as negation.
    auto tagged = parseIfHeader("<http://h/a> (<urn:x>) (<urn:y>)  </b>(NOT [W/\"t\"])");
    ASSERT_TRUE(tagged);
    ASSERT_EQ(tagged->size(), 3U);
    EXPECT_EQ(*(*tagged)[0].Resource, "http://h/a");
    EXPECT_EQ(*(*tagged)[1].Resource, "http://h/a");
    EXPECT_EQ(*(*tagged)[2].Resource, "/b");
    EXPECT_TRUE((*tagged)[2].Conditions[0].Not);
    EXPECT_EQ((*tagged)[2].Conditions[0].Value, "W/\"t\"");
}

TEST(ParseIfHeader, RefusesWhatTheGrammarHasNot) {
    // The rejected inputs include empty or unclosed lists, bare tags, unknown words, empty
    // brackets, and a tag appearing after untagged lists.
    for (const char* bad :
         {"", "   ", "(", "()", "(<urn:a>", "<urn:a>", "<a> junk", "(junk)", "(Not)", "(<>)",
          "([])", "(<urn:a>) <http://h/a> (<urn:b>)", "(<urn:a>) x"})
        EXPECT_FALSE(parseIfHeader(bad)) << bad;
}

} // namespace
} // namespace tarnu
