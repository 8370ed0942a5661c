// An io_context running on its own thread for a test's duration, and a polling wait.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "blocking.hpp"
#include "support/eventually.hpp"

namespace vorlent::testing {

// Waits until the blocking pool has handed every piece of work it holds back to its callers'
// executors. A runtime stopped while a task of it waited there (a report's render, a store's
// write) is posted the result when that work ends: it stays until then.
inline void drain_blocking_work() {
  (void)eventually([] { return blocking::in_flight() == 0; },
                   limit_from_env("VORLENT_BLOCKING_DRAIN_LIMIT_MS", std::chrono::seconds(60)));
}

struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Runtime() {
    work.reset();
    io.stop();
    thread.join();
    drain_blocking_work();
  }

  // Starts `op` on the runtime; the future holds its result.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        io,
        [op = std::move(op), promise]() mutable -> boost::asio::awaitable<void> {
          promise->set_value(co_await std::move(op));
        },
        boost::asio::detached);
    return future;
  }
  std::future<void> spawn(boost::asio::awaitable<void> op) {
    return boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  }

  // Runs `op` on the runtime and waits for its result, at most `limit` (then throws).
  template <class T>
  T run(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    auto result = spawn(std::move(op));
    if (result.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    return result.get();
  }
};

}  // namespace vorlent::testing
