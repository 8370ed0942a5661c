// One running endpoint (`EndpointServer`) and the TCP server start.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "backend.hpp"
#include "config/live.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "net/listener.hpp"
#include "net/proxy_protocol.hpp"
#include "rt/cancel.hpp"

namespace vorlent::server {

// The handle of a spawned task without result: join() completes once the task has ended,
// however it ended (an escaped exception is dropped).
class TaskHandle {
 public:
  TaskHandle() = default;
  static TaskHandle spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);
  boost::asio::awaitable<void> join();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct TcpServerOptions {
  std::chrono::steady_clock::duration bind_retry_pause = std::chrono::seconds(1);
  std::chrono::steady_clock::duration first_bytes_limit = net::proxy_protocol::kFirstBytesLimit;
};

// One running endpoint: its backend, its root cancellation token, its main task and the port
// it listens on (0 for serial and TCP-client endpoints). Moved, never copied.
class EndpointServer {
 public:
  EndpointServer(backend::Backend backend, rt::CancellationToken cancel, TaskHandle task, std::uint16_t port);
  EndpointServer(EndpointServer&&) noexcept = default;
  EndpointServer& operator=(EndpointServer&&) noexcept = default;
  EndpointServer(const EndpointServer&) = delete;
  EndpointServer& operator=(const EndpointServer&) = delete;

  // Binds `receiving_tcp_server_port` on every IPv4 interface and runs the accept loop
  // (connections served by `session` after their PROXY header); returns once it runs.
  static boost::asio::awaitable<boost::system::result<EndpointServer, ProtocolError>> start_tcp_server(
      backend::Backend backend, config::LiveConfig live, logging::Logger logger, net::listener::TcpSession session,
      TcpServerOptions options = {});

  // The same over the endpoint's connection loop.
  static boost::asio::awaitable<boost::system::result<EndpointServer, ProtocolError>> start_tcp_server(
      backend::Backend backend, config::LiveConfig live, logging::Logger logger);

  // Cancels the root token (ending the main task, its connections and helpers) and waits for
  // the main task to end. Never fails.
  static boost::asio::awaitable<void> stop(EndpointServer server);

  const backend::Backend& backend() const { return backend_; }
  const rt::CancellationToken& cancel() const { return cancel_; }
  std::uint16_t port() const { return port_; }

 private:
  backend::Backend backend_;
  rt::CancellationToken cancel_;
  TaskHandle task_;
  std::uint16_t port_ = 0;
};

}  // namespace vorlent::server
