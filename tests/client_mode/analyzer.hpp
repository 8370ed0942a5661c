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
#include <string>
#include <vector>

#include "client_mode.hpp"
#include "support/fake_analyzer.hpp"

namespace vorlent::test {

class ScriptedAnalyzer {
 public:
  using Script = std::vector<AnalyzerStep>;

  ScriptedAnalyzer(boost::asio::io_context& io, std::vector<Script> scripts,
                   std::chrono::milliseconds step_limit = std::chrono::milliseconds(5000))
      : acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    played_ = boost::asio::co_spawn(io, serve(std::move(scripts), step_limit), boost::asio::use_future);
  }

  // Stops listening and lets the scripts end before the analyzer goes.
  ~ScriptedAnalyzer() {
    boost::asio::post(acceptor_.get_executor(), [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    if (played_.valid()) played_.wait_for(std::chrono::seconds(20));
  }

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

  // The failed steps of every script ("connection 1, step 2: ..."); waits for the scripts.
  std::vector<std::string> failures(std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (played_.wait_for(limit) != std::future_status::ready) return {"the scripts did not end in time"};
    return played_.get();
  }

 private:
  boost::asio::awaitable<std::vector<std::string>> serve(std::vector<Script> scripts,
                                                         std::chrono::milliseconds step_limit) {
    std::vector<std::string> failed;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      ++accepted_;
      auto playing = play(socket, std::move(scripts[i]), step_limit);
      for (auto& f : co_await std::move(playing)) failed.push_back("connection " + std::to_string(i + 1) + ", " + f);
    }
    co_return failed;
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::atomic<int> accepted_{0};
  std::future<std::vector<std::string>> played_;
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
