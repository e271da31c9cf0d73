// Sign-in attempts by client address. An attempt counts when it is admitted to a check, not
// when the check fails, so attempts sent at once cannot all pass before the first failure
// is known: after each admitted attempt the next one from that address waits longer (one
// second, doubling up to a cap), and one sent sooner is turned away at once with the time to
// wait, never queued. One name is checked at a time per address. A successful sign-in clears
// the address's record.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnu {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration kFirstDelay = std::chrono::seconds(1);
    static constexpr Clock::duration kMaxDelay = std::chrono::seconds(32);
    /// An address without an attempt for this long starts afresh.
    static constexpr Clock::duration kForgetAfter = std::chrono::minutes(15);
    /// Addresses remembered at most; past it the one quiet longest is forgotten.
    static constexpr std::size_t kCapacity = 16384;

    /// The wait after `attempts` attempts in a row: kFirstDelay doubled per further attempt,
    /// kMaxDelay at most; zero for none.
    static Clock::duration delayAfter(unsigned attempts);

    enum class Verdict {
        Admitted, ///< check it now
        TooSoon,  ///< the address must wait: answer at once, asking to retry later
        Busy,     ///< that name is being checked for that address already
    };
    struct Admission {
        Verdict Result;
        Clock::duration RetryAfter{}; ///< unless Admitted: how long to wait
    };
    /// Whether an attempt from `address` for the account name `name` (as sent, known or not)
    /// arriving at `now` may be checked. Admitted attempts count from here on; each one must
    /// end in succeeded, failed or withdrawn.
    Admission admit(const std::string& address, std::string_view name, Clock::time_point now);

    struct Strike {
        unsigned Failures;        ///< attempts in a row from that address, this one counted
        Clock::duration NextWait; ///< what the next attempt waits at least
    };
    /// The check of an admitted attempt failed. A failure that was never admitted (a check
    /// made by other means) is counted here.
    Strike failed(const std::string& address, std::string_view name, Clock::time_point now);
    /// The check succeeded: the address starts afresh.
    void succeeded(const std::string& address);
    /// The admitted attempt was never checked (its client left, no room to check it): it no
    /// longer counts, and the wait it set is taken back.
    void withdrawn(const std::string& address, std::string_view name);

    std::size_t size() const;

private:
    struct InFlight {
        std::size_t Name;             ///< hash of the name
        Clock::time_point SlotBefore; ///< NextSlot before this attempt was admitted
        Clock::time_point SlotSet;    ///< NextSlot this attempt set
    };
    struct Record {
        unsigned Attempts = 0;
        Clock::time_point LastAttempt;
        Clock::time_point NextSlot; ///< the earliest moment the next attempt may be admitted
        std::vector<InFlight> Checking;
    };
    static std::size_t nameHash(std::string_view name);
    void makeRoom(Clock::time_point now);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Record> records_;
};

/// The key under which an address's attempts count: an IPv4 address as such (also when
/// written as an IPv4-mapped IPv6 address), an IPv6 address by its /64 network, since one
/// machine commonly holds a whole /64. nullopt when `address` is no IP address.
std::optional<std::string> throttleKey(std::string_view address);

} // namespace tarnu
