// Percent-decoding of paths, path segments and form-encoded queries, and the download header
// that names a file. The encoders (a path segment, a path for a Location header) live with the
// other escapers in escape.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnu {

/// Decodes every "%" + two hex digits; "+" stays "+". nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

/// Decodes a form-encoded value: like percentDecode, and "+" stands for a space.
std::optional<std::string> formDecode(std::string_view text);

/// The first value of `name` in a form-encoded query ("a=1&b=2"): pairs split at "&", name and
/// value at the first "="; a pair holding ";" or a malformed escape is ignored. Empty when
/// absent.
std::string formValue(std::string_view query, std::string_view name);

/// The value of a Content-Disposition header offering `fileName` as an attachment:
/// `attachment; filename="<name>"; filename*=UTF-8''<name percent-encoded>`. Control bytes are
/// left out of both; the quoted form also leaves out double quotes and backslashes, so no
/// name can end the quoted string early or choose another extension.
std::string attachmentDisposition(std::string_view fileName);

} // namespace tarnu
