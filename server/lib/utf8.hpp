// UTF-8 sequences: which bytes form a well-formed one, what code point it holds, and writing
// a code point back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnu {

/// The length (1 to 4) of the well-formed UTF-8 sequence starting at text[i], or 0 when none
/// does there: overlong forms, surrogates, code points past U+10FFFF, stray or missing
/// continuation bytes and a sequence cut off by the end of `text`.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

/// The code point of the well-formed sequence of `length` bytes at text[i].
char32_t utf8CodePoint(std::string_view text, std::size_t i, std::size_t length);

/// Whether all of `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

/// Appends the UTF-8 form of `cp` (at most U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);

} // namespace tarnu
