// Runs short blocking work (file writes synced to disk) on a small thread pool
// of its own, so the async runtime's threads go on serving other connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace vorlent::blocking {

// The process-wide pool for blocking work (created on first use).
boost::asio::thread_pool& pool();

// Runs `work()` on the pool; the awaiting coroutine resumes on its own executor
// with the result.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run(F work) {
  using R = std::invoke_result_t<F&>;
  auto on_pool = [work = std::move(work)]() mutable -> boost::asio::awaitable<R> {
    if constexpr (std::is_void_v<R>) {
      work();
      co_return;
    } else {
      co_return work();
    }
  };
  // The work cannot be stopped once it started, so the caller's cancellation is not passed on:
  // it learns the work's real outcome (a write that reached the disk is never reported as
  // aborted).
  auto completion = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                        boost::asio::use_awaitable);
  auto spawned = boost::asio::co_spawn(pool(), std::move(on_pool), completion);
  co_return co_await std::move(spawned);
}

}  // namespace vorlent::blocking
