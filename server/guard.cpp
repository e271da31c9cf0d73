#include "guard.hpp"

#include "config.hpp"
#include "failure.hpp"
#include "log.hpp"
#include "lib/gcc12_bugs.hpp"

#include <exception>

namespace tarnu {

namespace {

std::string joined(const std::vector<LogValue>& context) {
    std::string out;
    for (const LogValue& v : context) {
        if (!out.empty() || &v != &context.front())
            out.push_back(' ');
        out += v.print();
    }
    return out;
}

} // namespace

TARNU_GCC12_STRING_BUGS_BEGIN
std::string printedList(const std::vector<LogValue>& context) {
    return "[" + joined(context) + "]";
}
TARNU_GCC12_STRING_BUGS_END

Task<void> exitPath(Exchange& ex, std::vector<LogValue> context, std::function<Task<void>()> body) {
    std::string failure;
    bool failed = false;
    bool notFound = false;
    try {
        co_await body();
    } catch (const NotFound& e) {
        failed = notFound = true;
        failure = e.what();
    } catch (const std::exception& e) {
        failed = true;
        failure = e.what();
    } catch (...) {
        failed = true;
        failure = "unknown failure";
    }
    if (!failed) {
        if (ex.config().Verbose)
            logLine(joined(context));
        co_return;
    }
    logLine("error " + printedList(context) + " " + logValue(failure));
    try {
        if (ex.started()) {
            ex.setStatus(500); // noted by the HTTP layer, then ignored
            // After a declared length the five bytes would corrupt the message: the cut body
            // and the closed connection tell the client instead. A chunked body gets them, and
            // then no terminating chunk, so no client takes the cut body for a whole one.
            ex.abandon();
            if (ex.chunked())
                co_await ex.write("error");
        } else if (notFound) {
            ex.setHeader("Content-Type", "text/plain; charset=utf-8");
            ex.setHeader("X-Content-Type-Options", "nosniff");
            co_await ex.reply(404, "404 page not found\n");
        } else {
            co_await ex.reply(500, "error");
        }
    } catch (const std::exception&) {
        // The peer has gone; nothing more to tell it.
    }
}

} // namespace tarnu
