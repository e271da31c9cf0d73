#include "client_address.hpp" // Test that the header is self-contained.

#include "address_counts.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tarnu {
namespace {

TEST(ClientAddressOf, BelievesXForwardedForOnlyFromATrustedProxy) {
    const std::vector<std::string> trusted = parseTrustedProxies("10.0.0.2, ::1");
    struct Case {
        std::string_view Peer;
        std::vector<std::string_view> Forwarded;
        std::string Want;
    } const cases[] = {
        // Not a proxy: whatever it says, it is the client.
        {"192.168.1.9", {"203.0.113.7"}, "192.168.1.9"},
        // A trusted proxy without the header: the proxy itself.
        {"10.0.0.2", {}, "10.0.0.2"},
        {"10.0.0.2", {"203.0.113.7"}, "203.0.113.7"},
        {"::1", {"2001:db8::5"}, "2001:db8::5"},
        // The client wrote the first entries itself: the last one the proxy added counts.
        {"10.0.0.2", {"1.2.3.4, 203.0.113.7"}, "203.0.113.7"},
        {"10.0.0.2", {"1.2.3.4", "203.0.113.7"}, "203.0.113.7"}, // two header fields
        // A chain of trusted proxies is walked back.
        {"10.0.0.2", {"203.0.113.7, 10.0.0.2"}, "203.0.113.7"},
        // Written forms are made normal.
        {"10.0.0.2", {"::ffff:203.0.113.7"}, "203.0.113.7"},
        {"10.0.0.2", {"[2001:db8::5]"}, "2001:db8::5"},
        // Not an address: the proxy is the client, never the text.
        {"10.0.0.2", {"unknown"}, "10.0.0.2"},
        {"10.0.0.2", {"203.0.113.7, _hidden"}, "10.0.0.2"},
        {"10.0.0.2", {" , "}, "10.0.0.2"},
    };
    for (const Case& c : cases) {
        std::string forwarded;
        for (std::string_view f : c.Forwarded)
            forwarded += std::string(f) + "|";
        SCOPED_TRACE(std::string(c.Peer) + " " + forwarded);
        EXPECT_EQ(clientAddressOf(c.Peer, c.Forwarded, trusted), c.Want);
    }
    EXPECT_EQ(clientAddressOf("10.0.0.2", {"203.0.113.7"}, {}), "10.0.0.2"); // none trusted
}

TEST(ParseTrustedProxies, NormalisesAddressesAndRefusesNames) {
    EXPECT_EQ(parseTrustedProxies(""), std::vector<std::string>{});
    EXPECT_EQ(parseTrustedProxies("::ffff:10.0.0.2,2001:DB8::1,"),
              (std::vector<std::string>{"10.0.0.2", "2001:db8::1"}));
    for (std::string_view bad : {"proxy.example", "10.0.0", "10.0.0.2/24"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parseTrustedProxies("10.0.0.1," + std::string(bad)), std::invalid_argument);
    }
}

TEST(ClientKey, GroupsAnIPv6NetworkAndKeepsOtherText) {
    EXPECT_EQ(clientKey("2001:db8:1:2::5"), "2001:db8:1:2::/64");
    EXPECT_EQ(clientKey("2001:db8:1:2::6"), clientKey("2001:db8:1:2::5"));
    EXPECT_EQ(clientKey("127.0.0.3"), "127.0.0.3");
    EXPECT_EQ(clientKey("unknown"), "unknown");
}

TEST(AddressCounts, CapsEachAddressAndGivesBackOnRelease) {
    AddressCounts counts(2);
    std::optional<AddressCounts::Ticket> a1 = counts.enter("a"), a2 = counts.enter("a");
    ASSERT_TRUE(a1 && a2);
    EXPECT_FALSE(counts.enter("a"));
    EXPECT_TRUE(counts.enter("b")); // released at once: a temporary
    EXPECT_EQ(counts.held("b"), 0u);
    AddressCounts::Ticket moved = std::move(*a1);
    a1.reset(); // the moved-from ticket counts nothing
    EXPECT_EQ(counts.held("a"), 2u);
    { AddressCounts::Ticket gone = std::move(moved); }
    EXPECT_EQ(counts.held("a"), 1u);
    EXPECT_TRUE(counts.enter("a"));
}

} // namespace
} // namespace tarnu
