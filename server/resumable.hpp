// Resumable uploads at the address of the file being uploaded, in the two protocols clients
// speak: the HTTP working group's resumable uploads ("Upload-Complete", the 104 interim
// response, "application/partial-upload") and tus 1.0 (core, creation, termination and
// expiration). Both keep their bytes in the same staging (staging.hpp). An upload under way is
// the file's address with the query "upload=" and a secret token.
#pragma once

#include "exchange.hpp"

namespace tarnu {

/// True for the requests of resumable uploads: any request that names an upload ("upload=" in
/// the query), a POST, PUT or PATCH that carries "Upload-Complete" (or the older
/// "Upload-Incomplete"), a POST that carries "Tus-Resumable", and an OPTIONS that carries
/// either protocol's version header. Only below the URL prefix.
bool claimsResumable(const Exchange& ex);

/// The handler of those requests: creation, offset retrieval (HEAD, GET), append (PATCH),
/// cancellation (DELETE) and OPTIONS.
Task<void> resumableUpload(Exchange& ex);

} // namespace tarnu
