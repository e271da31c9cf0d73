/*
 * Throttles login attempts per client address: admit starts an attempt and spaces each address's
 * attempts by a delay that doubles with every attempt, failed and withdrawn end it, and succeeded
 * forgets the address. One mutex guards the map of records, so every method may be called from any
 * thread. An admitted attempt stays in the record's Checking list, keyed by the name's hash, until
 * failed or withdrawn removes it. Meanwhile the same name is answered busy and the record is not
 * forgotten.
 */
#include "login_throttle.hpp"

#include "client_address.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <functional>

namespace tarnu {

// kFirstDelay after the first attempt, doubled for each one after it and held at kMaxDelay: the
// third attempt waits four times kFirstDelay.
LoginThrottle::Clock::duration LoginThrottle::delayAfter(unsigned attempts) {
    if (attempts == 0)
        return Clock::duration::zero();
    Clock::duration delay = kFirstDelay;
    for (unsigned i = 1; i < attempts && delay < kMaxDelay; ++i)
        delay *= 2;
    return std::min(delay, kMaxDelay);
}

std::size_t LoginThrottle::nameHash(std::string_view name) {
    return std::hash<std::string_view>{}(name);
}

LoginThrottle::Admission LoginThrottle::admit(const std::string& address, std::string_view name,
                                              Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(address);
    // A record idle for kForgetAfter with nothing in flight starts over, as if the address were
    // new.
    if (it != records_.end() && it->second.Checking.empty() &&
        now - it->second.LastAttempt >= kForgetAfter) {
        records_.erase(it);
        it = records_.end();
    }
    if (it == records_.end()) {
        makeRoom(now);
        it = records_.emplace(address, Record{}).first;
        it->second.NextSlot = now;
    }
    Record& record = it->second;
    std::size_t hash = nameHash(name);
    for (const InFlight& checking : record.Checking)
        if (checking.Name == hash)
            return {Verdict::Busy, kFirstDelay};
    if (now < record.NextSlot)
        return {Verdict::TooSoon, record.NextSlot - now};
    ++record.Attempts;
    record.LastAttempt = now;
    // Kept so that withdrawn can restore the slot this attempt took.
    Clock::time_point before = record.NextSlot;
    record.NextSlot = now + delayAfter(record.Attempts);
    record.Checking.push_back({hash, before, record.NextSlot});
    return {Verdict::Admitted, {}};
}

LoginThrottle::Strike LoginThrottle::failed(const std::string& address, std::string_view name,
                                            Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(address);
    if (it == records_.end()) {
        makeRoom(now);
        it = records_.emplace(address, Record{}).first;
    }
    Record& record = it->second;
    std::size_t hash = nameHash(name);
    auto checking = std::find_if(record.Checking.begin(), record.Checking.end(),
                                 [&](const InFlight& c) { return c.Name == hash; });
    // An admitted attempt was counted already; a failure that was never admitted is counted here
    // and pushes the next slot out.
    if (checking != record.Checking.end()) {
        record.Checking.erase(checking);
    } else {
        ++record.Attempts;
        record.NextSlot = std::max(record.NextSlot, now + delayAfter(record.Attempts));
    }
    record.LastAttempt = std::max(record.LastAttempt, now);
    return {record.Attempts, std::max(record.NextSlot - now, Clock::duration::zero())};
}

void LoginThrottle::succeeded(const std::string& address) {
    std::lock_guard lock(mutex_);
    records_.erase(address);
}

void LoginThrottle::withdrawn(const std::string& address, std::string_view name) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(address);
    if (it == records_.end())
        return;
    Record& record = it->second;
    std::size_t hash = nameHash(name);
    auto checking = std::find_if(record.Checking.begin(), record.Checking.end(),
                                 [&](const InFlight& c) { return c.Name == hash; });
    if (checking == record.Checking.end())
        return;
    // The slot goes back only when no later admission, for another name, moved it on; a later
    // one's slot stands.
    if (record.NextSlot == checking->SlotSet)
        record.NextSlot = checking->SlotBefore;
    record.Checking.erase(checking);
    if (record.Attempts > 0)
        --record.Attempts;
}

void LoginThrottle::makeRoom(Clock::time_point now) {
    if (records_.size() < kCapacity)
        return;
    std::erase_if(records_, [&](const auto& r) {
        return r.second.Checking.empty() && now - r.second.LastAttempt >= kForgetAfter;
    });
    if (records_.size() < kCapacity)
        return;
    // Still full with records in flight: the one whose last attempt is oldest gives way.
    auto quietest =
        std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
            return a.second.LastAttempt < b.second.LastAttempt;
        });
    records_.erase(quietest);
}

std::size_t LoginThrottle::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

std::optional<std::string> throttleKey(std::string_view address) {
    std::optional<std::string> normal = normalAddress(address);
    unsigned char bytes[16];
    if (!normal || ::inet_pton(AF_INET6, normal->c_str(), bytes) != 1)
        return normal;
    // Keeps the first 64 bits, so every address of one IPv6 /64 network shares a record; IPv4
    // addresses and ones that do not normalize are returned as they are.
    std::memset(bytes + 8, 0, 8);
    char out[INET6_ADDRSTRLEN];
    return std::string(::inet_ntop(AF_INET6, bytes, out, sizeof out)) + "/64";
}

} // namespace tarnu
