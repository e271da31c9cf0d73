#include "rpc.hpp"

#include "log.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <string>
#include <vector>

namespace tarnu {
namespace {

using Args = std::vector<std::string>;

TEST(DecodeCall, FollowsTheCallBodyRules) {
    struct Case {
        const char* Body;
        std::string Call;
        std::vector<std::string> Args;
    } const cases[] = {
        {R"({"call":"mv","args":["/a","/b"]})", "mv", {"/a", "/b"}},
        {R"( {"args":["/x"],"call":"rm"} )", "rm", {"/x"}},           // any key order, outer space
        {R"({"Call":"mkdirp","ARGS":["/a/b"]})", "mkdirp", {"/a/b"}}, // keys in other letter case
        {R"({"call":"rm","args":["/a"],"extra":{"x":1}})", "rm", {"/a"}}, // other keys ignored
        {R"({"x":{"call":"mv","args":["/y"]},"call":"rm"})", "rm", {}},   // nested keys ignored
        {R"({"call":"rm","args":["/a",1]})", "rm", {}},                   // a number in args
        {R"({"call":"rm","args":[null]})", "rm", {}},                     // a null in args
        {R"({"call":"rm","args":["/a",["/b"]]})", "rm", {}},              // an array in args
        {R"({"call":"rm","args":[{"a":"/b"}]})", "rm", {}},               // an object in args
        {R"({"call":"rm","args":"/a"})", "rm", {}},                       // args not an array
        {R"({"call":"rm","args":[]})", "rm", {}},
        {R"({"call":7,"args":["/a"]})", "", {"/a"}}, // call not a string
        {R"({"call":["rm"],"args":["/a"]})", "", {"/a"}},
        {R"({"call":null})", "", {}},
        {R"({"call":"a","CALL":"b"})", "b", {}}, // the last matching key
        {R"({"args":["/a"],"Args":5})", "", {}}, // ... even of a wrong type
        {R"({"args":["/a"],"Args":["/b"]})", "", {"/b"}},
        {R"({"call":"mv","args":["/a b","/\u00e9\"q"]})", "mv", {"/a b", "/\xc3\xa9\"q"}},
        {"{}", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Body);
        std::optional<RpcCall> got = decodeCall(c.Body);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->Call, c.Call);
        EXPECT_EQ(got->Args, c.Args);
    }
}

TEST(DecodeCall, RefusesWhatIsNotOneJsonObject) {
    for (const char* body : {R"({"call":"rm","args":["/a"]} x)", // text after the object
                             R"({"call":"rm","args":["/a"]}{})", R"({"call":"rm",)", // cut short
                             "", "null", R"(["rm","/a"])", R"("rm")", "42", "{\"call\":\"rm\"",
                             "\x01", R"({"call":"rm\x"})"}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(decodeCall(body).has_value());
    }
}

// Decoding keeps only what the call needs, and one pass over the body whatever it holds: a
// megabyte of other keys or of nested values decodes at once.
TEST(DecodeCall, IsLinearInTheBody) {
    std::string keys = "{";
    for (int i = 0; keys.size() < (1 << 20); ++i)
        keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    keys += R"("call":"rm","args":["/a"]})";
    std::string deep =
        R"({"call":"rm","x":)" + std::string(1 << 19, '[') + std::string(1 << 19, ']') + "}";
    for (const std::string* body : {&keys, &deep}) {
        auto started = std::chrono::steady_clock::now();
        std::optional<RpcCall> got = decodeCall(*body);
        auto spent = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->Call, "rm");
        // Far above what one pass takes even in a sanitizer build; a quadratic decoder takes
        // minutes.
        EXPECT_LT(spent, std::chrono::seconds(5));
    }
}

TEST(PrintedCall, ShowsNameAndOperandsUnquoted) {
    struct Case {
        RpcCall Call;
        std::string Want;
    } const cases[] = {
        {{"mv", {"/docs/a.txt", "/docs/old/a.txt"}}, "{mv [/docs/a.txt /docs/old/a.txt]}"},
        {{"rm", {"/a"}}, "{rm [/a]}"},
        {{"", {}}, "{ []}"},
        {{"mkdirp", {}}, "{mkdirp []}"},
        // Nothing from the body can end the line or forge another one.
        {{"rm\n", {"/a\r\n2021/01/01 00:00:00 forged", std::string("/b\0c", 4), "/d\\e"}},
         "{rm\\n [/a\\r\\n2021/01/01 00:00:00 forged /b\\x00c /d\\\\e]}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(printed(c.Call), c.Want);
}

TEST(PrintedCall, StaysShortWhateverTheBodyHeld) {
    RpcCall call{"rm", {}};
    for (int i = 0; i < 100000; ++i)
        call.Args.push_back("/segment" + std::to_string(i));
    std::string out = printed(call);
    EXPECT_LT(out.size(), 2 * kMaxLogValue);
    EXPECT_NE(out.find("more operands]"), std::string::npos) << out;
    std::string longName(5000, 'x');
    EXPECT_EQ(printed({longName, {}}),
              "{" + std::string(kMaxLogValue, 'x') + "...[3976 more bytes] []}");
}

} // namespace
} // namespace tarnu
