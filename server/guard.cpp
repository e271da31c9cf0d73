#include "guard.hpp"

#include "config.hpp"
#include "failure.hpp"
#include "lib/gcc12_bugs.hpp"
#include "log.hpp"

#include <cerrno>
#include <exception>
#include <optional>
#include <string_view>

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

int statusOf(Fault fault) {
    switch (fault) {
    case Fault::Missing:
        return 404;
    case Fault::Request:
        return 400;
    case Fault::Refused:
        return 403;
    case Fault::Conflict:
        return 409;
    case Fault::TooLarge:
        return 413;
    case Fault::MediaType:
        return 415;
    case Fault::Exhausted:
        return 503;
    case Fault::Locked:
        return 423;
    case Fault::Server:
        break;
    }
    return 500;
}

// The body of a failure's answer: what a missing page has always said, the five bytes of the
// server's own failure, else the status and its reason.
std::string_view bodyOf(int status) {
    switch (status) {
    case 400:
        return "400 bad request\n";
    case 403:
        return "403 forbidden\n";
    case 404:
        return "404 page not found\n";
    case 409:
        return "409 conflict\n";
    case 413:
        return "413 content too large\n";
    case 415:
        return "415 unsupported media type\n";
    case 423:
        return "423 locked\n";
    case 503:
        return "503 service unavailable: out of descriptors, try again\n";
    default:
        return "error";
    }
}

// The fault of a file system's errno value, met by a request that reads the share or, with
// `changes`, one that changes it: what names nothing reachable, or what the process may not
// read, is missing (so a refusal tells nothing about what exists); a change the file system
// refuses is refused, one that clashes with what is there a conflict; running out of
// descriptors is exhaustion; anything else is the server's.
Fault faultOfError(int err, bool changes) {
    switch (err) {
    case ENOENT:
    case ELOOP:
    case ENAMETOOLONG:
    case ENXIO: // a socket, or a device without its driver
    case ENODEV:
        return Fault::Missing;
    case ENOTDIR:
        return changes ? Fault::Conflict : Fault::Missing;
    case EACCES:
    case EPERM:
    case EROFS:
        return changes ? Fault::Refused : Fault::Missing;
    case EEXIST:
    case ENOTEMPTY:
    case EISDIR:
    case EINVAL: // a folder moved into itself
    case EXDEV:
    case EBUSY:
        return changes ? Fault::Conflict : Fault::Server;
    case EMFILE:
    case ENFILE:
        return Fault::Exhausted;
    default:
        return Fault::Server;
    }
}

// The one map from a failure to its status.
int failureStatus(const std::exception& failure, bool changes) {
    if (const auto* system = dynamic_cast<const SystemFailure*>(&failure))
        return statusOf(faultOfError(system->error(), changes));
    if (const auto* known = dynamic_cast<const Failure*>(&failure))
        return statusOf(known->fault());
    return 500;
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
    int status = 500;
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
            status = failureStatus(e, ex.changesShare());
        }
    } catch (const std::exception& e) {
        raised = std::current_exception();
        failure = e.what();
        status = failureStatus(e, ex.changesShare());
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
            ex.setStatus(status); // noted by the HTTP layer, then ignored
            // After a declared length the five bytes would corrupt the message: the cut body
            // and the closed connection tell the client instead. A chunked body gets them, and
            // then no terminating chunk, so no client takes the cut body for a whole one.
            ex.abandon();
            if (ex.chunked())
                co_await ex.write("error");
        } else {
            ex.setHeader("Content-Type", "text/plain; charset=utf-8");
            ex.setHeader("X-Content-Type-Options", "nosniff");
            if (status == 503)
                ex.setHeader("Retry-After", "1");
            co_await ex.reply(status, bodyOf(status));
        }
    } catch (const std::exception&) {
        // The peer has gone; nothing more to tell it.
    }
}

} // namespace tarnu
