/*
 * Decides which account a Basic Authorization value signs in as, caching granted values per
 * account-table generation and, separately, per connection. signIn first looks the value up in the
 * current generation's cache. On a miss, requests carrying the same value from the same address
 * share one Pending entry: only the first passes the login throttle, takes a place in hashing_ and
 * verifies, while the rest wait for its channel to close and reuse its answer. replace installs a
 * new generation only when the table really differs, and verify fills that generation's cache on
 * success.
 */
#include "auth_gate.hpp"

#include "log.hpp"
#include "metrics.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>

#include <algorithm>

namespace tarnu {

namespace asio = boost::asio;

// Closing the channel wakes every request waiting on it, on whichever loop it runs; the answer
// is set before.
struct AuthGate::Pending {
    explicit Pending(const asio::any_io_executor& executor) : Done(executor) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> Done;
    SignInAnswer Answer;
};

namespace {

// The generation number travels with the grant alongside the account pointer.
Grant grantOf(const Account& account, std::uint64_t generation) {
    return {account.ReadOnly ? Access::ReadOnly : Access::ReadWrite, &account, generation};
}

// The key of an address's attempts; a peer that is no IP address counts under its own text.
std::string keyOf(const std::string& clientAddress) {
    return throttleKey(clientAddress).value_or(clientAddress);
}

// The account name a header value gives ("" when it gives none), its password wiped.
std::string nameIn(std::string_view authorization) {
    std::optional<Credentials> credentials = parseBasic(authorization);
    if (!credentials)
        return {};
    OPENSSL_cleanse(credentials->Password.data(), credentials->Password.size());
    return std::move(credentials->Name);
}

// Whole seconds, rounded up, one at least: a "Retry-After" value.
int secondsToWait(AuthGate::Clock::duration wait) {
    // For example 1.2 s rounds up to 2, while 0 s or a negative wait gives 1.
    auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    return static_cast<int>(std::max<decltype(seconds)>(seconds, 1));
}

} // namespace

AuthGate::AuthGate(AccountTable accounts, bool verbose)
    : verbose_(verbose), hashThreads_(kHashing.Running), hashing_(hashThreads_, kHashing) {
    // The first generation is numbered 0 and is published with release ordering, so a thread
    // loading current_ with acquire sees the finished table.
    current_.store(&generations_.emplace_back(std::move(accounts), 0), std::memory_order_release);
}

bool AuthGate::replace(AccountTable accounts) {
    auto same = [](const Account& a, const Account& b) {
        return a.Name == b.Name && a.Hash == b.Hash && a.ReadOnly == b.ReadOnly;
    };
    std::lock_guard lock(generationsMutex_);
    Generation& old = current();
    const std::vector<Account>& now = old.Table.accounts();
    const std::vector<Account>& next = accounts.accounts();
    // The four-iterator std::equal also compares lengths, so only an identical list in the same
    // order keeps the current generation and its cache.
    if (std::equal(now.begin(), now.end(), next.begin(), next.end(), same))
        return false;
    // The number is the count of generations before this one: the second table gets 1, the third
    // 2.
    Generation& fresh = generations_.emplace_back(std::move(accounts), generations_.size());
    current_.store(&fresh, std::memory_order_release);
    // Nothing looks values up there any more; a verification under way may still add one.
    old.Cache.clear();
    return true;
}

AuthGate::~AuthGate() {
    hashThreads_.join();
}

void AuthGate::close() {
    hashing_.close();
}

Task<SignInAnswer> AuthGate::signIn(std::optional<std::string_view> authorization,
                                    const std::string& clientAddress,
                                    std::function<bool()> wanted) {
    if (!authorization)
        co_return SignInAnswer{};
    std::string value(*authorization);
    Digest digest = CredentialCache::digestOf(value);
    if (auto found = known(value, Clock::now()))
        co_return SignInAnswer{*found};

    auto executor = co_await asio::this_coro::executor;
    std::string address = keyOf(clientAddress);
    // The key is the digest bytes followed by the address, so the same value sent from two
    // addresses is verified, and throttled, separately.
    std::string key(digest.begin(), digest.end());
    key += address;
    std::shared_ptr<Pending> pending;
    bool first = false;
    {
        std::lock_guard lock(pendingMutex_);
        // operator[] creates an empty slot on first use, and the caller that finds it empty
        // becomes the one that verifies.
        std::shared_ptr<Pending>& slot = pending_[key];
        if (!slot) {
            slot = std::make_shared<Pending>(executor);
            first = true;
        }
        pending = slot;
    }
    if (!first) {
        boost::system::error_code closed;
        co_await pending->Done.async_receive(asio::redirect_error(asio::use_awaitable, closed));
        // A success was remembered in the current generation's cache, so it is found here.
        // Otherwise the leader's answer is reused and its failure is not counted again.
        if (auto found = known(value, Clock::now()))
            co_return SignInAnswer{*found};
        // The same value from the same address just failed (counted once), or was not checked.
        co_return pending->Answer;
    }

    // However this ends (an answer, a failure, the coroutine destroyed), the waiting requests
    // are let go with the answer set by then.
    struct Release {
        AuthGate& Gate;
        const std::string& Key;
        std::shared_ptr<Pending> Which;
        ~Release() {
            {
                std::lock_guard lock(Gate.pendingMutex_);
                // The key is erased before the channel closes, so a request arriving afterwards
                // starts a fresh check instead of joining a closed channel. Release is declared
                // after key, so key is still alive when this runs.
                Gate.pending_.erase(Key);
            }
            Which->Done.close();
        }
    } release{*this, key, pending};
    SignInAnswer& answer = pending->Answer;

    std::string name = nameIn(value);
    // The throttle is consulted before a hashing place is taken, and a refusal answers 429 with a
    // whole-second wait.
    LoginThrottle::Admission admission = throttle_.admit(address, name, Clock::now());
    if (admission.Result != LoginThrottle::Verdict::Admitted) {
        answer = {Grant{}, 429, secondsToWait(admission.RetryAfter)};
        co_return answer;
    }
    std::optional<FairShare::Place> place = hashing_.enter(address);
    if (!place) {
        // The admitted attempt was never checked, so the throttle is told to withdraw it.
        throttle_.withdrawn(address, name);
        answer = {Grant{}, 503, FairShare::kRetryAfterSeconds};
        co_return answer;
    }
    Grant grant;
    // GCC12: co_await-temporary, coroutine-this
    AuthGate* self = this;
    // grant, value and clientAddress are captured by reference. They live in the coroutine frame
    // while run is awaited.
    std::function<void()> check = [self, &grant, &value, &clientAddress] {
        grant = self->verify(value, clientAddress);
    };
    bool checked = co_await hashing_.run(*place, std::move(check), std::move(wanted));
    if (!checked) {
        throttle_.withdrawn(address, name);
        answer = {Grant{}, 503, FairShare::kRetryAfterSeconds};
        co_return answer;
    }
    answer = {grant};
    co_return answer;
}

// An absent value yields a default Grant rather than nullopt, so callers take it as settled
// without hashing.
std::optional<Grant> AuthGate::known(std::optional<std::string_view> authorization,
                                     Clock::time_point now) {
    if (!authorization)
        return Grant{};
    const Generation& in = current();
    if (auto index = in.Cache.find(CredentialCache::digestOf(*authorization), now))
        return grantOf(in.Table.accounts()[*index], in.Number);
    return std::nullopt;
}

Grant AuthGate::verify(std::string_view authorization, const std::string& clientAddress) {
    Generation& in = current();
    AccountTable::Check check = in.Table.check(authorization);
    std::string key = keyOf(clientAddress);
    if (check.Result == AccountTable::Verdict::Granted) {
        // The account's index in the table is worked out by pointer difference and cached, and
        // known turns it back into an account through the same generation's table.
        auto index = static_cast<std::uint32_t>(check.Who - in.Table.accounts().data());
        in.Cache.remember(CredentialCache::digestOf(authorization), index, Clock::now());
        throttle_.succeeded(key);
        // Only successes are gated on verbose; every failure below is logged.
        if (verbose_)
            logLine("auth: " + logValue(check.Who->Name) + " signed in from " + clientAddress);
        return grantOf(*check.Who, in.Number);
    }

    std::string reason;
    switch (check.Result) {
    case AccountTable::Verdict::WrongPassword:
        reason = "wrong password for \"" + logValue(check.Who->Name) + "\"";
        break;
    case AccountTable::Verdict::UnknownName:
        // The name is left out: it may be a password typed into the wrong field.
        reason = "no account of that name";
        break;
    default:
        reason = "malformed Authorization header";
        break;
    }
    // The name is parsed again for the throttle with its password wiped, and the strike supplies
    // the count and next wait that are logged.
    LoginThrottle::Strike strike = throttle_.failed(key, nameIn(authorization), Clock::now());
    countSignInFailure();
    logLine("auth: failed sign-in from " + clientAddress + ": " + reason + " (failure " +
            std::to_string(strike.Failures) + " in a row from " + key +
            "; the next attempt is held back " +
            std::to_string(std::chrono::ceil<std::chrono::seconds>(strike.NextWait).count()) +
            " s)");
    return Grant{};
}

//------------------------------------------------------------------------------ per connection

std::optional<Grant> ConnectionSignIn::find(std::optional<std::string_view> authorization,
                                            AuthGate::Clock::time_point now) const {
    // It matches only the exact value last remembered and only within kLifetime of when it was
    // stored. An empty value_ means nothing is held.
    if (!authorization || value_.empty() || *authorization != value_ ||
        now - since_ >= CredentialCache::kLifetime)
        return std::nullopt;
    return grant_;
}

void ConnectionSignIn::remember(std::string_view authorization, Grant grant,
                                AuthGate::Clock::time_point now) {
    // A refused grant leaves any earlier remembered value in place.
    if (grant.What == Access::Refused)
        return;
    forget();
    value_ = authorization;
    grant_ = grant;
    since_ = now;
}

void ConnectionSignIn::forget() {
    // The bytes are zeroed in the buffer before clear, so the old value does not linger in its
    // memory.
    OPENSSL_cleanse(value_.data(), value_.size());
    value_.clear();
}

} // namespace tarnu
