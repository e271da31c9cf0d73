/*
 * Looks up a request's route: the first exact path match in insertion order, else the claimed
 * route if its predicate picks the request, else the catch-all.
 */
#include "router.hpp"

namespace tarnu {

void Router::add(std::string path, Handler handler, std::string allowed, Origin from) {
    routes_.emplace_back(std::move(path), Route{handler, from, std::move(allowed)});
}

const Route& Router::find(std::string_view path) const {
    for (const auto& [p, route] : routes_)
        if (p == path)
            return route;
    return catchAll_;
}

const Route& Router::find(const Exchange& ex) const {
    const Route& route = find(ex.path());
    // The address comparison detects a miss; claims_ stays null until setClaimed runs.
    if (&route == &catchAll_ && claims_ != nullptr && claims_(ex))
        return claimed_;
    return route;
}

} // namespace tarnu
