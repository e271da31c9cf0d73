#include "lib/conditional.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tarnu {
namespace {

constexpr std::time_t kModified = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::string_view kAtModified = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr std::string_view kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr std::string_view kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";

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
