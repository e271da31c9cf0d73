// Failed sign-ins by client address: after each failure the next attempt from that address
// waits longer (one second, doubling up to a cap), and attempts sent at once queue behind
// each other rather than sharing one wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnu {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration kFirstDelay = std::chrono::seconds(1);
    static constexpr Clock::duration kMaxDelay = std::chrono::seconds(32);
    /// An address without a failure for this long starts afresh.
    static constexpr Clock::duration kForgetAfter = std::chrono::minutes(15);
    /// Addresses remembered at most; past it the one quiet longest is forgotten.
    static constexpr std::size_t kCapacity = 16384;

    /// The wait after `failures` failures in a row: kFirstDelay doubled per further failure,
    /// kMaxDelay at most; zero for none.
    static Clock::duration delayAfter(unsigned failures);

    /// When an attempt from `address` that arrives at `now` may be checked: `now` for an
    /// address without recent failures, else not before the last failure's delay has passed
    /// and one delay after the attempt admitted before it.
    Clock::time_point admit(const std::string& address, Clock::time_point now);

    struct Strike {
        unsigned Failures;        ///< failures in a row from that address, this one counted
        Clock::duration NextWait; ///< what the next attempt waits at least
    };
    /// Records a failed attempt from `address` at `now`.
    Strike fail(const std::string& address, Clock::time_point now);

    std::size_t size() const;

private:
    struct Record {
        unsigned Failures = 0;
        Clock::time_point LastFailure;
        Clock::time_point NextSlot; ///< the earliest moment the next attempt may be checked
    };
    void makeRoom(Clock::time_point now);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Record> records_;
};

/// The key under which an address's failures count: an IPv4 address as such (also when
/// written as an IPv4-mapped IPv6 address), an IPv6 address by its /64 network, since one
/// machine commonly holds a whole /64. nullopt when `address` is no IP address.
std::optional<std::string> throttleKey(std::string_view address);

} // namespace tarnu
