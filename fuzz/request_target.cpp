// The request target before routing: a bad request exactly for a malformed escape or a path
// that is neither "/..." nor "*"; a routed path is clean; a redirect leads to an address that
// is read as clean, the same path, with the query kept; the query is the target's own text.
#include "request_target.hpp"
#include "check.hpp"
#include "fields.hpp"
#include "lib/path.hpp"
#include "lib/url.hpp"

#include <string>

using namespace tarnu;
using fuzz::shown;
using Outcome = TargetReading::Outcome;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto f = fuzz::fields(data, size, 2);
    std::string target(f[0]);
    bool connect = !f[1].empty() && f[1][0] == 'C';
    TargetReading got = readTarget(target, connect);

    if (got.HasQuery)
        FUZZ_CHECK(target.ends_with(std::string("?") + std::string(got.Query)), shown(target));
    else
        FUZZ_CHECK(got.Query.empty(), shown(target));
    if (got.What == Outcome::BadRequest) {
        FUZZ_CHECK(got.Reason == "invalid URL escape" || got.Reason == "invalid request target" ||
                       got.Reason == "invalid authority in the request target",
                   shown(target) + " " + got.Reason);
        return 0;
    }
    if (connect) {
        FUZZ_CHECK(got.What == Outcome::Route, shown(target));
        return 0;
    }
    FUZZ_CHECK(got.Path == "*" || got.Path.starts_with('/'), shown(target));
    if (got.What == Outcome::Route) {
        FUZZ_CHECK(got.Path == "*" || cleanRequestPath(got.Path) == got.Path,
                   shown(target) + " routed unclean " + shown(got.Path));
        return 0;
    }
    // A redirect: to the clean form of the path, read as clean, the query as it came.
    TargetReading again = readTarget(got.Location, false);
    FUZZ_CHECK(again.What == Outcome::Route,
               shown(target) + " redirected to " + shown(got.Location));
    FUZZ_CHECK(again.Path == cleanRequestPath(got.Path),
               shown(target) + " redirected to " + shown(got.Location));
    FUZZ_CHECK(again.HasQuery == got.HasQuery && again.Query == got.Query,
               shown(target) + " redirected to " + shown(got.Location));
    return 0;
}
