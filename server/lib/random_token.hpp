// Random names and markers that must not collide with each other or with the data around them:
// multipart boundaries, temporary file names; and, from the kernel's source, names that must not
// be guessed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnu {

inline constexpr std::string_view kHexDigits = "0123456789abcdef";
inline constexpr std::string_view kLowerAlphanumerics = "0123456789abcdefghijklmnopqrstuvwxyz";

/// `length` characters drawn evenly from `alphabet` (not empty), from a generator of the
/// calling thread seeded once from the system's entropy source.
std::string randomToken(std::size_t length, std::string_view alphabet);

/// `bytes` bytes from the kernel's random source (getrandom(2)), as lower-case hex: 2 x `bytes`
/// characters. For names that must not be guessed, such as the address of an upload under way.
/// Throws std::system_error when the kernel gives none.
std::string secretToken(std::size_t bytes);

} // namespace tarnu
