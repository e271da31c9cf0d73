// The page template text, assembled from web/ at build time.
#pragma once

#include <string_view>

namespace tarnu {

/// The whole listing page template: markup, style, pictures and script in one document.
extern const std::string_view kPageDocument;

} // namespace tarnu
