/*
 * Counts how many tickets are held per key, all under one mutex. enter raises a key's count and
 * returns a move-only Ticket, unless the key is already at the cap. A Ticket's destructor calls
 * leave, which lowers the count and erases the key at zero, so the map holds only keys that have
 * live tickets. A Ticket keeps a raw pointer to its AddressCounts, which therefore must outlive
 * every Ticket it hands out.
 */
#include "address_counts.hpp"

#include <utility>

namespace tarnu {

// The moved-from ticket holds null, so its destructor lowers no count.
AddressCounts::Ticket::Ticket(Ticket&& other) noexcept
    : counts_(std::exchange(other.counts_, nullptr)), key_(std::move(other.key_)) {}

AddressCounts::Ticket& AddressCounts::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        // Gives back what this ticket held before taking over the other's.
        release();
        counts_ = std::exchange(other.counts_, nullptr);
        key_ = std::move(other.key_);
    }
    return *this;
}

AddressCounts::Ticket::~Ticket() {
    release();
}

void AddressCounts::Ticket::release() {
    if (counts_)
        std::exchange(counts_, nullptr)->leave(key_);
}

std::optional<AddressCounts::Ticket> AddressCounts::enter(const std::string& key) {
    std::lock_guard lock(mutex_);
    // operator[] inserts a zero count for a new key.
    std::size_t& count = counts_[key];
    if (count >= cap_) {
        // With a cap of 0 the new zero entry would stay in the map; it is erased so refused keys
        // leave nothing behind.
        if (count == 0)
            counts_.erase(key);
        return std::nullopt;
    }
    ++count;
    return Ticket(this, key);
}

std::size_t AddressCounts::held(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(key);
    return it == counts_.end() ? 0 : it->second;
}

void AddressCounts::leave(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(key);
    // Erasing at zero keeps the map to the keys that hold live tickets.
    if (it != counts_.end() && --it->second == 0)
        counts_.erase(it);
}

} // namespace tarnu
