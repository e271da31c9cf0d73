#include "pool_work.hpp"

#include "connection.hpp"
#include "metrics.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace tarnu {

namespace asio = boost::asio;

struct PoolWork::State {
    State(asio::thread_pool& pool, asio::any_io_executor loop)
        : Pool(pool), Loop(std::move(loop)) {}
    asio::thread_pool& Pool;
    asio::any_io_executor Loop;
    // Created by the first wait, on the loop; a note cancels its wait to wake the coroutine.
    std::optional<asio::steady_timer> Wake;
    bool Noted = false; // a note has run since wait() last returned
};

PoolWork::PoolWork(Exchange& ex)
    : state_(std::make_unique<State>(ex.conn_.pool(), ex.conn_.loop())) {}

PoolWork::~PoolWork() = default;

void PoolWork::start(std::function<void()> work) {
    asio::post(state_->Pool, countedOn(PoolLabel::Blocking, std::move(work)));
}

void PoolWork::note(std::function<void()> what) {
    asio::post(state_->Loop, [state = state_.get(), what = std::move(what)] {
        what();
        state->Noted = true;
        if (state->Wake)
            state->Wake->cancel();
    });
}

Task<void> PoolWork::wait() {
    State& s = *state_;
    if (!s.Wake)
        s.Wake.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // The note runs on this same loop thread, so it cannot slip in between the test and the
    // wait: either it ran before (Noted) or it will cancel the wait.
    while (!s.Noted) {
        boost::system::error_code ignored;
        co_await s.Wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    s.Noted = false;
}

} // namespace tarnu
