// The HTTP/1.1 server: one coroutine per connection on an io_context run by every core,
// keep-alive and no time limits, the route table and its clean-path redirect.
#pragma once

#include "exchange.hpp"

#include <string>
#include <vector>

namespace tarnu {

struct Config;

/// A handler and the methods its address takes ("POST", "GET, HEAD"); the catch-all's are
/// empty, since it sorts out methods itself.
struct Route {
    Handler handler = nullptr;
    std::string allowed;
};

/// Exact routes first, then the catch-all "/".
class Router {
public:
    /// An exact route for the methods `allowed`; others are answered 405, OPTIONS 204.
    void add(std::string path, Handler handler, std::string allowed);
    void setCatchAll(Handler handler) { catchAll_.handler = handler; }
    /// The route for a request path (matched exactly; no sub-paths, no trailing "/").
    const Route& find(std::string_view path) const;

private:
    std::vector<std::pair<std::string, Route>> routes_;
    Route catchAll_;
};

/// Listens on config.Host:config.Port and serves until the process is stopped. Returns the
/// process exit status when listening fails or serving stops with an error (the error's text
/// is written on standard error).
int runServer(const Config& config, const Router& router);

} // namespace tarnu
