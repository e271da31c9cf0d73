// How many of something (open connections) each client address holds, with a cap per address.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarnu {

class AddressCounts {
public:
    explicit AddressCounts(std::size_t cap) : cap_(cap) {}
    AddressCounts(const AddressCounts&) = delete;
    AddressCounts& operator=(const AddressCounts&) = delete;

    /// One counted for an address until it is destroyed.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

    private:
        friend class AddressCounts;
        Ticket(AddressCounts* counts, std::string key) : counts_(counts), key_(std::move(key)) {}
        void release();
        AddressCounts* counts_ = nullptr;
        std::string key_;
    };

    /// Counts one more for `key`, or nullopt when it holds the cap already.
    std::optional<Ticket> enter(const std::string& key);
    /// What `key` holds now.
    std::size_t held(const std::string& key) const;
    std::size_t cap() const { return cap_; }

private:
    void leave(const std::string& key);

    const std::size_t cap_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> counts_;
};

} // namespace tarnu
