// Listening: binds the address, runs one event loop per core (each on its own thread) and one
// more thread that accepts and hands each accepted connection to the next loop in turn, where
// its coroutine stays. Makes the server's two pools, the blocking pool and the listing threads,
// each shared fairly among client addresses. Connections are kept alive, with a deadline only
// for a request's head (and a TLS handshake); accepting pauses near the descriptor limit, and
// an address that holds its share of connections has the next one closed; SIGTERM and SIGINT
// shut it down.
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
