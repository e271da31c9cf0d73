/*
 * Builds the "Allow" value and answers, before any handler runs, a request whose method an address
 * does not take: OPTIONS always gets 204, any other method outside the list gets 405.
 */
#include "methods.hpp"

namespace tarnu {

std::string allowHeader(std::string_view allowed) {
    return std::string(allowed) + ", OPTIONS";
}

bool methodAllowed(std::string_view method, std::string_view allowed) {
    while (!allowed.empty()) {
        std::size_t comma = allowed.find(',');
        std::string_view one = allowed.substr(0, comma);
        // Only leading spaces are stripped and the comparison is exact and case-sensitive, so
        // "GET, HEAD" matches "HEAD" but "HEAD " or "head" would not.
        while (one.starts_with(' '))
            one.remove_prefix(1);
        if (one == method)
            return true;
        allowed = comma == std::string_view::npos ? std::string_view() : allowed.substr(comma + 1);
    }
    return false;
}

Task<bool> answeredByMethod(Exchange& ex, std::string_view allowed) {
    std::string_view method = ex.method();
    if (method == "OPTIONS") {
        ex.setHeader("Allow", allowHeader(allowed));
        ex.setStatus(204);
        co_await ex.finish();
        co_return true;
    }
    if (methodAllowed(method, allowed))
        co_return false;
    ex.setHeader("Allow", allowHeader(allowed));
    ex.setHeader("Content-Type", "text/plain; charset=utf-8");
    ex.setHeader("X-Content-Type-Options", "nosniff");
    co_await ex.reply(405, "405 method not allowed\n");
    co_return true;
}

} // namespace tarnu
