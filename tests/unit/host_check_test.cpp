#include "host_check.hpp"

#include <gtest/gtest.h>

namespace tarnu {
namespace {

// A page whose name is rebound to this machine sends its own name in Host; only names that
// mean this server get through.
TEST(HostAllowed, AcceptsOnlyNamesOfThisServer) {
    const HostPolicy loopback = makeHostPolicy(true, "", "box");
    const HostPolicy lan = makeHostPolicy(false, "", "Box");
    const HostPolicy fqdn = makeHostPolicy(false, "", "box.lan.example");
    const HostPolicy proxied =
        makeHostPolicy(true, "files.example, *.corp.example,[fd00::7]:443", "box");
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
    for (const Case& c : cases)
        EXPECT_EQ(hostAllowed(*c.Policy, c.Host), c.Want) << "Host: " << c.Host;
}

TEST(MakeHostPolicy, TheMachineNameCountsOnlyOffLoopback) {
    EXPECT_TRUE(makeHostPolicy(true, "", "box").Names.empty());
    EXPECT_FALSE(makeHostPolicy(true, "", "box").AcceptAny);
    EXPECT_TRUE(makeHostPolicy(true, " * ", "box").AcceptAny);
    HostPolicy lan = makeHostPolicy(false, "", "box.local");
    EXPECT_EQ(lan.Names, (std::vector<std::string>{"box", "box.local"}));
}

} // namespace
} // namespace tarnu
