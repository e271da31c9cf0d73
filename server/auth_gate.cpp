#include "auth_gate.hpp"

#include "log.hpp"

namespace tarnu {

namespace {

Grant grantOf(const Account& account) {
    return {account.ReadOnly ? Access::ReadOnly : Access::ReadWrite, &account};
}

// The key of an address's failures; a peer that is no IP address counts under its own text.
std::string keyOf(const std::string& clientAddress) {
    return throttleKey(clientAddress).value_or(clientAddress);
}

} // namespace

AuthGate::AuthGate(AccountTable accounts, bool verbose)
    : accounts_(std::move(accounts)), verbose_(verbose) {}

std::optional<Grant> AuthGate::known(std::optional<std::string_view> authorization,
                                      Clock::time_point now) {
    if (!authorization)
        return Grant{};
    if (auto index = cache_.find(CredentialCache::digestOf(*authorization), now))
        return grantOf(accounts_.accounts()[*index]);
    return std::nullopt;
}

AuthGate::Clock::time_point AuthGate::turn(const std::string& clientAddress,
                                           Clock::time_point now) {
    return throttle_.admit(keyOf(clientAddress), now);
}

Grant AuthGate::verify(std::string_view authorization, const std::string& clientAddress) {
    AccountTable::Check check = accounts_.check(authorization);
    if (check.Result == AccountTable::Verdict::Granted) {
        auto index = static_cast<std::uint32_t>(check.Who - accounts_.accounts().data());
        cache_.remember(CredentialCache::digestOf(authorization), index, Clock::now());
        if (verbose_)
            logLine("auth: " + logValue(check.Who->Name) + " signed in from " + clientAddress);
        return grantOf(*check.Who);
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
    logLine("auth: failed sign-in from " + clientAddress + ": " + reason + " (failure " +
            std::to_string(strike.Failures) + " in a row from " + key +
            "; the next attempt is held back " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(strike.NextWait).count()) +
            " s)");
    return Grant{};
}

} // namespace tarnu
