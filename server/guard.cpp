#include "guard.hpp"

#include "config.hpp"
#include "failure.hpp"
#include "lib/gcc12_bugs.hpp"
#include "log.hpp"

#include <exception>
#include <optional>

namespace tarnu {

namespace {

std::string joined(const std::vector<std::string>& context) {
    std::string out;
    for (std::size_t i = 0; i < context.size(); ++i) {
        if (i > 0)
            out.push_back(' ');
        out += context[i];
    }
    return out;
}

} // namespace

Task<void> replyBusy(Exchange& ex, int retryAfterSeconds) {
    try {
        if (ex.started()) {
            ex.abandon();
            co_return;
        }
        ex.setHeader("Content-Type", "text/plain; charset=utf-8");
        ex.setHeader("Retry-After", std::to_string(retryAfterSeconds));
        co_await ex.reply(503, "503 Service Unavailable: this address has as many requests under "
                               "way as it may; try again shortly\n");
    } catch (const std::exception&) {
        // The peer has gone.
    }
}

Task<void> runGuarded(Exchange& ex, Handler handler) {
    std::exception_ptr raised;
    std::string failure;
    bool notFound = false;
    std::optional<int> busy;
    try {
        co_await handler(ex);
    } catch (const Busy& e) {
        busy = e.RetryAfterSeconds;
    } catch (const PeerGone& e) {
        // Nobody is left to answer: the request ends as if it had succeeded.
        if (!e.Answering) {
            raised = std::current_exception();
            failure = e.what();
        }
    } catch (const NotFound& e) {
        raised = std::current_exception();
        notFound = true;
        failure = e.what();
    } catch (const std::exception& e) {
        raised = std::current_exception();
        failure = e.what();
    } catch (...) {
        raised = std::current_exception();
        failure = "unknown failure";
    }
    if (busy) {
        co_await replyBusy(ex, *busy);
        co_return;
    }
    if (!ex.armed()) {
        if (raised)
            std::rethrow_exception(raised);
        co_return;
    }
    if (!raised) {
        if (ex.config().Verbose)
            logLine(joined(ex.context()));
        co_return;
    }
    logLine("error [" + joined(ex.context()) + "] " + logValue(failure));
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
