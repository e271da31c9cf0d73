/*
 * Checks metricsAddress against a table of listen addresses. A bare port, or one after a lone
 * colon, gets the loopback host 127.0.0.1. A named host or a bracketed IPv6 address is kept as
 * given. Anything that cannot be read whole yields no address.
 */
#include "metrics_listener.hpp" // Test that the header is self-contained.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnu {
namespace {

using HostPort = std::pair<std::string, std::string>;

// Ports are plain digits from 0 to 65535; a sign, trailing letters or a value past 65535 gives
// nullopt.
TEST(MetricsAddress, ListensOnLoopbackUnlessAHostIsNamed) {
    struct Case {
        std::string_view Given;
        std::optional<HostPort> Want;
    } const cases[] = {
        {"9100", HostPort{"127.0.0.1", "9100"}},
        {":9100", HostPort{"127.0.0.1", "9100"}},
        {"0", HostPort{"127.0.0.1", "0"}},
        {"localhost:9100", HostPort{"localhost", "9100"}},
        {"0.0.0.0:9100", HostPort{"0.0.0.0", "9100"}},
        {"[::1]:9100", HostPort{"::1", "9100"}},
        {"[::]:9100", HostPort{"::", "9100"}},
        {"65535", HostPort{"127.0.0.1", "65535"}},
        {"65536", std::nullopt},
        {"", std::nullopt},
        {"host:", std::nullopt},
        {"host", std::nullopt},
        {"::1:9100", std::nullopt}, // an IPv6 address goes in brackets
        {"9100x", std::nullopt},
        {"-1", std::nullopt},
        {"+80", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Given);
        EXPECT_EQ(metricsAddress(c.Given), c.Want);
    }
}

} // namespace
} // namespace tarnu
