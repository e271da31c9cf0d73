/*
 * Caches, by the SHA-256 of an "Authorization" value, the account index that value was verified
 * for. digestOf makes the key, find answers while an entry is younger than kLifetime, and remember
 * adds an entry and evicts old ones. One mutex guards both the map and the deque of digests in the
 * order they were remembered, which remember trims from its front.
 */
#include "credential_cache.hpp"

#include <cstring>
#include <openssl/evp.h>
#include <stdexcept>

namespace tarnu {

CredentialCache::Digest CredentialCache::digestOf(std::string_view headerValue) {
    // Fetched once: a digest named on each call is looked up in the provider's tables, under
    // a lock that every thread shares.
    static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    Digest digest{};
    unsigned int length = 0;
    if (kSha256 == nullptr ||
        EVP_Digest(headerValue.data(), headerValue.size(), digest.data(), &length, kSha256,
                   nullptr) != 1 ||
        length != digest.size())
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

std::size_t DigestHash::operator()(const Digest& d) const {
    std::size_t h;
    // Only the first sizeof(size_t) bytes of the digest are read; since SHA-256 output is uniform,
    // they serve as the hash as they are.
    std::memcpy(&h, d.data(), sizeof h);
    return h;
}

std::optional<std::uint32_t> CredentialCache::find(const Digest& digest,
                                                   Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(digest);
    // An expired entry is only reported missing here; find is const, so the entry stays until
    // remember pops it from the order.
    if (it == entries_.end() || now - it->second.Since >= kLifetime)
        return std::nullopt;
    return it->second.Account;
}

void CredentialCache::remember(const Digest& digest, std::uint32_t account, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Drop what has expired, and the oldest while full; the order keeps this linear.
    while (!order_.empty() && (now - order_.front().second >= kLifetime ||
                               entries_.size() >= kCapacity || order_.size() > 2 * kCapacity)) {
        // A pair is erased from the map only when its time matches the entry's, so a stale place
        // left by a digest remembered again never removes the newer entry. With 4096 live entries,
        // the front is popped until the map holds 4095, then the new one goes in. The 2 *
        // kCapacity bound also pops stale pairs when the map is small.
        auto [oldest, since] = order_.front();
        order_.pop_front();
        auto it = entries_.find(oldest);
        if (it != entries_.end() && it->second.Since == since)
            entries_.erase(it);
    }
    entries_[digest] = {account, now};
    order_.emplace_back(digest, now);
}

void CredentialCache::clear() {
    std::lock_guard lock(mutex_);
    // Swapping with empty containers gives back their buckets and blocks, which clear() would
    // keep.
    std::unordered_map<Digest, Entry, DigestHash>().swap(entries_);
    std::deque<std::pair<Digest, Clock::time_point>>().swap(order_);
}

std::size_t CredentialCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

} // namespace tarnu
