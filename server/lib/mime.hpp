// Content types: by file extension (built-in table, then the system's MIME databases) and by
// the first bytes of a body (MIME sniffing).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnu {

/// The type of a body from its first bytes (at most 512 are looked at), by the signatures of
/// the MIME Sniffing standard for a resource of unknown type (HTML, XML, PDF, PostScript,
/// byte-order marks, images, audio and video, fonts, archives, WebAssembly); without a match
/// "text/plain; charset=utf-8" when no binary-data byte occurs, else "application/octet-stream".
std::string sniffContentType(std::string_view firstBytes);

/// True for a type that a browser shows as a document able to run script in the origin it
/// came from: HTML, XML of any kind (XHTML, SVG, XSLT and every "+xml" type) and multipart
/// documents that replace themselves part by part. Parameters and letter case do not count.
bool canRunScript(std::string_view contentType);

/// Lower-case extensions with their "." ("txt" is ".txt") mapped to content types.
using ExtensionTypes = std::unordered_map<std::string, std::string>;

/// The entries of a shared MIME-info "globs2" file ("weight:type:glob[:flags]", highest weight
/// first): only globs of the form "*.ext" count; the first entry for an extension wins, and a
/// case-sensitive glob only when no other glob gives that extension. Text types get
/// "; charset=utf-8".
ExtensionTypes parseGlobs2(std::string_view text);

/// The entries of a "mime.types" file ("type ext ext ..."); the first entry for an extension
/// wins. Text types get "; charset=utf-8".
ExtensionTypes parseMimeTypes(std::string_view text);

/// The system's types: the first of `globsFiles` that can be read, or when none can, every
/// readable file of `typesFiles`, an earlier file winning over a later one.
ExtensionTypes readMimeDatabases(const std::vector<std::string>& globsFiles,
                                 const std::vector<std::string>& typesFiles);

/// Installs the system's types for `typeByExtension`; called once, before serving.
void installMimeDatabases(ExtensionTypes types);

/// The type for an extension given with its "." (matched without regard to ASCII case): the
/// built-in table first, then the installed system types; nullopt when neither has it.
std::optional<std::string> typeByExtension(std::string_view extension);

} // namespace tarnu
