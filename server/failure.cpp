/*
 * Builds the texts of file-system failures. errorReason lower-cases the first letter of strerror's
 * message, and SystemFailure joins the operation, the shown path and that reason as "<op> <shown>:
 * <reason>". Both throwSystem overloads throw one; the two-path form joins its paths with a space.
 */
#include "failure.hpp"

#include <cctype>
#include <cstring>

namespace tarnu {

std::string errorReason(int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty())
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
}

SystemFailure::SystemFailure(std::string_view op, std::string_view shown, int err)
    : Failure(std::string(op) + " " + std::string(shown) + ": " + errorReason(err)), op_(op),
      shown_(shown), error_(err) {}

void throwSystem(std::string_view op, std::string_view path, int err) {
    throw SystemFailure(op, path, err);
}

void throwSystem(std::string_view op, std::string_view from, std::string_view to, int err) {
    throw SystemFailure(op, std::string(from) + " " + std::string(to), err);
}

} // namespace tarnu
