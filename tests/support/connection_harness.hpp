// Serves one connection with the real connection loop against a scripted fake
// analyzer over loopback TCP, and keeps the connection's log lines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend.hpp"
#include "config/endpoint.hpp"
#include "config/live.hpp"
#include "net/connection.hpp"
#include "rt/cancel.hpp"
#include "support/fake_analyzer.hpp"

namespace vorlent::test {

struct LogLine {
  std::string level;
  std::string message;
};

// What serves the connection in a harness run.
using ConnectionRunner =
    std::function<boost::asio::awaitable<void>(net::connection::Connection&, rt::CancellationToken)>;

class ConnectionHarness {
 public:
  explicit ConnectionHarness(config::EndpointConfig config,
                             backend::Backend backend = backend::Backend::local());

  // Plays `steps` against a fresh connection, then closes the analyzer's side and
  // waits (boundedly) for the connection loop to end. Gives the failed steps.
  std::vector<std::string> play(std::vector<AnalyzerStep> steps,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

  std::vector<LogLine> logs() const;
  // True when a line at `level` contains `text`.
  bool logged(std::string_view level, std::string_view text) const;
  // True when the connection loop ended by itself (not by the harness's bound).
  bool loop_ended() const { return loop_ended_; }
  // The LocalBackend behind `backend` (null for another backend).
  std::shared_ptr<backend::LocalBackend> local() const;

  config::LiveConfig live;
  backend::Backend backend;
  ConnectionRunner runner = net::connection::run_connection;
  std::size_t message_limit = net::connection::kMaxMessageBytes;
  std::string session_id = "6f1f4c52-9c55-4a54-8e07-3c1f0a2d7b10";

 private:
  mutable std::mutex lock_;
  std::vector<LogLine> logs_;
  bool loop_ended_ = false;
};

// A configuration for endpoint "ep-1" in `format` with every switch off.
config::EndpointConfig endpoint_config(std::string format);

}  // namespace vorlent::test
