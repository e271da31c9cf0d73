// Which methods an address answers: OPTIONS tells, and any other method it does not take is
// refused with 405, both naming the methods in "Allow".
#pragma once

#include "exchange.hpp"

#include <string>
#include <string_view>

namespace tarnu {

/// The "Allow" value for an address that takes `allowed` (e.g. "GET, HEAD"): OPTIONS added.
std::string allowHeader(std::string_view allowed);

/// True when `method` is one of the comma-separated `allowed` methods.
bool methodAllowed(std::string_view method, std::string_view allowed);

/// Answers OPTIONS with 204 and a method outside `allowed` with 405 and a plain-text body,
/// each with "Allow". True when the request has been answered so; false for an allowed method.
Task<bool> answeredByMethod(Exchange& ex, std::string_view allowed);

} // namespace tarnu
