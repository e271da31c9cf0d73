// The HTTP/1.1 server: one coroutine per connection on an io_context run by every core,
// keep-alive and no time limits, the route table and its clean-path redirect.
#pragma once

#include "exchange.hpp"

#include <string>
#include <vector>

namespace tarnu {

struct Config;

/// Exact routes first, then the catch-all "/".
class Router {
public:
    void add(std::string path, Handler handler);
    void setCatchAll(Handler handler) { catchAll_ = handler; }
    /// The handler for a request path (matched exactly; no sub-paths, no trailing "/").
    Handler find(std::string_view path) const;

private:
    std::vector<std::pair<std::string, Handler>> routes_;
    Handler catchAll_ = nullptr;
};

/// Listens on config.Host:config.Port and serves until the process is stopped. Returns the
/// process exit status when listening fails or serving stops with an error (the error's text
/// is written on standard error).
int runServer(const Config& config, const Router& router);

} // namespace tarnu
