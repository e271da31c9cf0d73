// Escaping of text for the places it is written into: HTML text and attribute values, URLs and
// their path segments, and JSON string literals inside a script.
#pragma once

#include <string>
#include <string_view>

namespace tarnu {

//------------------------------------------------------------------ HTML

/// HTML text and attribute values: NUL becomes U+FFFD; '"' "&#34;", '&' "&amp;", '\''
/// "&#39;", '+' "&#43;", '<' "&lt;", '>' "&gt;"; everything else stays.
/// Appends `text` so that it stays on one line and reads back without doubt: a backslash
/// doubles, a line feed, carriage return and tab become "\n", "\r" and "\t", every other
/// control byte and DEL "\xNN" (lower-case hex), and each character of `alsoEscaped` gets a
/// backslash before it. The one escaping of log lines and of messages that quote a value.
void appendOneLine(std::string& out, std::string_view text, std::string_view alsoEscaped = {});

std::string escapeHtml(std::string_view text);
void appendEscapedHtml(std::string& out, std::string_view text);

/// escapeHtml without the ampersand rule, so character references stay as they are.
std::string escapeHtmlKeepAmp(std::string_view text);
void appendEscapedHtmlKeepAmp(std::string& out, std::string_view text);

/// The five characters that can end HTML text or a quoted attribute value: '&' "&amp;", '\''
/// "&#39;", '<' "&lt;", '>' "&gt;", '"' "&#34;"; every other byte stays, NUL and '+' included.
/// For text that is escaped once and then handed on as markup.
std::string escapeHtmlBasic(std::string_view text);

//------------------------------------------------------------------ URLs

/// Escapes a name as one path segment: letters, digits, "-._~" and "$&+=@" stay, every other
/// byte (":" among them, so the segment can start a relative link) becomes "%" and two
/// upper-case hex digits.
std::string escapePathSegment(std::string_view name);
void appendEscapedPathSegment(std::string& out, std::string_view name);

/// Escapes a path for a Location header: "/" and the characters safe in a path stay.
std::string escapePath(std::string_view path);

/// The value part of an RFC 8187 ext-value (as in `filename*=UTF-8''...`): the attr-chars
/// (letters, digits and "!#$&+-.^_`|~") stay, every other byte becomes "%" and two upper-case
/// hex digits.
std::string escapeExtValue(std::string_view text);

/// URL normalisation: every byte becomes "%" and two lower-case hex digits except ASCII letters
/// and digits, "-._~", the reserved characters ":/?#[]@!$&*+,;=" and a "%" that is followed by
/// two hex digits.
std::string normalizeUrl(std::string_view url);
void appendNormalizedUrl(std::string& out, std::string_view url);

/// Whether a URL may be written where a link's whole address goes: true when the text before
/// the first ":" holds a "/" (the colon lies in a path) or is http, https or mailto in any
/// letter case, or when there is no ":".
bool hasAllowedUrlScheme(std::string_view url);

/// The scheme filter: the URL unchanged when hasAllowedUrlScheme, otherwise "#ZgotmplZ".
std::string filterUrlScheme(std::string_view url);

//------------------------------------------------------------------ JSON

/// A JSON string literal in double quotes that can never end a script element: '"', '\\' and
/// control characters are escaped, "<", ">", "&", U+2028 and U+2029 become \u escapes, and
/// each byte that is not part of well-formed UTF-8 becomes \ufffd.
std::string jsonString(std::string_view text);
void appendJsonString(std::string& out, std::string_view text);

} // namespace tarnu
