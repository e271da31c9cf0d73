// The request guard: every handler arms it with its operation context; any failure inside the
// handler becomes one log line and the failure response.
#pragma once

#include "exchange.hpp"
#include "log.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace tarnu {

/// One value of an operation context, printed when the guard runs (not when it is armed), so
/// a record filled in by the handler prints with its final content.
class LogValue {
public:
    /// A text from the request, printed through logValue (escaped, cut at 1 KiB).
    LogValue(std::string text) : print_([t = std::move(text)] { return logValue(t); }) {}
    LogValue(const char* text) : LogValue(std::string(text)) {}
    /// A value printed through `printed(const T&)`, read when the guard runs; that function
    /// makes its own parts safe for the log.
    template <class T>
    LogValue(const T* value) : print_([value] { return printed(*value); }) {}
    std::string print() const { return print_(); }

private:
    std::function<std::string()> print_;
};

/// The printed form of a context: its values separated by single spaces, in "[" "]".
std::string printedList(const std::vector<LogValue>& context);

/// Runs `body` under the guard. A failure (any exception) is logged as
/// "error [<context>] <text>" and answered with status 500 and the body "error" (after what
/// was already sent if the response had begun); a NotFound failure is logged alike and answered
/// with the plain-text "404 page not found" while nothing has been sent. Otherwise, in verbose mode, the context values
/// are logged. The failure is consumed.
Task<void> exitPath(Exchange& ex, std::vector<LogValue> context, std::function<Task<void>()> body);

/// The usual form: an operation name and one operand. (Takes the two values as parameters
/// rather than a braced list, which g++ 12 miscompiles inside co_await expressions.)
inline Task<void> exitPath(Exchange& ex, LogValue operation, LogValue operand,
                           std::function<Task<void>()> body) {
    std::vector<LogValue> context;
    context.push_back(std::move(operation));
    context.push_back(std::move(operand));
    return exitPath(ex, std::move(context), std::move(body));
}

} // namespace tarnu
