#include "login_throttle.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

namespace tarnu {

LoginThrottle::Clock::duration LoginThrottle::delayAfter(unsigned failures) {
    if (failures == 0)
        return Clock::duration::zero();
    Clock::duration delay = kFirstDelay;
    for (unsigned i = 1; i < failures && delay < kMaxDelay; ++i)
        delay *= 2;
    return std::min(delay, kMaxDelay);
}

LoginThrottle::Clock::time_point LoginThrottle::admit(const std::string& address,
                                                      Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(address);
    if (it == records_.end())
        return now;
    Record& record = it->second;
    if (now - record.LastFailure >= kForgetAfter) {
        records_.erase(it);
        return now;
    }
    Clock::time_point slot = std::max(now, record.NextSlot);
    record.NextSlot = slot + delayAfter(record.Failures);
    return slot;
}

LoginThrottle::Strike LoginThrottle::fail(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(address);
    if (it != records_.end() && now - it->second.LastFailure >= kForgetAfter) {
        records_.erase(it);
        it = records_.end();
    }
    if (it == records_.end()) {
        makeRoom(now);
        it = records_.emplace(address, Record{}).first;
    }
    Record& record = it->second;
    ++record.Failures;
    record.LastFailure = now;
    Clock::duration wait = delayAfter(record.Failures);
    record.NextSlot = std::max(record.NextSlot, now + wait);
    return {record.Failures, wait};
}

void LoginThrottle::makeRoom(Clock::time_point now) {
    if (records_.size() < kCapacity)
        return;
    std::erase_if(records_,
                  [&](const auto& r) { return now - r.second.LastFailure >= kForgetAfter; });
    if (records_.size() < kCapacity)
        return;
    auto quietest =
        std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
            return a.second.LastFailure < b.second.LastFailure;
        });
    records_.erase(quietest);
}

std::size_t LoginThrottle::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

std::optional<std::string> throttleKey(std::string_view address) {
    std::string text(address);
    // A scope ("fe80::1%eth0") names the interface, not the machine.
    if (std::size_t percent = text.find('%'); percent != std::string::npos)
        text.resize(percent);
    unsigned char bytes[16];
    char out[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return std::string(::inet_ntop(AF_INET, bytes, out, sizeof out));
    if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1)
        return std::nullopt;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0)
        return std::string(::inet_ntop(AF_INET, bytes + 12, out, sizeof out));
    std::memset(bytes + 8, 0, 8);
    return std::string(::inet_ntop(AF_INET6, bytes, out, sizeof out)) + "/64";
}

} // namespace tarnu
