/*
 * Checks the socket activation helpers. passedSockets reads a process id and a descriptor count
 * from optional strings, and takes the count only when the id names the process given as its third
 * argument. checkListeningTcp returns an empty string for a listening IPv4 or IPv6 TCP socket and
 * a refusal text otherwise. boundAddress reports a socket's local address as numeric host and port
 * strings. boundSocket builds the sockets these tests hand in.
 */
#include "lib/socket_activation.hpp"

#include "lib/descriptor.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarnu {
namespace {

TEST(PassedSockets, CountsOnlyWhatIsMeantForThisProcess) {
    struct Case {
        const char* Pid;
        const char* Fds;
        int Count;
        bool Error;
    };
    const Case cases[] = {
        {nullptr, nullptr, 0, false}, // started by hand
        {nullptr, "1", 0, false},     // no process named: nothing is meant for this one
        {"41", "1", 0, false},        // meant for another process (a parent that exec'd us)
        {"41", "x", 0, false},        // another's variables are not read at all
        {"42", nullptr, 0, false},
        {"42", "0", 0, false},
        {"42", "1", 1, false},
        {"42", "3", 3, false},
        {"42", "", 0, true},
        {"42", "-1", 0, true},
        {"42", "+1", 0, true},
        {"42", "1 ", 0, true},
        {"42", "99999999999999999999", 0, true},
        {"", "1", 0, true},
        {"0", "1", 0, true},
        {"-42", "1", 0, true},
        {"42x", "1", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Pid ? c.Pid : "(unset)") + " " + (c.Fds ? c.Fds : "(unset)"));
        // The third argument, 42, is the id the first must equal. Another id such as "41" yields
        // no sockets and no error, while an id or count that does not parse strictly is an error.
        PassedSockets passed = passedSockets(c.Pid, c.Fds, 42);
        EXPECT_EQ(passed.Count, c.Count);
        EXPECT_EQ(!passed.Error.empty(), c.Error) << passed.Error;
    }
}

// A socket of `domain` and `type`, bound to loopback (any free port) or to an abstract unix name.
Descriptor boundSocket(int domain, int type) {
    Descriptor fd(::socket(domain, type, 0));
    EXPECT_TRUE(fd.isOpen());
    if (domain == AF_INET) {
        sockaddr_in address{};
        // The zeroed address leaves port 0, so bind picks any free loopback port.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    } else if (domain == AF_INET6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    } else {
        sockaddr_un address{};
        // sun_path[0] stays zero from value-initialization, which on Linux puts the name in the
        // abstract namespace, so no file is created. The process id keeps concurrent test runs
        // apart.
        address.sun_family = AF_UNIX;
        std::string name = "tarnu-activation-test-" + std::to_string(::getpid());
        name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
        // The length covers only the leading zero byte and the name, with no terminator, because
        // an abstract name is exactly that many bytes.
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address),
                         offsetof(sockaddr_un, sun_path) + 1 + name.size()),
                  0);
    }
    return fd;
}

TEST(CheckListeningTcp, TakesOnlyAListeningTcpSocket) {
    struct Case {
        const char* What;
        std::function<Descriptor()> Make;
        std::string Refusal; // "" when taken
    };
    auto listening = [](int domain, int type) {
        return [domain, type] {
            Descriptor fd = boundSocket(domain, type);
            // A backlog of 8 is enough, since no connection is ever made to these sockets.
            EXPECT_EQ(::listen(fd.get(), 8), 0);
            return fd;
        };
    };
    const Case cases[] = {
        {"listening on IPv4", listening(AF_INET, SOCK_STREAM), ""},
        {"listening on IPv6", listening(AF_INET6, SOCK_STREAM), ""},
        {"bound, not listening", [] { return boundSocket(AF_INET, SOCK_STREAM); },
         "a socket that is not listening"},
        {"UDP", [] { return boundSocket(AF_INET, SOCK_DGRAM); }, "not a stream (TCP) socket"},
        {"unix stream", listening(AF_UNIX, SOCK_STREAM), "not an IPv4 or IPv6 socket"},
        {"pipe",
         [] {
             // A pipe's read end, with its write end closed, is an open descriptor that is not a
             // socket.
             int ends[2];
             EXPECT_EQ(::pipe(ends), 0);
             ::close(ends[1]);
             return Descriptor(ends[0]);
         },
         "not a socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Descriptor fd = c.Make();
        EXPECT_EQ(checkListeningTcp(fd.get()), c.Refusal);
    }
    // The number is kept after closing, so checkListeningTcp gets a number with no open file
    // behind it.
    Descriptor closed = listening(AF_INET, SOCK_STREAM)();
    int number = closed.get();
    closed.close();
    // rfind(prefix, 0) == 0 holds only when the text starts with the prefix, so the rest of the
    // message may vary.
    EXPECT_EQ(checkListeningTcp(number).rfind("not an open descriptor", 0), 0u);
}

TEST(BoundAddress, IsNumericWithThePortBound) {
    for (int domain : {AF_INET, AF_INET6}) {
        Descriptor fd = boundSocket(domain, SOCK_STREAM);
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
        // getsockname gives the port in network byte order; ntohs turns it into the number
        // boundAddress must print.
        in_port_t port = domain == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                           : reinterpret_cast<sockaddr_in6&>(address).sin6_port;
        BoundAddress bound = boundAddress(fd.get());
        EXPECT_EQ(bound.Host, domain == AF_INET ? "127.0.0.1" : "::1");
        EXPECT_EQ(bound.Port, std::to_string(ntohs(port)));
    }
}

} // namespace
} // namespace tarnu
