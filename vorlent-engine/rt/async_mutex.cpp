/*
 * Implements the coroutine lock on a shared State whose `locked` flag changes under the WaitState
 * mutex. `lock` waits through `detail::wait`, with `try_take` as the readiness test and `release`
 * as the way to give back a lock handed to a wait that was cancelled. A Guard gives the lock back
 * through `release`, which passes ownership straight to a woken waiter and clears the flag only
 * when none is waiting.
 */
#include "rt/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/cancel.hpp"
#include "rt/wait_list.hpp"

namespace vorlent::rt {

namespace asio = boost::asio;

struct AsyncMutex::State : detail::WaitState {
  bool locked = false;

  // `try_lock` calls this under `mutex`. It returns true only when the caller now owns the lock.
  bool try_take() {
    if (locked) return false;
    locked = true;
    return true;
  }
  void release() {
    std::lock_guard lock(mutex);
    // A woken waiter owns the lock from here on; only without one is it free.
    if (!waiters.wake_one()) locked = false;
  }
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Any lock this guard held is released before it takes over the other's, so the earlier hold
    // is not kept alive.
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (state_) {
    state_->release();
    state_.reset();
  }
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->try_take()) return std::nullopt;
  return Guard(state_);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() const {
  auto state = state_;
  auto waiting = detail::wait(
      state, [state] { return state->try_take(); }, [state] { state->release(); });
  co_await std::move(waiting);
  co_return Guard(state);
}

asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_within(
    std::chrono::steady_clock::duration limit) const {
  if (auto guard = try_lock()) co_return std::move(guard);
  // A zero or negative limit gives nothing at once, without starting a timer.
  if (limit <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto locking = lock();
  auto expiring = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto first = co_await race(std::move(locking), std::move(expiring));
  // Index 0 means the lock won. Otherwise the timer fired first and `race` cancelled `lock`, which
  // by its contract takes nothing.
  if (first.index() != 0) co_return std::nullopt;
  co_return std::optional<Guard>(std::move(std::get<0>(first)));
}

}  // namespace vorlent::rt
