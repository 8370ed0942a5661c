// A scripted analyzer that the connector dials: it listens on 127.0.0.1 (ephemeral port),
// plays one script per accepted connection, in order, and counts the connections.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_mode.hpp"
#include "support/eventually.hpp"
#include "support/fake_analyzer.hpp"

namespace vorlent::test {

class ScriptedAnalyzer {
 public:
  using Script = std::vector<AnalyzerStep>;

  // Plays scripts[i] on the (i+1)-th connection; connections are served side by side.
  ScriptedAnalyzer(boost::asio::io_context& io, std::vector<Script> scripts,
                   std::chrono::milliseconds step_limit = std::chrono::milliseconds(5000))
      : acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accepting_ = boost::asio::co_spawn(io, serve(std::move(scripts), step_limit), boost::asio::use_future);
  }
  // Stops listening and lets the scripts end before the analyzer goes.
  ~ScriptedAnalyzer() {
    std::promise<void> closed;
    boost::asio::post(acceptor_.get_executor(), [this, &closed] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
    (void)failures();
  }

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

  // The failed steps of every script ("connection 1, step 2: ..."); waits for the scripts
  // (the first call; later calls give nothing).
  std::vector<std::string> failures(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::vector<std::string> failed;
    if (!accepting_.valid()) return failed;
    if (accepting_.wait_for(limit) != std::future_status::ready) return {"the scripts did not end in time"};
    try {
      accepting_.get();
    } catch (const std::exception&) {
      // Listening stopped before every script had its connection.
    }
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < played_.size(); ++i) {
      if (played_[i].wait_for(limit) != std::future_status::ready) return {"the scripts did not end in time"};
      for (auto& f : played_[i].get()) failed.push_back("connection " + std::to_string(i + 1) + ", " + f);
    }
    played_.clear();
    return failed;
  }

 private:
  boost::asio::awaitable<void> serve(std::vector<Script> scripts, std::chrono::milliseconds step_limit) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (auto& script : scripts) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      ++accepted_;
      std::lock_guard lock(mutex_);
      played_.push_back(boost::asio::co_spawn(ex, play_on(std::move(socket), std::move(script), step_limit),
                                              boost::asio::use_future));
    }
  }
  static boost::asio::awaitable<std::vector<std::string>> play_on(boost::asio::ip::tcp::socket socket, Script script,
                                                                  std::chrono::milliseconds step_limit) {
    auto playing = play(socket, std::move(script), step_limit);
    co_return co_await std::move(playing);
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::atomic<int> accepted_{0};
  std::future<void> accepting_;
  std::mutex mutex_;
  std::vector<std::future<std::vector<std::string>>> played_;
};

// A request to 127.0.0.1:`port` with `parts` (each a data part, as the cloud sends them).
inline client_mode::SendViaTcpRequest request_to(std::uint16_t port, std::vector<std::string> parts,
                                                 std::optional<std::string> format = std::nullopt) {
  client_mode::SendViaTcpRequest r;
  r.ip = "127.0.0.1";
  r.port = port;
  r.parts = std::move(parts);
  for (const auto& p : r.parts) r.data += p;
  r.format = std::move(format);
  r.timeout = std::chrono::seconds(10);
  return r;
}

}  // namespace vorlent::test
