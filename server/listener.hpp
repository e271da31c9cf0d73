// Listening: binds the address, runs one event loop per core (each on its own thread) and one
// more thread that accepts, hands each accepted connection to the next loop in turn, where its
// coroutine stays, and keeps a small pool of threads for blocking work. Keep-alive and no
// time limits; accepting pauses near the descriptor limit; SIGTERM and SIGINT shut it down.
#pragma once

namespace tarnu {

struct Config;
class Router;
class TlsContexts;

/// Listens on config.Host:config.Port, or on the socket handed over in config.ListenFd, and
/// serves until SIGTERM or SIGINT stops it (see shutdown.hpp): HTTPS with the contexts of `tls`,
/// reloaded on SIGHUP, when given, else plain HTTP. Returns the process exit status: that of the
/// shutdown, or 2 when listening fails (the error's text is written on standard error).
int runServer(const Config& config, const Router& router, TlsContexts* tls = nullptr);

} // namespace tarnu
