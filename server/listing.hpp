// The listing page of a folder, as doContent hands it over.
#pragma once

#include "exchange.hpp"

#include <string>

namespace tarnu {

struct WalkPlace;

/// Serves a folder's address for doContent (the listing's `replyList`): the listing page of the
/// open folder `folder` (left open; `shownPath` names it in messages), which the walk reached at
/// `place`, for the decoded request path `requestPath`.
Task<void> replyList(Exchange& ex, int folder, const std::string& shownPath,
                     const std::string& requestPath, const WalkPlace& place);

} // namespace tarnu
