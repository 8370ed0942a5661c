// Runs one coroutine to completion on a private io_context (for tests).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

#include "support/eventually.hpp"

namespace vorlent::test {

// How long co_run lets a task run before it gives up on it (VORLENT_TEST_TASK_LIMIT_MS,
// default 60 s): a task that never ends fails its test instead of holding it up.
inline std::chrono::milliseconds task_limit() {
  return vorlent::testing::limit_from_env("VORLENT_TEST_TASK_LIMIT_MS", std::chrono::seconds(60));
}

// Runs `io` until `result` is ready (or the work runs out), at most `task_limit()`; throws
// when it is not ready by then.
template <class T>
T run_to_result(boost::asio::io_context& io, std::future<T>& result) {
  io.run_for(task_limit());
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("the task did not end in time");
  }
  return result.get();
}

template <class T>
T co_run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  return run_to_result(io, result);
}

inline void co_run(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  run_to_result(io, result);
}

}  // namespace vorlent::test
