#include "support/connection_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>

#include "blocking.hpp"
#include "logging.hpp"

namespace vorlent::test {

namespace asio = boost::asio;
using asio::ip::tcp;

config::EndpointConfig endpoint_config(std::string format) {
  config::EndpointConfig c;
  c.id = "ep-1";
  c.name = "test endpoint";
  c.format = std::move(format);
  return c;
}

ConnectionHarness::ConnectionHarness(config::EndpointConfig config, backend::Backend backend)
    : live(std::move(config)), backend(std::move(backend)) {}

std::shared_ptr<backend::LocalBackend> ConnectionHarness::local() const {
  const auto* l = backend.as_local();
  return l ? *l : nullptr;
}

std::vector<LogLine> ConnectionHarness::logs() const {
  std::lock_guard g(lock_);
  return logs_;
}

bool ConnectionHarness::logged(std::string_view level, std::string_view text) const {
  std::lock_guard g(lock_);
  for (const auto& l : logs_) {
    if (l.level == level && l.message.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> ConnectionHarness::play(std::vector<AnalyzerStep> steps,
                                                 std::chrono::milliseconds limit) {
  // Each expectation of the script waits at most `limit`.
  const auto script_bound = limit * static_cast<int>(steps.size());
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  rt::CancellationToken token;
  std::vector<std::string> failures;
  bool script_done = false;
  loop_ended_ = false;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto accepting = acceptor.async_accept(asio::use_awaitable);
        tcp::socket server = co_await std::move(accepting);
        auto logger = std::make_shared<const logging::Logger>();
        net::connection::Connection conn(net::connection::byte_stream(std::move(server)), live, logger,
                                         backend, std::string("127.0.0.1:50000"), session_id);
        conn.message_limit = message_limit;
        conn.set_log_tap([this](std::string_view level, std::string_view message) {
          std::lock_guard g(lock_);
          logs_.push_back(LogLine{std::string(level), std::string(message)});
        });
        auto running = rt::until_cancelled(token, runner(conn, token));
        co_await std::move(running);
        loop_ended_ = !token.is_cancelled();
      },
      asio::detached);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto connecting = client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        co_await std::move(connecting);
        auto playing = test::play(client, std::move(steps), limit);
        failures = co_await std::move(playing);
        boost::system::error_code ignored;
        client.close(ignored);
        script_done = true;
      },
      asio::detached);

  // Bounded: the script's own limits, then a grace period for the loop to end.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(20),
                                                                      script_bound + std::chrono::seconds(5));
  while (!(script_done && (loop_ended_ || token.is_cancelled())) &&
         std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(20));
    if (script_done && !loop_ended_ && !token.is_cancelled()) {
      // The loop may still be handling what the script sent (a large frame on a loaded
      // machine): it has up to the script's limit to finish and notice the closed stream,
      // then it is stopped.
      const auto grace = std::chrono::steady_clock::now() + limit;
      while (!loop_ended_ && std::chrono::steady_clock::now() < grace) io.run_for(std::chrono::milliseconds(20));
      if (!loop_ended_) token.cancel();
    }
  }
  io.run_for(std::chrono::milliseconds(50));
  // A connection stopped while a task of it waits on the blocking pool (a message being kept)
  // is handed its result on `io` once that work ends: `io` stays until it has.
  const auto drained = std::chrono::steady_clock::now() + limit;
  while (blocking::in_flight() != 0 && std::chrono::steady_clock::now() < drained) {
    io.run_for(std::chrono::milliseconds(20));
  }
  if (!script_done) failures.push_back("script did not finish in time");
  return failures;
}

}  // namespace vorlent::test
