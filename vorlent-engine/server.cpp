#include "server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <cstdlib>

#include "rt/channel.hpp"

namespace vorlent::server {

namespace asio = boost::asio;

bool serial_raw_from_env() {
  const char* v = std::getenv("VORLENT_SERIAL_RAW");
  if (v == nullptr) return false;
  const std::string s(v);
  if (s == "1") return true;
  if (s.size() != 4) return false;
  std::string lower;
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return lower == "true";
}

struct TaskHandle::State {
  std::optional<rt::OneshotReceiver<std::exception_ptr>> done;
};

TaskHandle TaskHandle::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  auto [tx, rx] = rt::oneshot<std::exception_ptr>();
  auto sender = std::make_shared<rt::OneshotSender<std::exception_ptr>>(std::move(tx));
  TaskHandle handle;
  handle.state_ = std::make_shared<State>();
  handle.state_->done.emplace(std::move(rx));
  asio::co_spawn(ex, std::move(task), [sender](std::exception_ptr e) { sender->send(std::move(e)); });
  return handle;
}

asio::awaitable<std::exception_ptr> TaskHandle::join() {
  if (!state_ || !state_->done) co_return nullptr;
  auto outcome = co_await state_->done->wait();
  state_->done.reset();
  co_return outcome ? *outcome : nullptr;
}

EndpointServer::EndpointServer(backend::Backend backend, rt::CancellationToken cancel, TaskHandle task,
                               std::uint16_t port)
    : backend_(std::move(backend)), cancel_(std::move(cancel)), task_(std::move(task)), port_(port) {}

asio::awaitable<boost::system::result<EndpointServer, ProtocolError>> EndpointServer::start_tcp_server(
    backend::Backend backend, config::LiveConfig live, logging::Logger logger, net::listener::TcpSession session,
    TcpServerOptions options) {
  const auto cfg = live.current();
  const std::uint16_t wanted = cfg->receiving_tcp_server_port;
  // Accepted sockets inherit the listening sockets' options: a connection sets its own only
  // once the configuration changes.
  auto socket_options = net::listener::ListenerOptions{cfg->tcp_nodelay, cfg->tcp_keepalive};
  const auto retry = options.wait_for_free_port
                         ? net::listener::BindRetry::until_port_free(options.bind_retry_pause, std::chrono::seconds(8),
                                                                     options.earlier_process_holds)
                         : net::listener::BindRetry(options.bind_retry_pause);
  // Named before it is awaited: g++ 12 garbles the copy of `retry` made inside a co_await
  // (a wait for a free port gave up after six attempts).
  auto binding = net::listener::bind_worker_listeners(wanted, retry, std::move(socket_options));
  auto bound = co_await std::move(binding);
  if (!bound) co_return bound.error();
  const std::uint16_t port = bound->port;

  rt::CancellationToken root;
  logger.log(*cfg, fmt::format("TCP server for endpoint '{}' listening on port {}", cfg->name, port), "info");
  auto ex = co_await asio::this_coro::executor;
  auto loop = net::listener::accept_loop(std::move(bound->acceptors), live, logger, root, std::move(session),
                                         options.first_bytes_limit, std::move(bound->options));
  TaskHandle task = TaskHandle::spawn(ex, std::move(loop));
  co_return EndpointServer(std::move(backend), root, std::move(task), port);
}

asio::awaitable<boost::system::result<EndpointServer, ProtocolError>> EndpointServer::start_tcp_server(
    backend::Backend backend, config::LiveConfig live, logging::Logger logger) {
  auto session = net::listener::connection_session(live, logger, backend);
  co_return co_await start_tcp_server(std::move(backend), std::move(live), std::move(logger), std::move(session));
}

asio::awaitable<void> EndpointServer::stop(EndpointServer server) {
  const auto began = std::chrono::steady_clock::now();
  server.cancel_.cancel();
  // First of all, every message whose sender was told it arrived and that the cloud has not
  // confirmed goes to the offline queue, at once and in the order they came: nothing the
  // stop waits for afterwards (connections ending, the cloud, a supervisor's patience) can
  // cut it.
  auto keeping = server.backend_.keep_in_hand();
  co_await std::move(keeping);
  co_await server.task_.join();
  // A connection that ended its transmission while it stopped handed its message over since.
  auto keeping_late = server.backend_.keep_in_hand();
  co_await std::move(keeping_late);
  // A message a connection handed over before the stop (its request to the cloud ending, its
  // append to the offline queue on the blocking pool) is confirmed or queued before the stop
  // is over.
  const auto spent = std::chrono::steady_clock::now() - began;
  const auto left = kStopLimit > spent ? kStopLimit - spent : std::chrono::steady_clock::duration::zero();
  auto settling = server.backend_.settled(left);
  const backend::WsBackend::Unsettled unsettled = co_await std::move(settling);
  if (unsettled.waiting != 0) {
    logging::warn("vorlent_engine::server", "stopping with {} message(s) neither confirmed by the cloud nor queued",
                  unsettled.waiting);
  }
  // The process ends once the blocking pool has done their writes.
  if (unsettled.queueing != 0) {
    logging::info("vorlent_engine::server", "stopping once {} message(s) are written to the offline queue",
                  unsettled.queueing);
  }
}

}  // namespace vorlent::server
