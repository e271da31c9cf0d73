// The "Authorization" header values verified lately, kept by their SHA-256 (never the
// credentials themselves) for a few minutes, so that a page's many requests pay the password
// hash once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace tarnu {

/// A SHA-256 digest, and its hash for unordered containers (its first bytes: it is uniform).
using Digest = std::array<unsigned char, 32>;
struct DigestHash {
    std::size_t operator()(const Digest& d) const;
};

class CredentialCache {
public:
    using Clock = std::chrono::steady_clock;
    using Digest = tarnu::Digest;

    static constexpr Clock::duration kLifetime = std::chrono::minutes(5);
    static constexpr std::size_t kCapacity = 4096;

    /// The SHA-256 of a header value.
    static Digest digestOf(std::string_view headerValue);

    /// The value remembered for `digest` (an account's index) while it is younger than
    /// kLifetime at `now`; nullopt otherwise.
    std::optional<std::uint32_t> find(const Digest& digest, Clock::time_point now) const;

    /// Remembers `digest` as verified for `account` from `now` on. When kCapacity values are
    /// kept, the oldest goes first.
    void remember(const Digest& digest, std::uint32_t account, Clock::time_point now);

    /// Forgets every value, giving their memory back.
    void clear();

    std::size_t size() const;

private:
    struct Entry {
        std::uint32_t Account;
        Clock::time_point Since;
    };

    mutable std::mutex mutex_;
    std::unordered_map<Digest, Entry, DigestHash> entries_;
    // Digests in the order they were remembered, each with its time: the front is the oldest.
    // A digest remembered again leaves its earlier place here stale; popping skips those.
    std::deque<std::pair<Digest, Clock::time_point>> order_;
};

} // namespace tarnu
