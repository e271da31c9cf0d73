/*
 * Reads the service manager's handover variables, checks the handed descriptor, and reports where
 * a socket is bound. `takePassedSocket` drives the rest. `passedSockets` parses the variables for
 * this process id, `checkListeningTcp` confirms descriptor 3 is a listening IPv4 or IPv6 stream
 * socket through `fstat`, `getsockname` and `getsockopt`, and the descriptor is then marked
 * close-on-exec. Errors travel as strings: empty means success, and otherwise the text says what
 * was found instead.
 */
#include "socket_activation.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnu {

namespace {

// A whole decimal number without sign, or nothing.
bool parseCount(std::string_view text, long& value) {
    // Signs are refused here so that a text such as "-3" is not read as a number.
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both conditions are needed: "12x" stops early, and a value too large for `long` sets an
    // error.
    return ec == std::errc() && end == text.data() + text.size();
}

// Returns the `strerror` text on failure and an empty string on success, the same convention
// `checkListeningTcp` uses.
std::string socketOption(int fd, int option, int& value) {
    socklen_t size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0)
        return std::strerror(errno);
    return {};
}

} // namespace

PassedSockets passedSockets(const char* listenPid, const char* listenFds, long self) {
    PassedSockets passed;
    long pid = 0;
    // An unset LISTEN_PID means nothing was handed over, which is not an error.
    if (listenPid == nullptr)
        return passed;
    // Zero is refused along with any text that is not a bare decimal number.
    if (!parseCount(listenPid, pid) || pid == 0) {
        passed.Error = "LISTEN_PID is not a process id: \"" + std::string(listenPid) + "\"";
        return passed;
    }
    // Variables naming another process are left unread, and so is a missing LISTEN_FDS; both give
    // a count of 0.
    if (pid != self || listenFds == nullptr)
        return passed;
    long count = 0;
    // Beyond the descriptor limit no count can be true.
    if (!parseCount(listenFds, count) || count > 1 << 20) {
        passed.Error =
            "LISTEN_FDS is not a count of descriptors: \"" + std::string(listenFds) + "\"";
        return passed;
    }
    // The bound of 1048576 checked above keeps this conversion to `int` exact.
    passed.Count = static_cast<int>(count);
    return passed;
}

std::string checkListeningTcp(int fd) {
    struct stat status {};
    // A closed descriptor fails here, with the error text of `fstat`.
    if (::fstat(fd, &status) != 0)
        return std::string("not an open descriptor: ") + std::strerror(errno);
    if (!S_ISSOCK(status.st_mode))
        return "not a socket";
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return std::strerror(errno);
    // A Unix-domain or other non-IP socket is named as such before its type is asked.
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6)
        return "not an IPv4 or IPv6 socket";
    int type = 0;
    if (std::string error = socketOption(fd, SO_TYPE, type); !error.empty())
        return error;
    if (type != SOCK_STREAM)
        return "not a stream (TCP) socket";
    int listening = 0;
    if (std::string error = socketOption(fd, SO_ACCEPTCONN, listening); !error.empty())
        return error;
    // SO_ACCEPTCONN is nonzero only for a socket that `listen` has been called on.
    if (listening == 0)
        return "a socket that is not listening";
    return {};
}

// Any failure of `getsockname` or `getnameinfo` returns empty Host and Port.
BoundAddress boundAddress(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return {};
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    // The numeric flags make `getnameinfo` format the address rather than look up a name.
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), size, host, sizeof host, port,
                      sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    return {host, port};
}

int takePassedSocket() {
    PassedSockets passed =
        passedSockets(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), ::getpid());
    // The variables are removed before any error is thrown, so the environment is cleared on every
    // path.
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"})
        ::unsetenv(name);
    if (!passed.Error.empty())
        throw PassedSocketError{passed.Error};
    if (passed.Count == 0)
        return -1;
    if (passed.Count != 1)
        throw PassedSocketError{std::to_string(passed.Count) +
                                " sockets handed over; one listening TCP socket is served"};
    int fd = kFirstPassedDescriptor;
    if (std::string why = checkListeningTcp(fd); !why.empty())
        throw PassedSocketError{"the socket handed over (descriptor 3) is " + why};
    int flags = ::fcntl(fd, F_GETFD);
    // The existing descriptor flags are kept and FD_CLOEXEC is added, so a program started by
    // `exec` does not inherit the listening socket.
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
        throw PassedSocketError{std::string("descriptor 3: ") + std::strerror(errno)};
    return fd;
}

} // namespace tarnu
