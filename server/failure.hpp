// Failures raised inside handlers: an exception carrying the failure text, caught once by
// the request guard.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnu {

/// A failure with its text, e.g. "invalid path" or "open /srv/a.txt: permission denied".
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& text) : std::runtime_error(text) {}
};

/// A failure of the file system, with the errno value it reported.
class SystemFailure : public Failure {
public:
    SystemFailure(const std::string& text, int err) : Failure(text), error_(err) {}
    int error() const { return error_; }

private:
    int error_;
};

/// A request for something that does not exist: logged like every failure, but answered with
/// the plain-text 404 error rather than the failure response.
class NotFound : public Failure {
public:
    explicit NotFound(const std::string& text) : Failure(text) {}
};

/// The peer went away while the response was written (`answering`) or the body read.
class PeerGone : public Failure {
public:
    PeerGone(const std::string& text, bool answering) : Failure(text), Answering(answering) {}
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
