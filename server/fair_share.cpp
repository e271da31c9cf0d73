/*
 * Shares a thread pool among client addresses under one mutex. enter() counts a place for the
 * address and in total, and the Place gives it back through leave() when destroyed. post() queues
 * a piece on the address and puts the address on turns_; startPieces() then takes addresses from
 * the front, starts one piece each while threads are free, and puts an address with more waiting
 * at the back. Each pooled piece ends in finished(), which lists the address again and starts
 * more. run() wraps post() so a coroutine can await the piece, and an address is erased once it
 * holds, runs and waits for nothing.
 */
#include "fair_share.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <vector>

namespace tarnu {

namespace asio = boost::asio;

// Key repeats the map key so forgetIfIdle can erase the entry given only a pointer. Pointers into
// the unordered_map stay valid across rehashing because its nodes never move.
struct FairShare::Address {
    std::string Key;
    std::size_t Places = 0;
    std::size_t Running = 0;
    std::deque<Piece> Waiting;
    bool InTurn = false; // listed in turns_
};

FairShare::FairShare(asio::thread_pool& pool, Limits limits, std::optional<PoolLabel> label)
    : pool_(pool), limits_(limits), label_(label) {}

// A piece's end on the pool still reaches into the share after its work has run: the share goes
// only once every piece handed to the pool has ended.
FairShare::~FairShare() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

FairShare::Place::Place(Place&& other) noexcept
    : share_(std::exchange(other.share_, nullptr)), address_(other.address_) {}

FairShare::Place& FairShare::Place::operator=(Place&& other) noexcept {
    // A Place that already holds one gives it back before taking the other's, so no place is
    // counted twice.
    if (this != &other) {
        if (share_)
            share_->leave(address_);
        share_ = std::exchange(other.share_, nullptr);
        address_ = other.address_;
    }
    return *this;
}

FairShare::Place::~Place() {
    if (share_)
        share_->leave(address_);
}

std::optional<FairShare::Place> FairShare::enter(const std::string& key, bool pastBounds) {
    std::lock_guard lock(mutex_);
    // With pastBounds both limits are skipped, so places_ may exceed limits_.Places.
    if (places_ >= limits_.Places && !pastBounds)
        return std::nullopt;
    auto [it, fresh] = addresses_.try_emplace(key);
    Address& address = it->second;
    if (fresh)
        address.Key = key;
    if (address.Places >= limits_.PlacesPerAddress && !pastBounds)
        return std::nullopt;
    ++address.Places;
    ++places_;
    return Place(this, &address);
}

void FairShare::leave(Address* address) {
    std::lock_guard lock(mutex_);
    --address->Places;
    --places_;
    forgetIfIdle(address);
}

// Caller holds mutex_; after an erase the pointer dangles, so nothing may use it afterwards.
void FairShare::forgetIfIdle(Address* address) {
    if (address->Places == 0 && address->Running == 0 && address->Waiting.empty())
        addresses_.erase(address->Key);
}

void FairShare::post(const Place& place, std::function<void(bool)> work,
                     std::function<bool()> wanted) {
    std::lock_guard lock(mutex_);
    Address& address = *place.address_;
    address.Waiting.push_back({std::move(work), std::move(wanted), std::nullopt});
    if (label_)
        address.Waiting.back().Ticket.emplace(*label_);
    // An address at its running limit is not listed here; finished() lists it when one of its
    // pieces ends.
    if (!address.InTurn && address.Running < limits_.RunningPerAddress) {
        address.InTurn = true;
        turns_.push_back(&address);
    }
    startPieces();
}

void FairShare::close() {
    std::vector<Piece> dropped;
    std::unique_lock lock(mutex_);
    for (auto& [key, address] : addresses_) {
        for (Piece& piece : address.Waiting)
            dropped.push_back(std::move(piece));
        address.Waiting.clear();
        address.InTurn = false;
    }
    turns_.clear();
    // The pieces handed to the pool already run there, to their end or to their drop.
    idle_.wait(lock, [this] { return running_ == 0; });
    lock.unlock();
    for (Piece& piece : dropped)
        if (piece.Ticket)
            piece.Ticket->dropped();
}

void FairShare::startPieces() {
    // Example: Running 3, RunningPerAddress 2, A with three pieces waiting and B with one, turns
    // A,B. A1 starts and A goes to the back (B,A), then B1 starts, then A2 starts. A is now at its
    // limit and not listed again, and the loop stops at running_ 3.
    while (running_ < limits_.Running && !turns_.empty()) {
        Address* address = turns_.front();
        turns_.pop_front();
        address->InTurn = false;
        Piece piece = std::move(address->Waiting.front());
        address->Waiting.pop_front();
        ++address->Running;
        ++running_;
        // Its next piece waits for the turns of the others.
        if (!address->Waiting.empty() && address->Running < limits_.RunningPerAddress) {
            address->InTurn = true;
            turns_.push_back(address);
        }
        // The address pointer captured here stays valid: its Running count is above zero, so
        // forgetIfIdle keeps it until finished() runs.
        asio::post(pool_, [this, address, piece = std::move(piece)]() mutable {
            bool run = !piece.Wanted || piece.Wanted();
            if (piece.Ticket)
                run ? piece.Ticket->started() : piece.Ticket->dropped();
            piece.Work(run);
            if (piece.Ticket && run)
                piece.Ticket->finished();
            // What the piece holds (the waiting loop's claim to stay alive among it) goes
            // before the share learns that it ended: once none runs, whoever waits for that
            // may end the loops.
            piece.Work = nullptr;
            piece.Wanted = nullptr;
            piece.Ticket.reset();
            finished(address);
        });
    }
}

void FairShare::finished(Address* address) {
    std::lock_guard lock(mutex_);
    --address->Running;
    if (--running_ == 0)
        idle_.notify_all();
    // Running has just dropped below the limit, so only a listing already made or an empty queue
    // keeps the address off turns_.
    if (!address->InTurn && !address->Waiting.empty()) {
        address->InTurn = true;
        turns_.push_back(address);
    }
    forgetIfIdle(address);
    startPieces();
}

Task<bool> FairShare::run(const Place& place, std::function<void()> work,
                          std::function<bool()> wanted) {
    std::exception_ptr failure;
    // GCC12: coroutine-this
    FairShare* self = this;
    // The captures by reference point into this coroutine's frame, which lives on while it is
    // suspended until the handler is called. The handler sits in a shared_ptr because
    // std::function needs a copyable callable.
    auto initiate = [self, &place, &work, &wanted, &failure](auto handler) {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        // The caller's loop counts the piece as work to wait for until it resumes.
        auto loop = asio::prefer(asio::get_associated_executor(*held),
                                 asio::execution::outstanding_work.tracked);
        self->post(
            place,
            [held, loop, &work, &failure](bool run) {
                if (run) {
                    try {
                        work();
                    } catch (...) {
                        failure = std::current_exception();
                    }
                }
                // The caller resumes on its own executor, not on the pool thread. failure is
                // written before this post, so it is set by the time the caller resumes.
                asio::post(loop, [held, run] { std::move (*held)(run); });
            },
            std::move(wanted));
    };
    bool ran = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        initiate, asio::use_awaitable);
    if (failure)
        std::rethrow_exception(failure);
    co_return ran;
}

std::size_t FairShare::placesHeld() const {
    std::lock_guard lock(mutex_);
    return places_;
}

std::size_t FairShare::addressesKnown() const {
    std::lock_guard lock(mutex_);
    return addresses_.size();
}

} // namespace tarnu
