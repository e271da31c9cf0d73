// The sign-in gate in front of every route when the server has accounts: the HTTP Basic
// "Authorization" header of a request is looked up among the values verified lately, else
// verified (off the network loop) after the wait its address has earned by failing before.
#pragma once

#include "accounts.hpp"
#include "credential_cache.hpp"
#include "login_throttle.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarnu {

/// The "WWW-Authenticate" value of a 401 answer: Basic, the realm a browser shows in its
/// sign-in dialog, and UTF-8 for names and passwords beyond ASCII.
inline constexpr std::string_view kChallenge = "Basic realm=\"tarnu\", charset=\"UTF-8\"";

/// What a request may do.
enum class Access {
    Refused,  ///< no account: answered 401 with kChallenge
    ReadOnly, ///< an account marked ":ro": browse and download only
    ReadWrite,
};

/// What a request's credentials grant, and to which account.
struct Grant {
    Access What = Access::Refused;
    const Account* Who = nullptr; ///< set unless Refused
};

/// The steps of a sign-in, each safe to call from any thread: `known` at once on the loop;
/// when it cannot tell, wait until `turn`, then `verify` on the blocking pool.
class AuthGate {
public:
    using Clock = std::chrono::steady_clock;

    AuthGate(AccountTable accounts, bool verbose);

    /// The access `authorization` (a request's header value, if any) is known to grant:
    /// Refused without one (how every browser asks first, so no failure), the account's for a
    /// value verified within the cache's lifetime, nullopt when it must be verified.
    std::optional<Grant> known(std::optional<std::string_view> authorization,
                                Clock::time_point now);

    /// When the verification of a value sent from `clientAddress` at `now` may start: at once,
    /// or later after failures from that address (LoginThrottle, which this reserves).
    Clock::time_point turn(const std::string& clientAddress, Clock::time_point now);

    /// Verifies `authorization` against the accounts, blocking for as long as the hash takes.
    /// A grant is remembered; a failure is counted for the address and logged once, as
    /// "auth: failed sign-in from ADDRESS: REASON (failure N in a row from KEY; the next
    /// attempt is held back S s)", naming an account only when it exists, never a password or
    /// the header. In verbose mode a grant is logged as "auth: NAME signed in from ADDRESS".
    Grant verify(std::string_view authorization, const std::string& clientAddress);

    const AccountTable& accounts() const { return accounts_; }

private:
    AccountTable accounts_;
    bool verbose_;
    CredentialCache cache_;
    LoginThrottle throttle_;
};

} // namespace tarnu
