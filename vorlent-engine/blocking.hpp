// Runs short blocking work (file writes synced to disk) on a small thread pool
// of its own, so the async runtime's threads go on serving other connections.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace vorlent::blocking {

// The process-wide pool for blocking work (created on first use).
boost::asio::thread_pool& pool();
// A thread of its own for the work a stop does first (writing the messages in hand to the
// offline queue): it never waits behind work posted to `pool()` before it.
boost::asio::thread_pool& first_pool();
// Joins both pools (the programs' last step, before their runtime goes).
void join();

// How many pieces of work `run` has handed to the pool and not yet handed back to their
// callers' executors. The pool's thread holds the caller's executor until then: a runtime
// stopped while a task of it still waits here (a test's io_context, torn down after its
// endpoint stopped) must stay until this count is 0, or the result is posted to a context
// that is gone. (The programs join the pool before their runtime goes.)
std::size_t in_flight();

namespace detail {
void count_in();
void count_out();
}  // namespace detail

// Counts one piece of work handed to a pool in `in_flight` until it lets go of what it holds
// of its callers (`done`, or its destruction): work that holds a caller's executor or an
// object living on a caller's context, posted to a pool other than through `run`. Move-only.
class InFlight {
 public:
  InFlight() { detail::count_in(); }
  InFlight(InFlight&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  InFlight& operator=(InFlight&&) = delete;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { done(); }
  void done() {
    if (std::exchange(counted_, false)) detail::count_out();
  }

 private:
  bool counted_ = true;
};

// Runs `work()` on the pool; the awaiting coroutine resumes on its own executor
// with the result (or the exception `work` threw).
//
// The work cannot be stopped once it started, so the caller's cancellation is not
// passed on: it learns the work's real outcome (a write that reached the disk is
// never reported as aborted). What keeps the caller's executor busy travels back
// with the result and is let go on the caller's side, and `work` (with what it
// captured) is destroyed before the result goes: the pool's thread holds nothing
// of the caller's context once the result is handed over, so a caller that ends
// its context right after the await (a test, a process exit) never races with
// the pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on(boost::asio::thread_pool& threads, F work) {
  using R = std::invoke_result_t<F&>;
  using Signature =
      std::conditional_t<std::is_void_v<R>, void(std::exception_ptr), void(std::exception_ptr, R)>;
  auto caller = co_await boost::asio::this_coro::executor;
  auto initiate = [&work, &caller, &threads](auto handler) {
    auto busy = boost::asio::make_work_guard(caller);
    detail::count_in();
    std::optional<F> job(std::move(work));
    boost::asio::post(threads, [job = std::move(job), handler = std::move(handler), busy = std::move(busy)]() mutable {
      std::exception_ptr failure;
      std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
      try {
        if constexpr (std::is_void_v<R>) {
          (*job)();
          result.emplace(true);
        } else {
          result.emplace((*job)());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      // What the work holds (a backend, a client living on the caller's context) goes before
      // the result is handed over, never on this thread after it.
      job.reset();
      auto target = busy.get_executor();
      boost::asio::post(target, [handler = std::move(handler), busy = std::move(busy), failure,
                                 result = std::move(result)]() mutable {
        if constexpr (std::is_void_v<R>) {
          std::move(handler)(failure);
        } else {
          if (result) std::move(handler)(failure, std::move(*result));
          else std::move(handler)(failure, R{});
        }
      });
      detail::count_out();
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, Signature>(
      initiate, boost::asio::use_awaitable);
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run(F work) {
  return run_on(pool(), std::move(work));
}

// As `run`, on `first_pool()`.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_first(F work) {
  return run_on(first_pool(), std::move(work));
}

}  // namespace vorlent::blocking
