// What the WebDAV handlers share: paths below the prefix, addresses, the request body as XML,
// multistatus answers, the If header and the lock check every changing method makes.
#pragma once

#include "confine.hpp"
#include "dav_locks.hpp"
#include "exchange.hpp"
#include "lib/xml_body.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnu {

/// The DAV: namespace as written in every answer.
inline constexpr std::string_view kDavXmlHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";

/// The clean path below the URL prefix that a decoded request path names ("/" for the shared
/// folder); the key of locks and the source of addresses.
std::string davKey(const Config& config, std::string_view requestPath);
/// The decoded request path (URL prefix included) of a key: what resolve() takes.
std::string davRequestPath(const Config& config, const std::string& key);
/// The address of a key, percent-encoded, with a final "/" for a folder.
std::string davHref(const Config& config, const std::string& key, bool folder);
/// The key a URL names (an absolute URL on this server's host, or an absolute path): nullopt
/// when it names another host or a place outside the URL prefix, or does not decode.
std::optional<std::string> keyOfUrl(const Exchange& ex, std::string_view url);

/// A plain-text answer.
Task<void> davPlain(Exchange& ex, int code, std::string_view text);
/// An answer with a DAV:error body naming `condition` (e.g. "propfind-finite-depth"), with
/// `href`s inside it when given.
Task<void> davError(Exchange& ex, int code, std::string_view condition,
                    const std::vector<std::string>& hrefs = {});
/// "HTTP/1.1 207 Multi-Status" and the like: the status line of a code.
std::string statusLine(int code);

/// Reads the whole request body up to `limit` bytes: nullopt when it is longer (the rest is
/// not read and the connection closes).
Task<std::optional<std::string>> readDavBody(Exchange& ex, std::size_t limit);
/// The most a WebDAV XML body may hold.
inline constexpr std::size_t kMaxXmlBody = 1 << 20;

/// The status of an entry for validators: true when it exists.
bool statusOfKey(const Config& config, const std::string& key, struct stat& st);
/// The strong entity tag of a regular file, "" for anything else.
std::string davTag(const struct stat& st);

/// What the If header and the locks say about a changing request.
struct ChangeCheck {
    int Code = 0;                       ///< 0: go ahead; else the answer (400, 412, 423)
    std::string LockedRoot;             ///< for 423, the key of the lock that is in the way
    std::vector<std::string> Submitted; ///< the lock tokens the request holds
};

/// The If header (when present) evaluated, then the locks checked for a change to `key`:
/// those on it and above it always; with `members`, also those of its folder (an entry is
/// added or removed); with `tree`, also every lock below it (a folder is removed or replaced).
ChangeCheck checkChange(Exchange& ex, const std::string& key, bool members, bool tree);
/// checkChange where blocking calls belong: on the request's loop when no lock was ever
/// taken over the share (one openat tells), else on the blocking pool, where reading the locks
/// (and waiting for another server's guard) cannot hold up the loop.
Task<ChangeCheck> checkChangeAside(Exchange& ex, const std::string& key, bool members, bool tree);
/// Only the If header: 0 when it is absent or holds, else 400 or 412; fills `submitted`.
int evaluateIf(Exchange& ex, const std::string& key, std::vector<std::string>& submitted);
/// Answers a failed ChangeCheck.
Task<void> answerCheck(Exchange& ex, const ChangeCheck& check);

/// The account name of the request ("" without accounts).
std::string principalOf(const Exchange& ex);

/// Extended attributes that hold dead properties all begin so.
inline constexpr std::string_view kPropertyXattr = "user.dav.";
/// Copies the dead properties of `from` to `to` (open descriptors, not O_PATH).
void copyDeadProperties(int from, int to);

// The handlers of each method, for an address inside the prefix; `key` names it.
Task<void> davPropfind(Exchange& ex, const std::string& key);
Task<void> davProppatch(Exchange& ex, const std::string& key);
Task<void> davMkcol(Exchange& ex, const std::string& key);
Task<void> davPut(Exchange& ex, const std::string& key);
Task<void> davDelete(Exchange& ex, const std::string& key);
Task<void> davCopyMove(Exchange& ex, const std::string& key, bool move);
Task<void> davLock(Exchange& ex, const std::string& key);
Task<void> davUnlock(Exchange& ex, const std::string& key);

/// The lockdiscovery element's content for the locks on `key` (active ones).
std::string lockDiscovery(const Config& config, const std::string& key);
/// The same, from `locks` (LockTable::all()) read once for many keys.
std::string lockDiscovery(const Config& config, const std::string& key,
                          const std::vector<DavLock>& locks);

} // namespace tarnu
