// Shared pieces of the cloud-link tests: a small multi-threaded runtime that
// runs coroutines to completion with a bound, and a capture of the diagnostic
// log.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging.hpp"
#include "support/log_capture.hpp"

namespace vorlent::testing {

using namespace std::chrono_literals;

class Runtime {
 public:
  // The work guard is made before any thread starts, so `io.run()` does not return at once on a
  // context that has no work queued yet.
  explicit Runtime(int threads = 2) : guard_(boost::asio::make_work_guard(io)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  // Releasing the guard and stopping the context ends every `run()` call, even with handlers still
  // queued. The joins then finish before the members are destroyed.
  ~Runtime() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }

  // Spawns `op` on the context, then blocks the calling thread on its future for at most `limit`.
  // If time runs out it throws, and the coroutine keeps running on the pool. Otherwise `get()`
  // returns the value or rethrows what the coroutine threw.
  template <class T>
  T run(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit = 20s) {
    auto fut = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready)
      throw std::runtime_error("coroutine did not finish in time");
    return fut.get();
  }

  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Suspends only the calling coroutine for `d`, on a timer bound to its own executor, so no pool
// thread is blocked.
inline boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace vorlent::testing
