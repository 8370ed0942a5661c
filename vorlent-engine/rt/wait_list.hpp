// Shared machinery of the runtime kit: suspended coroutines waiting on a primitive.
//
// Each primitive keeps its shared state in a `WaitState` (a mutex and the list of suspended
// waiters). A waiter resumes on its own executor, always through a posted completion, so the
// primitive only hands out a value after checking, in the same resumption, that the waiting
// coroutine was not cancelled meanwhile. That keeps `a || b` races lossless: the branch that
// loses never takes an item it cannot deliver.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace vorlent::rt::detail {

struct WaitRegistryState;

// One suspended coroutine. Exactly one party claims it: a waker, its own cancellation, or the
// shutdown of its execution context. A waker may run on any thread, also one that outlives the
// context (a detached name lookup at exit): once the context has begun to shut down, a wake is
// refused and the shutdown abandons the waiter, and the shutdown waits for wakes already
// posting, so nothing is ever posted to a context that is gone.
class Waiter {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  Waiter(Handler handler, boost::asio::any_io_executor executor);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // How a completion resumes the waiter: always through a post, or in the waker's own turn
  // when the waker runs on the waiter's executor (a wait whose value does not depend on the
  // resumption's checks, and whose waker's caller does nothing after the wake that the waiter
  // could disturb).
  enum class Resume { Post, Dispatch };

  // Claims the waiter and resumes it on its own executor with `ec`; false when already claimed
  // or when its context is shutting down (which abandons it).
  bool complete(boost::system::error_code ec, Resume resume = Resume::Post);
  // Claims the waiter and destroys its handler without running it (context shutdown).
  void abandon();
  bool claimed() const { return claimed_.load(std::memory_order_acquire); }

  // Records a pending waiter with its execution context, whose shutdown abandons it.
  static void register_in(const std::shared_ptr<Waiter>& waiter,
                          const boost::asio::any_io_executor& executor);

 private:
  std::atomic<bool> claimed_{false};
  Handler handler_;
  boost::asio::any_io_executor work_;  // keeps the context running while the wait is pending
  // Set once, before any waker can see the waiter; shared so that it outlives the context.
  std::shared_ptr<WaitRegistryState> registry_;
};

// Shuts the waits of `context` down ahead of the context itself: its pending waiters are
// abandoned (their coroutines destroyed) and wakes from other threads are refused from then on.
// The context's own shutdown does the same; calling this first keeps a wake from other threads
// away from the context's other services while they shut down.
void shut_down_waits(boost::asio::execution_context& context);

// Waiters of one primitive in arrival order. Not locked itself: the owner's mutex guards it.
class WaitList {
 public:
  void push(std::shared_ptr<Waiter> waiter) { waiters_.push_back(std::move(waiter)); }
  void remove(const Waiter* waiter);
  // Resumes the oldest waiter not yet claimed; false when there was none.
  bool wake_one();
  void wake_all();
  bool empty() const { return waiters_.empty(); }

 private:
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// Shared state base of every primitive.
struct WaitState {
  std::mutex mutex;
  WaitList waiters;
};

// Suspends the calling coroutine until `ready()` (run under `state->mutex`, at registration)
// holds or a waker resumes it through `state->waiters`. Always resumes through the executor.
// Throws boost::system::system_error(operation_aborted) when the coroutine's cancellation is
// requested, before or during the wait; when a wake had already been delivered to it,
// `on_abandon` runs first (so a primitive can pass the wake on).
boost::asio::awaitable<void> wait(std::shared_ptr<WaitState> state, std::function<bool()> ready,
                                  std::function<void()> on_abandon = {});

// The same without exceptions and with a time limit: no error when `ready()` held or a waker
// resumed the coroutine; asio::error::timed_out when `deadline` passed first;
// asio::error::operation_aborted when the coroutine's cancellation was requested (then
// `on_abandon` has run when a wake had been delivered). Nothing is consumed on an error.
boost::asio::awaitable<boost::system::error_code> wait_until(std::shared_ptr<WaitState> state,
                                                             std::function<bool()> ready,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             std::function<void()> on_abandon = {});

}  // namespace vorlent::rt::detail
