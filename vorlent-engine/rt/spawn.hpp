// Starting a coroutine on the caller's own turn.
//
// In Boost 1.81, `co_spawn` posts its completion when the spawned coroutine ends without
// having waited for anything, so a task or a race whose steps were all ready still costs a
// trip through the event loop (on a worker: one more epoll_wait) before its completion runs.
// The starters here run the new coroutine at once, on the calling thread, until it first
// waits or ends; one that ended has nothing left to deliver, so the caller simply goes on.
// The caller must run on the thread of the executor it names (a process worker's own
// executor, from a coroutine running there).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vorlent::rt {

namespace detail {

// The outermost frame of a coroutine thread of its own (Asio's name for a spawned stack).
using ThreadEntry =
    boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point, boost::asio::any_io_executor>;

// Runs `entry` as a new coroutine thread on `executor`, now, on this thread, until it first
// waits or ends. Its waits are cancelled through `slot` (nothing when unconnected).
void launch_here(ThreadEntry entry, const boost::asio::any_io_executor& executor, boost::asio::cancellation_slot slot);

// The caller's wait for a child that had to wait itself.
template <class T>
struct ChildWaiter {
  virtual ~ChildWaiter() = default;
  virtual void complete(std::exception_ptr error, std::optional<T> value) = 0;
};

template <class T, class Handler>
struct ChildWaiterFor final : ChildWaiter<T> {
  explicit ChildWaiterFor(Handler h) : handler(std::move(h)) {}
  void complete(std::exception_ptr error, std::optional<T> value) override {
    std::move(handler)(error, std::move(value));
  }
  Handler handler;
};

// What a child run of an operation gave, and the caller's wait once it had to wait.
template <class T>
struct ChildRun {
  std::optional<T> value;
  std::exception_ptr error;
  bool finished = false;
  std::unique_ptr<ChildWaiter<T>> waiter;
};

template <class T>
ThreadEntry child_entry(boost::asio::awaitable<T> op, std::shared_ptr<ChildRun<T>> run) {
  namespace asio = boost::asio;
  // The context keeps running while the child waits, as for a spawned coroutine.
  const auto work = asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.tracked);
  try {
    T value = co_await std::move(op);
    run->value.emplace(std::move(value));
  } catch (...) {
    run->error = std::current_exception();
  }
  run->finished = true;
  if (run->waiter) {
    // The child waited: the caller waits too, and resumes here (this thread runs its executor).
    const auto waiter = std::move(run->waiter);
    waiter->complete(run->error, std::move(run->value));
  }
  (void)work;
}

template <class T>
struct AwaitChild {
  template <class Handler>
  void operator()(Handler&& handler, std::shared_ptr<ChildRun<T>> run) const {
    using Waiter = ChildWaiterFor<T, std::decay_t<Handler>>;
    run->waiter = std::make_unique<Waiter>(std::forward<Handler>(handler));
  }
};

}  // namespace detail

// Runs `op` as a coroutine thread of its own on `executor` (its cancellation through `slot`,
// nothing when unconnected) and gives its outcome: its exception, or its value. The first
// steps run at once on this thread; the caller suspends only when `op` waits.
template <class T>
boost::asio::awaitable<std::tuple<std::exception_ptr, std::optional<T>>> run_child_here(
    boost::asio::any_io_executor executor, boost::asio::cancellation_slot slot, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto run = std::make_shared<detail::ChildRun<T>>();
  detail::launch_here(detail::child_entry(std::move(op), run), executor, slot);
  if (run->finished) co_return std::tuple<std::exception_ptr, std::optional<T>>(run->error, std::move(run->value));
  // Only the child keeps `run` (and with it this caller's wait) from here on.
  auto completion = asio::as_tuple(asio::use_awaitable);
  auto waiting = asio::async_initiate<decltype(completion), void(std::exception_ptr, std::optional<T>)>(
      detail::AwaitChild<T>{}, completion, std::move(run));
  // The child is waited for even when the caller was cancelled during its first steps (the
  // cancellation reaches the child through `slot` when the caller passes it on): a co_await
  // that threw here would leave the child running on what the caller lent it, its
  // cancellation state gone with the caller's.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  if (throwing) co_await asio::this_coro::throw_if_cancelled(false);
  auto outcome = co_await std::move(waiting);
  if (throwing) co_await asio::this_coro::throw_if_cancelled(true);
  co_return std::move(outcome);
}

// Starts `op` as a task of its own on `executor` (as co_spawn with `detached` does: its
// exceptions are dropped), running its first steps now, on this thread.
void spawn_here(boost::asio::any_io_executor executor, boost::asio::awaitable<void> op);

}  // namespace vorlent::rt
