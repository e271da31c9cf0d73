// HTML character references: the named table (generated at build time) and the decoder that
// reads them as an HTML parser does in text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnu {

/// One named character reference: the name without its "&" (with the ";" when the entry has
/// one) and the UTF-8 text it stands for.
struct NamedReference {
    std::string_view Name;
    std::string_view Text;
};

/// Every named reference of HTML, legacy forms without ";" included, sorted byte-wise by name.
extern const NamedReference kNamedReferences[];
extern const std::size_t kNamedReferenceCount;

/// Decodes the character references in `text` as HTML decodes them in text content: the
/// longest named reference that begins after an "&" (names without ";" only where HTML has
/// them), decimal and hexadecimal references with or without the closing ";" (U+FFFD for
/// zero, surrogates and values past U+10FFFF; the Windows-1252 meaning for 0x80-0x9F).
/// References that match nothing stay as they are; a text without "&" is returned unchanged.
std::string decodeHtmlReferences(std::string_view text);

} // namespace tarnu
