/*
 * Tests the Host header check and the parsing of absolute-form request targets. makeHostPolicy
 * builds a policy from a loopback flag, a comma-separated list of extra names and the machine's
 * name. hostAllowed then judges each Host against one of five such policies, so the table shows
 * how one Host fares under different settings. Two shorter tests pin what makeHostPolicy stores,
 * and check that splitAbsoluteTarget takes authority and path only from http and https targets.
 */
#include "host_check.hpp"

#include <gtest/gtest.h>

namespace tarnu {
namespace {

// A page whose name is rebound to this machine sends its own name in Host; only names that
// mean this server get through.
TEST(HostAllowed, AcceptsOnlyNamesOfThisServer) {
    // Bound to loopback: loopback addresses and localhost names pass, but the machine name "box"
    // is refused, as its row below shows.
    const HostPolicy loopback = makeHostPolicy(true, "", "box");
    // Off loopback the machine name counts too, compared without regard to case ("BOX.local"
    // passes against "Box"), and so do the LAN address literals tried here.
    const HostPolicy lan = makeHostPolicy(false, "", "Box");
    // A dotted machine name also admits its first label and either form with ".local" appended,
    // but not its parent domain.
    const HostPolicy fqdn = makeHostPolicy(false, "", "box.lan.example");
    // Extra names are trimmed of spaces and compared without their ports. "*." admits deeper
    // subdomains but not the bare domain, and loopback still passes beside them.
    const HostPolicy proxied =
        makeHostPolicy(true, "files.example, *.corp.example,[fd00::7]:443", "box");
    // A "*" among the names sets AcceptAny, so every Host passes, even an empty one.
    const HostPolicy open = makeHostPolicy(true, "a.example,*", "box");
    struct Case {
        const char* Host;
        const HostPolicy* Policy;
        bool Want;
    } const cases[] = {
        {"127.0.0.1:8001", &loopback, true},
        {"127.0.0.1", &loopback, true},
        {"127.9.8.7:1", &loopback, true},
        {"localhost:8001", &loopback, true},
        {"LocalHost", &loopback, true},
        {"localhost.", &loopback, true},
        {"app.localhost:8001", &loopback, true},
        {"[::1]:8001", &loopback, true},
        {"[::1]", &loopback, true},
        {"[::ffff:127.0.0.1]:8001", &loopback, true},
        {"evil.example:8001", &loopback, false},
        {"localhost.evil.example", &loopback, false},
        {"notlocalhost", &loopback, false},
        {"128.0.0.1", &loopback, false},
        {"10.0.0.5:8001", &loopback, false},
        {"[fe80::1]:8001", &loopback, false},
        {"box", &loopback, false},
        {"", &loopback, false},
        {"127.0.0.1:", &loopback, false},
        {"127.0.0.1:80x", &loopback, false},
        {"[::1", &loopback, false},
        {"[::1]x", &loopback, false},
        {"local host", &loopback, false},
        {"a@localhost", &loopback, false},
        {"10.0.0.5:8001", &lan, true},
        {"[fe80::1]:8001", &lan, true},
        {"box:8001", &lan, true},
        {"BOX.local", &lan, true},
        {"localhost", &lan, true},
        {"box.evil.example", &lan, false},
        {"evil.example", &lan, false},
        {"box.lan.example", &fqdn, true},
        {"box.lan.example.local", &fqdn, true},
        {"box", &fqdn, true},
        {"box.local:8001", &fqdn, true},
        {"lan.example", &fqdn, false},
        {"files.example", &proxied, true},
        {"Files.Example:443", &proxied, true},
        {"a.corp.example", &proxied, true},
        {"x.y.corp.example", &proxied, true},
        {"corp.example", &proxied, false},
        {"[fd00::7]", &proxied, true},
        {"10.0.0.5", &proxied, false},
        {"evil.example", &proxied, false},
        {"127.0.0.1", &proxied, true},
        {"evil.example", &open, true},
        {"", &open, true},
    };
    // Malformed values are refused even where the host part alone would be loopback: an empty or
    // non-numeric port, an unclosed bracket, text after it, a space or an "@".
    for (const Case& c : cases)
        EXPECT_EQ(hostAllowed(*c.Policy, c.Host), c.Want) << "Host: " << c.Host;
}

// Under loopback the machine name is not stored, so Names stays empty; a star padded with spaces
// still sets AcceptAny. Off loopback "box.local" yields its first label and itself, in that order.
TEST(MakeHostPolicy, TheMachineNameCountsOnlyOffLoopback) {
    EXPECT_TRUE(makeHostPolicy(true, "", "box").Names.empty());
    EXPECT_FALSE(makeHostPolicy(true, "", "box").AcceptAny);
    EXPECT_TRUE(makeHostPolicy(true, " * ", "box").AcceptAny);
    HostPolicy lan = makeHostPolicy(false, "", "box.local");
    EXPECT_EQ(lan.Names, (std::vector<std::string>{"box", "box.local"}));
}

// Only http and https, in any case, give Absolute. A missing path becomes "/", and a target that
// starts with a query keeps it. An empty authority, or one holding "@" (even behind what looks
// like a port), is Invalid. Origin form, "*", CONNECT's form and other schemes are NotAbsolute,
// including one that only ends in "http".
TEST(SplitAbsoluteTarget, TakesTheAuthorityOfHttpTargetsOnly) {
    using Kind = AbsoluteTarget::Kind;
    struct Case {
        std::string_view Target;
        Kind Want;
        std::string_view Authority, PathAndQuery;
    } const cases[] = {
        {"http://example.org/a?b", Kind::Absolute, "example.org", "/a?b"},
        {"HTTPS://[::1]:8443/x", Kind::Absolute, "[::1]:8443", "/x"},
        {"Http://127.0.0.1:8001", Kind::Absolute, "127.0.0.1:8001", "/"},
        {"http://h?q=1", Kind::Absolute, "h", "?q=1"},
        {"http:///a.txt", Kind::Invalid, "", ""},
        {"http://", Kind::Invalid, "", ""},
        {"http://user@127.0.0.1/", Kind::Invalid, "", ""},
        {"http://127.0.0.1:1@evil.example/", Kind::Invalid, "", ""},
        {"/a.txt", Kind::NotAbsolute, "", ""},
        {"/go?to=http://evil.example/", Kind::NotAbsolute, "", ""},
        {"*", Kind::NotAbsolute, "", ""},
        {"example.org:443", Kind::NotAbsolute, "", ""}, // CONNECT's form
        {"ftp://example.org/", Kind::NotAbsolute, "", ""},
        {"xhttp://example.org/", Kind::NotAbsolute, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Target);
        AbsoluteTarget got = splitAbsoluteTarget(c.Target);
        EXPECT_EQ(got.Form, c.Want);
        EXPECT_EQ(got.Authority, c.Authority);
        EXPECT_EQ(got.PathAndQuery, c.PathAndQuery);
    }
}

} // namespace
} // namespace tarnu
