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

void throwSystem(std::string_view op, std::string_view path, int err) {
    throw SystemFailure(std::string(op) + " " + std::string(path) + ": " + errorReason(err), err);
}

void throwSystem(std::string_view op, std::string_view from, std::string_view to, int err) {
    throw SystemFailure(std::string(op) + " " + std::string(from) + " " + std::string(to) + ": " +
                            errorReason(err),
                        err);
}

} // namespace tarnu
