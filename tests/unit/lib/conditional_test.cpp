/*
 * Tests the evaluation of HTTP conditional headers against a file's modification time and entity
 * tag, and the helpers that build tags and test If-Range. evaluatePreconditions takes the parsed
 * headers, the method, an optional modification time and an optional tag, and answers Proceed,
 * Failed or NotModified. The first table walks its order of checks and the second its tag
 * comparisons. entityTag and ifRangeHolds are then checked on their own, the latter both with a
 * date and with a tag.
 */
#include "lib/conditional.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tarnu {
namespace {

// The three strings below lie at this time and one second either side of it, so "before", "at" and
// "after" each fall on a different side of the comparison.
constexpr std::time_t kModified = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::string_view kAtModified = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr std::string_view kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr std::string_view kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";

// If-Match is checked first, and when present it makes If-Unmodified-Since ignored; If-None-Match
// likewise replaces If-Modified-Since. A date that does not parse, or an unknown modification
// time, lets that header hold. Without a tag, If-Match "*" holds and any listed tag fails.
// If-Modified-Since gives NotModified on GET and HEAD and is ignored on POST, and it also accepts
// the RFC 850 date form. A failing If-None-Match "*" gives NotModified on GET but Failed on POST.
// The last row shows a Failed date check winning over a NotModified one.
TEST(EvaluatePreconditions, FollowsTheOrderOfEvaluation) {
    using P = Precondition;
    struct Case {
        const char* What;
        ConditionalHeaders H;
        std::string_view Method;
        std::optional<std::time_t> Modified;
        Precondition Want;
    } const cases[] = {
        {"no conditions", {}, "GET", kModified, P::Proceed},
        {"If-Match *", {.IfMatch = "*"}, "GET", kModified, P::Proceed},
        {"If-Match tag: none can match", {.IfMatch = "\"abc\""}, "GET", kModified, P::Failed},
        {"If-Match tag beats a holding If-Unmodified-Since",
         {.IfMatch = "\"abc\"", .IfUnmodifiedSince = kAfter},
         "GET",
         kModified,
         P::Failed},
        {"If-Match * makes If-Unmodified-Since ignored",
         {.IfMatch = "*", .IfUnmodifiedSince = kBefore},
         "GET",
         kModified,
         P::Proceed},
        {"If-Unmodified-Since before", {.IfUnmodifiedSince = kBefore}, "GET", kModified, P::Failed},
        {"If-Unmodified-Since at",
         {.IfUnmodifiedSince = kAtModified},
         "GET",
         kModified,
         P::Proceed},
        {"If-Unmodified-Since bad date",
         {.IfUnmodifiedSince = "yesterday"},
         "PUT",
         kModified,
         P::Proceed},
        {"If-Unmodified-Since, time unknown",
         {.IfUnmodifiedSince = kBefore},
         "GET",
         std::nullopt,
         P::Proceed},
        {"If-Modified-Since at",
         {.IfModifiedSince = kAtModified},
         "GET",
         kModified,
         P::NotModified},
        {"If-Modified-Since after", {.IfModifiedSince = kAfter}, "HEAD", kModified, P::NotModified},
        {"If-Modified-Since before", {.IfModifiedSince = kBefore}, "GET", kModified, P::Proceed},
        {"If-Modified-Since on POST",
         {.IfModifiedSince = kAtModified},
         "POST",
         kModified,
         P::Proceed},
        {"If-Modified-Since bad date", {.IfModifiedSince = "0"}, "GET", kModified, P::Proceed},
        {"If-Modified-Since, time unknown",
         {.IfModifiedSince = kAfter},
         "GET",
         std::nullopt,
         P::Proceed},
        {"If-Modified-Since RFC 850",
         {.IfModifiedSince = "Sunday, 06-Nov-94 08:49:37 GMT"},
         "GET",
         kModified,
         P::NotModified},
        {"If-None-Match *", {.IfNoneMatch = "*"}, "GET", kModified, P::NotModified},
        {"If-None-Match * on POST", {.IfNoneMatch = "*"}, "POST", kModified, P::Failed},
        {"If-None-Match tag holds", {.IfNoneMatch = "\"abc\""}, "GET", kModified, P::Proceed},
        {"If-None-Match present: If-Modified-Since ignored",
         {.IfNoneMatch = "\"abc\"", .IfModifiedSince = kAtModified},
         "GET",
         kModified,
         P::Proceed},
        {"412 before 304",
         {.IfUnmodifiedSince = kBefore, .IfModifiedSince = kAtModified},
         "GET",
         kModified,
         P::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(evaluatePreconditions(c.H, c.Method, c.Modified), c.Want);
    }
}

// With a strong entity tag: matched strongly by If-Match, weakly by If-None-Match, in lists.
TEST(EvaluatePreconditions, ComparesEntityTags) {
    using P = Precondition;
    // The tag is passed with its quotes, as entityTag returns it.
    constexpr std::string_view kTag = "\"1-2-3-4.5\"";
    struct Case {
        const char* What;
        ConditionalHeaders H;
        std::string_view Method;
        Precondition Want;
    } const cases[] = {
        {"If-Match the tag", {.IfMatch = "\"1-2-3-4.5\""}, "PUT", P::Proceed},
        {"If-Match in a list", {.IfMatch = "\"x\", \"1-2-3-4.5\""}, "DELETE", P::Proceed},
        {"If-Match another tag", {.IfMatch = "\"1-2-3-4.6\""}, "GET", P::Failed},
        {"If-Match a weak form never matches", {.IfMatch = "W/\"1-2-3-4.5\""}, "GET", P::Failed},
        {"If-None-Match the tag, GET", {.IfNoneMatch = "\"1-2-3-4.5\""}, "GET", P::NotModified},
        {"If-None-Match the weak form, HEAD",
         {.IfNoneMatch = "W/\"1-2-3-4.5\""},
         "HEAD",
         P::NotModified},
        {"If-None-Match the tag, PUT", {.IfNoneMatch = "\"1-2-3-4.5\""}, "PUT", P::Failed},
        {"If-None-Match another tag", {.IfNoneMatch = "\"zz\""}, "GET", P::Proceed},
        {"If-None-Match another tag beats a holding If-Modified-Since",
         {.IfNoneMatch = "\"zz\"", .IfModifiedSince = kAfter},
         "GET",
         P::Proceed},
    };
    // A matching If-None-Match gives NotModified on GET and HEAD but Failed on PUT. One that does
    // not match proceeds even though If-Modified-Since alone would give NotModified.
    for (const Case& c : cases)
        EXPECT_EQ(evaluatePreconditions(c.H, c.Method, kModified, kTag), c.Want) << c.What;
}

// Two changes within one second that keep the size give two tags.
TEST(EntityTag, ChangesWithTheNanoseconds) {
    // Changing the fifth argument alone, or the second alone, must change the tag, and every tag
    // begins with a quote. With a tag as third argument, ifRangeHolds compares strongly, so a weak
    // If-Range fails even for the same tag.
    EXPECT_NE(entityTag(1, 2, 3, 100, 1), entityTag(1, 2, 3, 100, 2));
    EXPECT_NE(entityTag(1, 2, 3, 100, 1), entityTag(1, 3, 3, 100, 1));
    EXPECT_EQ(entityTag(1, 2, 3, 100, 1).front(), '"');
    EXPECT_TRUE(ifRangeHolds("\"t\"", kModified, "\"t\""));
    EXPECT_FALSE(ifRangeHolds("\"t\"", kModified, "\"u\""));
    EXPECT_FALSE(ifRangeHolds("W/\"t\"", kModified, "\"t\""));
}

// An absent If-Range holds. A date holds only when it equals the modification time exactly, so a
// later date fails too, and any date fails when the time is unknown.
TEST(IfRangeHolds, MatchesOnlyTheExactDate) {
    EXPECT_TRUE(ifRangeHolds(std::nullopt, kModified));
    EXPECT_TRUE(ifRangeHolds(kAtModified, kModified));
    EXPECT_FALSE(ifRangeHolds(kAfter, kModified));
    EXPECT_FALSE(ifRangeHolds(kBefore, kModified));
    EXPECT_FALSE(ifRangeHolds("\"abc\"", kModified)); // entity tags never match
    EXPECT_FALSE(ifRangeHolds(kAtModified, std::nullopt));
}

} // namespace
} // namespace tarnu
