// The route handlers. Each runs under the request guard it arms itself. The handlers keep the
// names the route table has always given them; what each serves is said beside it.
#pragma once

#include "exchange.hpp"

#include <string>

namespace tarnu {

struct WalkPlace;

/// The catch-all: redirect into the URL prefix, confine, then listing or file delivery.
Task<void> doContent(Exchange& ex);
/// File-operation calls ("mkdirp", "mv", "rm") posted as JSON to prefix + "rpc".
Task<void> rpc(Exchange& ex);
/// One uploaded file (first multipart part) stored at the "tarnu-path" header's path.
Task<void> upload(Exchange& ex);
/// A folder as a ZIP archive, streamed, from the "zipPath" and "zipName" query values.
Task<void> zipRPC(Exchange& ex);

/// The listing page of the open folder `folder` (left open; `shownPath` names it in messages),
/// which the walk reached at `place`, for the decoded request path `requestPath`.
Task<void> replyList(Exchange& ex, int folder, const std::string& shownPath,
                     const std::string& requestPath, const WalkPlace& place);

/// For the end of serving, while the loops still exist: listings still waiting for the listing
/// threads are dropped, and those under way finished.

/// Parses the built-in page template once, under the name "pageTemplate"; throws on a faulty
/// template.
void loadPageTemplate();
/// Reads the system's MIME databases once, before serving.
void loadMimeDatabases();

} // namespace tarnu
