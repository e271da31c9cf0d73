// Blocking work that a request starts on the blocking pool without waiting for it, several
// pieces at once, and collects later in the order it chooses. A piece tells the request of its
// progress through notes: functions that run on the request's own loop thread, where the
// request's coroutine runs, so what a note changes needs no lock.
#pragma once

#include "exchange.hpp"

#include <functional>
#include <memory>

namespace tarnu {

class PoolWork {
public:
    /// Takes the request's place in the blocking pool, if it has none yet: throws Busy when
    /// its client holds its share already.
    explicit PoolWork(Exchange& ex);
    ~PoolWork();
    PoolWork(const PoolWork&) = delete;
    PoolWork& operator=(const PoolWork&) = delete;

    /// Starts `work` on the blocking pool and returns at once. The work must not throw, and
    /// this object must outlive it and every note it sends: wait until its last note has run.
    void start(std::function<void()> work);
    /// Sends a note: from any thread, runs `what` on the request's loop thread, then wakes
    /// wait(). Notes sent from one thread run in the order they were sent.
    void note(std::function<void()> what);
    /// On the request's loop: returns once a note has run since the last return (at once if
    /// one has already).
    Task<void> wait();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tarnu
