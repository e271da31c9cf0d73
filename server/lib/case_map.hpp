// Unicode simple lower-case mapping of UTF-8 text, one code point at a time.
#pragma once

#include <string>
#include <string_view>

namespace tarnu {

/// Maps every code point of `text` to its simple lower-case form (no context, no change of
/// length in code points). Each byte that does not belong to a well-formed UTF-8 sequence
/// (overlong forms, surrogates, code points past U+10FFFF, stray or missing continuation
/// bytes) becomes U+FFFD on its own.
std::string lowerCase(std::string_view text);
/// Appends lowerCase(text) to `out`.
void appendLowerCase(std::string& out, std::string_view text);

} // namespace tarnu
