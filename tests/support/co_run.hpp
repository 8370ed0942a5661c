// Runs one coroutine to completion on a private io_context (for tests).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/executor_work_guard.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vorlent::test {

template <class T>
T co_run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return result.get();
}

inline void co_run(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  result.get();
}

// An io_context running on its own thread, for tests whose tasks outlive one
// coroutine (a connected WebSocket client's reader and writer).
class AsyncRuntime {
 public:
  AsyncRuntime() : guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  ~AsyncRuntime() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  boost::asio::io_context& io() { return io_; }

  // Runs `task` on the runtime and waits for its result, at most `limit`.
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    auto result = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (result.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    return result.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace vorlent::test
