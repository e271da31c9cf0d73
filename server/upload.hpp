// The upload route: URL prefix + "post".
#pragma once

#include "exchange.hpp"

namespace tarnu {

/// Serves POST to URL prefix + "post" (the route table's `upload`): one uploaded file, the
/// first part of a multipart body, stored at the path of the "tarnu-path" header.
Task<void> upload(Exchange& ex);

} // namespace tarnu
