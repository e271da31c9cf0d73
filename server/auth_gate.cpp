#include "auth_gate.hpp"

#include "log.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>

#include <algorithm>

namespace tarnu {

namespace asio = boost::asio;

// Closing the channel wakes every request waiting on it, on whichever loop it runs.
struct AuthGate::Pending {
    explicit Pending(const asio::any_io_executor& executor) : Done(executor) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> Done;
};

namespace {

Grant grantOf(const Account& account, std::uint64_t generation) {
    return {account.ReadOnly ? Access::ReadOnly : Access::ReadWrite, &account, generation};
}

// The key of an address's failures; a peer that is no IP address counts under its own text.
std::string keyOf(const std::string& clientAddress) {
    return throttleKey(clientAddress).value_or(clientAddress);
}

} // namespace

AuthGate::AuthGate(AccountTable accounts, bool verbose) : verbose_(verbose) {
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
    if (std::equal(now.begin(), now.end(), next.begin(), next.end(), same))
        return false;
    Generation& fresh = generations_.emplace_back(std::move(accounts), generations_.size());
    current_.store(&fresh, std::memory_order_release);
    // Nothing looks values up there any more; a verification under way may still add one.
    old.Cache.clear();
    return true;
}

AuthGate::~AuthGate() = default;

Task<Grant> AuthGate::signIn(std::optional<std::string_view> authorization,
                             const std::string& clientAddress, const Offload& offload) {
    if (!authorization)
        co_return Grant{};
    std::string value(*authorization);
    Digest digest = CredentialCache::digestOf(value);
    if (auto found = known(value, Clock::now()))
        co_return *found;

    auto executor = co_await asio::this_coro::executor;
    std::string key(digest.begin(), digest.end());
    key += keyOf(clientAddress);
    std::shared_ptr<Pending> pending;
    bool first = false;
    {
        std::lock_guard lock(pendingMutex_);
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
        if (auto found = known(value, Clock::now()))
            co_return *found;
        co_return Grant{}; // the same value from the same address just failed, counted once
    }

    // However this ends (a failure, the coroutine destroyed), the waiting requests are let go.
    struct Release {
        AuthGate& Gate;
        const std::string& Key;
        std::shared_ptr<Pending> Which;
        ~Release() {
            {
                std::lock_guard lock(Gate.pendingMutex_);
                Gate.pending_.erase(Key);
            }
            Which->Done.close();
        }
    } release{*this, key, pending};

    // An address that failed lately waits its turn on a timer, never holding the loop.
    auto turn = this->turn(clientAddress, Clock::now());
    if (turn > Clock::now()) {
        asio::steady_timer wait(executor, turn);
        co_await wait.async_wait(asio::use_awaitable);
    }
    Grant grant;
    co_await offload([&] { grant = verify(value, clientAddress); });
    co_return grant;
}

std::optional<Grant> AuthGate::known(std::optional<std::string_view> authorization,
                                     Clock::time_point now) {
    if (!authorization)
        return Grant{};
    const Generation& in = current();
    if (auto index = in.Cache.find(CredentialCache::digestOf(*authorization), now))
        return grantOf(in.Table.accounts()[*index], in.Number);
    return std::nullopt;
}

AuthGate::Clock::time_point AuthGate::turn(const std::string& clientAddress,
                                           Clock::time_point now) {
    return throttle_.admit(keyOf(clientAddress), now);
}

Grant AuthGate::verify(std::string_view authorization, const std::string& clientAddress) {
    Generation& in = current();
    AccountTable::Check check = in.Table.check(authorization);
    if (check.Result == AccountTable::Verdict::Granted) {
        auto index = static_cast<std::uint32_t>(check.Who - in.Table.accounts().data());
        in.Cache.remember(CredentialCache::digestOf(authorization), index, Clock::now());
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
    std::string key = keyOf(clientAddress);
    LoginThrottle::Strike strike = throttle_.fail(key, Clock::now());
    logLine(
        "auth: failed sign-in from " + clientAddress + ": " + reason + " (failure " +
        std::to_string(strike.Failures) + " in a row from " + key +
        "; the next attempt is held back " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(strike.NextWait).count()) +
        " s)");
    return Grant{};
}

//------------------------------------------------------------------------------ per connection

std::optional<Grant> ConnectionSignIn::find(std::optional<std::string_view> authorization,
                                            AuthGate::Clock::time_point now) const {
    if (!authorization || value_.empty() || *authorization != value_ ||
        now - since_ >= CredentialCache::kLifetime)
        return std::nullopt;
    return grant_;
}

void ConnectionSignIn::remember(std::string_view authorization, Grant grant,
                                AuthGate::Clock::time_point now) {
    if (grant.What == Access::Refused)
        return;
    forget();
    value_ = authorization;
    grant_ = grant;
    since_ = now;
}

void ConnectionSignIn::forget() {
    OPENSSL_cleanse(value_.data(), value_.size());
    value_.clear();
}

} // namespace tarnu
