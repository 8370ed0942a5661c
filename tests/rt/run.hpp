// Helpers for runtime kit tests: run coroutines to completion within a time limit.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

namespace vorlent::rt::test_support {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `op` on `ioc` (single thread) until it completes; fails the test when it takes more
// than `limit`.
template <class T>
T run(asio::io_context& ioc, asio::awaitable<T> op, std::chrono::milliseconds limit = 5000ms) {
  auto future = asio::co_spawn(ioc, std::move(op), asio::use_future);
  ioc.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (future.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    ioc.run_one_for(10ms);
  }
  if (future.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not finish in time";
    ioc.stop();
    throw std::runtime_error("timeout");
  }
  return future.get();
}

inline asio::awaitable<void> delay(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace vorlent::rt::test_support
