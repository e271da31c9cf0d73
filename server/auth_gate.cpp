#include "auth_gate.hpp"

#include "log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnu {

namespace asio = boost::asio;

namespace {

Access accessOf(const Account& account) {
    return account.ReadOnly ? Access::ReadOnly : Access::ReadWrite;
}

std::string seconds(LoginThrottle::Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

} // namespace

AuthGate::AuthGate(AccountTable accounts, bool verbose)
    : accounts_(std::move(accounts)), verbose_(verbose) {}

Task<Access> AuthGate::admit(Exchange& ex, std::optional<std::string_view> authorization,
                             const std::string& clientAddress) {
    if (!authorization)
        co_return Access::Refused;
    std::string header(*authorization);
    CredentialCache::Digest digest = CredentialCache::digestOf(header);
    if (auto known = cache_.find(digest, LoginThrottle::Clock::now()))
        co_return accessOf(accounts_.accounts()[*known]);

    // An address that failed lately waits its turn; one that is no IP address (a socket that
    // lost its peer) counts under its own text.
    std::string key = throttleKey(clientAddress).value_or(clientAddress);
    auto turn = throttle_.admit(key, LoginThrottle::Clock::now());
    if (turn > LoginThrottle::Clock::now()) {
        asio::steady_timer timer(co_await asio::this_coro::executor, turn);
        co_await timer.async_wait(asio::use_awaitable);
    }

    // yescrypt takes tens of milliseconds of one core: never on the loop.
    AccountTable::Check check;
    co_await ex.offload([&] { check = accounts_.check(header); });
    if (check.Result == AccountTable::Verdict::Granted) {
        auto index = static_cast<std::uint32_t>(check.Who - accounts_.accounts().data());
        cache_.remember(digest, index, LoginThrottle::Clock::now());
        if (verbose_)
            logLine("auth: " + logValue(check.Who->Name) + " signed in from " + clientAddress);
        co_return accessOf(*check.Who);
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
    LoginThrottle::Strike strike = throttle_.fail(key, LoginThrottle::Clock::now());
    logLine("auth: failed sign-in from " + clientAddress + ": " + reason + " (failure " +
            std::to_string(strike.Failures) + " in a row from " + key + "; the next attempt is held back " +
            seconds(strike.NextWait) + ")");
    co_return Access::Refused;
}

} // namespace tarnu
