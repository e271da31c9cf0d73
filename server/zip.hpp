// The archive route: URL prefix + "zip".
#pragma once

#include "exchange.hpp"

namespace tarnu {

/// Serves GET and HEAD of URL prefix + "zip" (the route table's `zipRPC`): the folder named by
/// the "zipPath" query value as a ZIP archive, streamed, offered to be saved as "zipName" +
/// ".zip".
Task<void> zipRPC(Exchange& ex);

} // namespace tarnu
