// The sign-in gate in front of every route when the server has accounts: the HTTP Basic
// "Authorization" header of a request is looked up among the values verified lately, else
// verified on a small pool of hashing threads of its own, when its address is admitted to a
// check (LoginThrottle) and the pool has room; otherwise it is answered at once.
#pragma once

#include "accounts.hpp"
#include "credential_cache.hpp"
#include "exchange.hpp"
#include "fair_share.hpp"
#include "login_throttle.hpp"

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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
    std::uint64_t Generation = 0; ///< the accounts it was granted from (AuthGate::generation)
};

/// What a request's credentials came to: a grant or a refusal (answered 401), or, when they
/// were not checked, the status to answer instead and when to try again.
struct SignInAnswer {
    Grant Granted;
    /// 0 when checked (or known); 429 when the address must wait before its next attempt or
    /// has that name checked already; 503 when the hashing threads have no room.
    int Status = 0;
    int RetryAfterSeconds = 0; ///< with Status
};

/// Signs requests in. `signIn` is the whole road; its steps, each safe to call from any
/// thread, are `known` at once on the loop and, when that cannot tell, an admission by the
/// throttle, then `verify` on the hashing threads.
class AuthGate {
public:
    using Clock = std::chrono::steady_clock;

    /// Threads that compute password hashes, and how the addresses share them: a hash is
    /// costly (tens of milliseconds, 16 MiB for yescrypt), so few run at once, none of them on
    /// the pool that removals, uploads and archives use.
    static constexpr FairShare::Limits kHashing{2, 1, 2, 32};

    AuthGate(AccountTable accounts, bool verbose);
    ~AuthGate();
    /// For the end of serving, while the loops still exist: sign-ins still waiting for the
    /// hashing threads are dropped, and those under way finished.
    void close();

    /// What `authorization` (a request's header value, if any) from `clientAddress` comes to:
    /// `known`, else checked once the throttle admits the attempt, on the hashing threads.
    /// Requests that carry a value being verified meanwhile from the same address (the first
    /// burst of a page, a client's parallel connections) wait for that one verification and
    /// share its answer: one check, one count and one log line, however many carried it.
    /// `wanted`, asked on a hashing thread just before the check starts, says whether the
    /// client is still there: if not, nothing is checked or counted (the answer is then 503).
    Task<SignInAnswer> signIn(std::optional<std::string_view> authorization,
                              const std::string& clientAddress, std::function<bool()> wanted = {});

    /// The access `authorization` (a request's header value, if any) is known to grant:
    /// Refused without one (how every browser asks first, so no failure), the account's for a
    /// value verified within the cache's lifetime, nullopt when it must be verified.
    std::optional<Grant> known(std::optional<std::string_view> authorization,
                               Clock::time_point now);

    /// Verifies `authorization` against the accounts, blocking for as long as the hash takes.
    /// A grant is remembered and clears the address's record; a failure is counted for the
    /// address (unless its admission counted it) and logged once, as "auth: failed sign-in
    /// from ADDRESS: REASON (failure N in a row from KEY; the next attempt is held back S s)",
    /// naming an account only when it exists, never a password or the header. In verbose mode
    /// a grant is logged as "auth: NAME signed in from ADDRESS".
    Grant verify(std::string_view authorization, const std::string& clientAddress);

    /// The throttle of attempts by address (for tests).
    LoginThrottle& throttle() { return throttle_; }

    /// The accounts in force. Every table the gate held stays in memory (the values verified
    /// against it do not), so an Account that a grant names stays valid after a replace().
    const AccountTable& accounts() const { return current().Table; }
    /// The number of the accounts in force, 0 at first and one more at each replace(); a
    /// grant of an earlier number no longer holds.
    std::uint64_t generation() const { return current().Number; }
    /// Puts `accounts` in force, unless they are those in force already (the same names,
    /// hashes and flags in the same order): what was verified before is verified again,
    /// against them. Returns whether they were put in force.
    bool replace(AccountTable accounts);

private:
    struct Pending; // one verification under way, and the requests that wait for it
    // A table of accounts and the values verified against it.
    struct Generation {
        explicit Generation(AccountTable table, std::uint64_t number)
            : Table(std::move(table)), Number(number) {}
        AccountTable Table;
        std::uint64_t Number;
        CredentialCache Cache;
    };
    const Generation& current() const { return *current_.load(std::memory_order_acquire); }
    Generation& current() { return *current_.load(std::memory_order_acquire); }

    std::mutex generationsMutex_;
    std::deque<Generation> generations_; // never shrinks: grants point into its tables
    std::atomic<Generation*> current_;
    bool verbose_;
    LoginThrottle throttle_;
    boost::asio::thread_pool hashThreads_;
    FairShare hashing_;
    std::mutex pendingMutex_;
    // By the header value's digest and the address's throttle key: a request never waits for
    // another address's turn.
    std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
};

/// The value a connection signed in with last, so that the next requests on it (a browser
/// sends every request of a page on a few kept-alive connections) are granted without even a
/// digest or a lock. Its lifetime is the cache's.
class ConnectionSignIn {
public:
    ConnectionSignIn() = default;
    ConnectionSignIn(const ConnectionSignIn&) = delete;
    ConnectionSignIn& operator=(const ConnectionSignIn&) = delete;
    ~ConnectionSignIn() { forget(); }

    /// The grant of `authorization` when it is the value remembered, younger than the
    /// cache's lifetime at `now`; nullopt otherwise.
    std::optional<Grant> find(std::optional<std::string_view> authorization,
                              AuthGate::Clock::time_point now) const;
    /// Remembers a value that was granted (a refusal is never remembered).
    void remember(std::string_view authorization, Grant grant, AuthGate::Clock::time_point now);
    /// Forgets the value, overwriting its bytes.
    void forget();

private:
    std::string value_;
    Grant grant_;
    AuthGate::Clock::time_point since_;
};

} // namespace tarnu
