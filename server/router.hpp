// The route table: exact paths first, then the catch-all "/".
#pragma once

#include "exchange.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnu {

/// One route: its handler, run under the request guard, who may send its requests, and the
/// methods its address takes ("POST", "GET, HEAD"); the catch-all's are empty, since it sorts
/// out methods itself.
struct Route {
    Handler Run = nullptr;
    Origin From = Origin::Any;
    std::string Allowed;
};

/// Exact routes first, then the catch-all "/".
class Router {
public:
    /// An exact route for the methods `allowed`; others are answered 405, OPTIONS 204.
    void add(std::string path, Handler handler, std::string allowed, Origin from = Origin::Any);
    void setCatchAll(Handler handler) { catchAll_ = {handler, Origin::Any, {}}; }
    /// A route that takes, from the catch-all, the requests `claims` picks by more than their
    /// path (resumable uploads at file addresses); it sorts out methods itself and refuses
    /// other sites, like every route that changes the shared folder.
    void setClaimed(Handler handler, bool (*claims)(const Exchange&)) {
        claimed_ = {handler, Origin::SameSite, {}};
        claims_ = claims;
    }
    /// The route for a request path (matched exactly; no sub-paths, no trailing "/").
    const Route& find(std::string_view path) const;
    /// The route for the request of `ex`: an exact route, else the claimed one, else the
    /// catch-all.
    const Route& find(const Exchange& ex) const;

private:
    std::vector<std::pair<std::string, Route>> routes_;
    Route catchAll_;
    Route claimed_;
    bool (*claims_)(const Exchange&) = nullptr;
};

} // namespace tarnu
