// Listening sockets handed over by a service manager at start: the manager opens them, starts
// the process with them as descriptors 3, 4, ... and names the process they are meant for and
// their number in LISTEN_PID and LISTEN_FDS.
#pragma once

#include <string>

namespace tarnu {

/// The first descriptor a service manager hands over.
inline constexpr int kFirstPassedDescriptor = 3;

/// What LISTEN_PID and LISTEN_FDS say to one process.
struct PassedSockets {
    int Count = 0;     ///< descriptors passed from kFirstPassedDescriptor on; 0 when none
    std::string Error; ///< why the variables, meant for this process, cannot be used
};

/// Reads the two variables' values (null when unset) for process `self`. Variables naming
/// another process, or no LISTEN_PID at all, pass nothing: they were meant for a parent.
PassedSockets passedSockets(const char* listenPid, const char* listenFds, long self);

/// "" when `fd` is a listening TCP socket, IPv4 or IPv6; otherwise what it is instead.
std::string checkListeningTcp(int fd);

/// Where a socket is bound, in numeric form.
struct BoundAddress {
    std::string Host;
    std::string Port;
};

/// The numeric address and port `fd` is bound to; empty texts when it has none.
BoundAddress boundAddress(int fd);

/// Thrown by takePassedSocket when the variables meant for this process cannot be served.
struct PassedSocketError {
    std::string Message;
};

/// The listening TCP socket handed over to this process, marked close-on-exec, or -1 when none
/// was. The variables leave the environment either way, so no child takes them for its own.
/// Throws PassedSocketError when they are meant for this process but malformed, or hand over
/// anything but exactly one listening TCP socket.
int takePassedSocket();

} // namespace tarnu
