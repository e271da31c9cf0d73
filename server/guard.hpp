// The request guard: dispatch runs every route's handler under it, one guard per request. The
// handler arms it with its operation context (Exchange::arm); any failure after that becomes
// one log line and one answer, the status chosen by the failure's fault in one map here.
#pragma once

#include "exchange.hpp"

namespace tarnu {

/// Runs `handler` under the guard. A failure (any exception) after the handler armed the guard
/// is logged as "error [<context>] <text>" and answered by its fault with a
/// plain-text body: "404 page not found" for what is missing or refused, "error" for the
/// server's own failure, the status and its reason otherwise; 503 adds "Retry-After". When the
/// response had begun, the status stands: the body is cut off instead (with "error" when it was
/// chunked). A client that went away while it was being answered is no failure. Otherwise, in
/// verbose mode, the context values are logged. The failure is consumed. A failure before the
/// guard was armed goes on to the caller.
/// A Busy failure, at any point, is answered by replyBusy and not logged.
Task<void> runGuarded(Exchange& ex, Handler handler);

/// Answers 503 with "Retry-After: `retryAfterSeconds`" and a plain-text reason, or ends a
/// response already begun as broken.
Task<void> replyBusy(Exchange& ex, int retryAfterSeconds);

} // namespace tarnu
