// Failures raised inside handlers: an exception carrying the failure text and who is at fault,
// caught once by the request guard, which turns it into one log line and one answer.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnu {

/// Who is at fault for a failure, which decides its answer. The request guard maps each to a
/// status in one place; a SystemFailure gets its fault there from its errno value.
enum class Fault {
    Server,    ///< the server's own failure, or one it cannot blame on the request
    Missing,   ///< nothing there to find, or a path refused as if nothing were there
    Request,   ///< the client got the request wrong
    Refused,   ///< a change the client may not make
    Conflict,  ///< a change that clashes with what is there
    TooLarge,  ///< a body larger than the route takes
    MediaType, ///< a body of a kind the route does not take
    Exhausted, ///< the process is out of descriptors for now: worth a retry
    Locked,    ///< a WebDAV client's lock covers what the change would touch
};

/// A failure with its text, e.g. "invalid path" or "unknown call", and its fault.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& text, Fault fault = Fault::Server)
        : std::runtime_error(text), fault_(fault) {}
    Fault fault() const { return fault_; }

private:
    Fault fault_;
};

/// A failure of the file system: the operation, the path it was acting on as messages show it
/// (two paths, space-separated, for a rename), and the errno value it reported. Its text is
/// "<op> <shown>: <reason>".
class SystemFailure : public Failure {
public:
    SystemFailure(std::string_view op, std::string_view shown, int err);
    const std::string& op() const { return op_; }
    const std::string& shown() const { return shown_; }
    int error() const { return error_; }

private:
    std::string op_;
    std::string shown_;
    int error_;
};

/// The peer went away while the response was written (`answering`) or the body read (a body
/// that breaks off is the request's fault).
class PeerGone : public Failure {
public:
    PeerGone(const std::string& text, bool answering)
        : Failure(text, Fault::Request), Answering(answering) {}
    bool Answering;
};

/// The request cannot have its share of a pool now: its client holds its share already, or the
/// pool is full. Answered 503 with "Retry-After", and not logged (a flood would fill the log).
class Busy : public Failure {
public:
    Busy(const std::string& text, int retryAfterSeconds)
        : Failure(text), RetryAfterSeconds(retryAfterSeconds) {}
    int RetryAfterSeconds;
};

/// Throws the file system's report for errno value `err` as a SystemFailure:
/// "<op> <path>: <reason>".
[[noreturn]] void throwSystem(std::string_view op, std::string_view path, int err);
/// Same for a two-path operation: "<op> <from> <to>: <reason>".
[[noreturn]] void throwSystem(std::string_view op, std::string_view from, std::string_view to,
                              int err);
/// The lower-case reason text for errno value `err`, e.g. "no such file or directory".
std::string errorReason(int err);

} // namespace tarnu
