// The sign-in gate in front of every route when the server has accounts: the HTTP Basic
// "Authorization" header of a request is looked up among the values verified lately, else
// verified off the network loop after the wait its address has earned by failing before.
#pragma once

#include "accounts.hpp"
#include "credential_cache.hpp"
#include "exchange.hpp"
#include "login_throttle.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarnu {

/// The realm a browser shows in its sign-in dialog.
inline constexpr std::string_view kRealm = "tarnu";

/// The "WWW-Authenticate" value of a 401 answer: Basic, the realm, and UTF-8 for names and
/// passwords beyond ASCII.
inline constexpr std::string_view kChallenge = "Basic realm=\"tarnu\", charset=\"UTF-8\"";

/// What a request may do.
enum class Access {
    Refused,  ///< no account: answered 401 with kChallenge
    ReadOnly, ///< an account marked ":ro": browse and download only
    ReadWrite,
};

class AuthGate {
public:
    AuthGate(AccountTable accounts, bool verbose);

    /// The access that `authorization` (the request's header value, if any) grants a request
    /// from `clientAddress`. A value verified within the cache's lifetime is granted at once.
    /// Any other value waits for its address's turn (LoginThrottle), then is verified with
    /// `ex.offload`; each failure is logged once, as "auth: failed sign-in from ADDRESS:
    /// REASON (...)", naming the account only when it exists and never the password or the
    /// header. In verbose mode a fresh sign-in is logged too. A request without the header is
    /// refused at once and not counted as a failure: it is how every browser asks first.
    Task<Access> admit(Exchange& ex, std::optional<std::string_view> authorization,
                       const std::string& clientAddress);

    const AccountTable& accounts() const { return accounts_; }

private:
    AccountTable accounts_;
    bool verbose_;
    CredentialCache cache_;
    LoginThrottle throttle_;
};

} // namespace tarnu
