// The catch-all route: every request no other route takes.
#pragma once

#include "exchange.hpp"

namespace tarnu {

/// Serves every path no other route takes (the handler the route table has always called
/// doContent): outside the URL prefix a redirect into it; WebDAV methods to WebDAV when it is
/// on; else GET and HEAD of a confined path, a folder's listing or a file's delivery.
Task<void> doContent(Exchange& ex);

} // namespace tarnu
