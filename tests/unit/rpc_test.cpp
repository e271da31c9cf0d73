#include "rpc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnu {
namespace {

using Args = std::vector<std::string>;

TEST(DecodeCall, FollowsTheCallBodyRules) {
    struct Case {
        const char* body;
        std::string call;
        Args args;
    } const cases[] = {
        {R"({"call":"mv","args":["/a","/b"]})", "mv", {"/a", "/b"}},
        {R"( {"args":["/x"],"call":"rm"} )", "rm", {"/x"}},            // any key order, outer space
        {R"({"Call":"mkdirp","ARGS":["/a/b"]})", "mkdirp", {"/a/b"}},   // keys in other letter case
        {R"({"call":"rm","args":["/a"],"extra":{"x":1}})", "rm", {"/a"}}, // other keys ignored
        {R"({"call":"rm","args":["/a",1]})", "rm", {}},                 // a number in args
        {R"({"call":"rm","args":[null]})", "rm", {}},                   // a null in args
        {R"({"call":"rm","args":"/a"})", "rm", {}},                     // args not an array
        {R"({"call":"rm","args":[]})", "rm", {}},
        {R"({"call":7,"args":["/a"]})", "", {"/a"}},                    // call not a string
        {R"({"call":null})", "", {}},
        {R"({"call":"a","CALL":"b"})", "b", {}},                        // the last matching key
        {R"({"args":["/a"],"Args":5})", "", {}},                        // ... even of a wrong type
        {R"({"call":"mv","args":["/a b","/\u00e9\"q"]})", "mv", {"/a b", "/\xc3\xa9\"q"}},
        {R"({"call":"rm","args":["/a"]} x)", "", {}},                   // text after the object
        {R"({"call":"rm","args":["/a"]}{})", "", {}},
        {R"({"call":"rm",)", "", {}},                                   // cut short
        {"", "", {}},
        {"null", "", {}},
        {R"(["rm","/a"])", "", {}},
        {R"("rm")", "", {}},
        {"42", "", {}},
        {"{}", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        rpcCall got = decodeCall(c.body);
        EXPECT_EQ(got.Call, c.call);
        EXPECT_EQ(got.Args, c.args);
    }
}

TEST(PrintedCall, ShowsNameAndOperandsUnquoted) {
    struct Case {
        rpcCall call;
        std::string want;
    } const cases[] = {
        {{"mv", {"/docs/a.txt", "/docs/old/a.txt"}}, "{mv [/docs/a.txt /docs/old/a.txt]}"},
        {{"rm", {"/a"}}, "{rm [/a]}"},
        {{"", {}}, "{ []}"},
        {{"mkdirp", {}}, "{mkdirp []}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(printed(c.call), c.want);
}

} // namespace
} // namespace tarnu
