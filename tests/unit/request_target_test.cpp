/*
 * Checks readTarget against one table of request targets, each marking whether it is a CONNECT
 * target, which outcome is expected and the fields that outcome fills. The single test walks the
 * table and asserts the outcome kind first. Only then does it compare the route's path, query and
 * query flag, the bad-request reason, or the redirect location. A redirect's location is also read
 * back, so each redirect in the table must land on a target that reads as a plain route.
 */
#include "request_target.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tarnu;
using Outcome = TargetReading::Outcome;

namespace {

struct TargetCase {
    const char* Name;
    std::string Target;
    // Passed as readTarget's second argument; when true the target comes back as sent, so
    // "/a/../b" is routed without cleaning.
    bool Connect;
    Outcome What;
    std::string Path;   // for Route
    std::string Query;  // for Route
    // Needed because Query is empty both for "/a?" (flag true) and for "/a" (flag false).
    bool HasQuery;      // for Route
    // A redirect location keeps the query exactly as sent, e.g. "/a%20b/?x=\"<y>".
    std::string Answer; // the reason of a BadRequest, the Location of a Redirect
};

// Escapes are decoded only in the path: "%zz" after "?" routes, but in the path it is a
// BadRequest. An encoded slash becomes a separator before cleaning, so "/a%2F..%2Fb" redirects to
// "/b".
const TargetCase kCases[] = {
    {"plain", "/a/b.txt?x=1", false, Outcome::Route, "/a/b.txt", "x=1", true, ""},
    {"empty query", "/a?", false, Outcome::Route, "/a", "", true, ""},
    {"escapes in the path only", "/a%20b?%zz", false, Outcome::Route, "/a b", "%zz", true, ""},
    {"absolute form", "http://example.com/a%20b?q", false, Outcome::Route, "/a b", "q", true, ""},
    {"absolute form without a path", "https://example.com", false, Outcome::Route, "/", "", false,
     ""},
    {"absolute form with a query only", "http://example.com?x", false, Outcome::BadRequest, "", "",
     false, "invalid request target"},
    {"asterisk", "*", false, Outcome::Route, "*", "", false, ""},
    {"encoded slash becomes a separator", "/a%2Fb", false, Outcome::Route, "/a/b", "", false, ""},
    {"encoded slashes and dots are cleaned", "/a%2F..%2Fb", false, Outcome::Redirect, "", "", false,
     "/b"},
    {"NUL byte is left to confinement", "/a%00b", false, Outcome::Route, std::string("/a\0b", 4),
     "", false, ""},
    {"malformed escape", "/a%zz", false, Outcome::BadRequest, "", "", false, "invalid URL escape"},
    {"escape cut short", "/a%2", false, Outcome::BadRequest, "", "", false, "invalid URL escape"},
    {"lone percent", "/%", false, Outcome::BadRequest, "", "", false, "invalid URL escape"},
    {"no leading slash", "a/b", false, Outcome::BadRequest, "", "", false,
     "invalid request target"},
    {"double slash", "//a", false, Outcome::Redirect, "", "", false, "/a"},
    {"double slash inside, trailing slash kept", "/a//b/?q", false, Outcome::Redirect, "", "",
     false, "/a/b/?q"},
    {"dot segment", "/./a", false, Outcome::Redirect, "", "", false, "/a"},
    {"dot-dot segment", "/a/../b", false, Outcome::Redirect, "", "", false, "/b"},
    {"dot-dot above the top", "/../a", false, Outcome::Redirect, "", "", false, "/a"},
    {"redirect escapes the path and keeps the query as sent", "/x/../a b/?x=\"<y>", false,
     Outcome::Redirect, "", "", false, "/a%20b/?x=\"<y>"},
    {"query with quote and angle bracket", "/a?x=\"<y>", false, Outcome::Route, "/a", "x=\"<y>",
     true, ""},
    {"CONNECT keeps its target", "example.com:443", true, Outcome::Route, "example.com:443", "",
     false, ""},
    {"CONNECT is not cleaned", "/a/../b", true, Outcome::Route, "/a/../b", "", false, ""},
};

TEST(RequestTarget, ReadsEachFormOfTarget) {
    for (const TargetCase& c : kCases) {
        // All cases share one test, so each failure is tagged with its case name.
        SCOPED_TRACE(c.Name);
        TargetReading got = readTarget(c.Target, c.Connect);
        // A fatal failure returns from the whole test, so no fields are compared against a reading
        // of another kind and later cases go unchecked.
        ASSERT_EQ(got.What, c.What);
        switch (c.What) {
        case Outcome::Route:
            EXPECT_EQ(got.Path, c.Path);
            EXPECT_EQ(got.Query, c.Query);
            EXPECT_EQ(got.HasQuery, c.HasQuery);
            break;
        case Outcome::BadRequest:
            EXPECT_EQ(got.Reason, c.Answer);
            break;
        case Outcome::Redirect:
            EXPECT_EQ(got.Location, c.Answer);
            // The address redirected to is read as clean.
            EXPECT_EQ(readTarget(got.Location, false).What, Outcome::Route);
            break;
        }
    }
}

} // namespace
