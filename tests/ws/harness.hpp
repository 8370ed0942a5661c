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

namespace vorlent::testing {

using namespace std::chrono_literals;

class Runtime {
 public:
  explicit Runtime(int threads = 2) : guard_(boost::asio::make_work_guard(io)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }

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

inline boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Records what the diagnostic log writes to the console (standard output)
// while it lives, with the filter at debug. Lines read "<level> <target>: <message>".
class LogCapture {
 public:
  LogCapture() {
    ::setenv("NO_COLOR", "1", 1);
    ::setenv(std::string(logging::filter_env_var).c_str(), "debug", 1);
    logging::init_tracing();
    logging::reload_filter(false);
    logging::flush();
    std::fflush(stdout);
    char path[] = "/tmp/vorlent-log-XXXXXX";
    file_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(file_, STDOUT_FILENO);
  }
  ~LogCapture() {
    logging::flush();
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "captured log:\n%s\n", text().c_str());
    ::close(file_);
  }
  std::string text() {
    logging::flush();
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(file_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }
  bool contains(const std::string& s) { return text().find(s) != std::string::npos; }
  // Waits until `s` appears (the reader logs from its own task).
  bool wait_for(const std::string& s, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (contains(s)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace vorlent::testing
