/*
 * Starts the endpoint tasks for each transport. For serial and TCP-client endpoints, each start
 * logs, makes a root cancellation token, spawns the endpoint loop as a TaskHandle on the current
 * executor, and wraps backend, token and task in an EndpointServer. Local TCP endpoints go to
 * start_tcp_server instead. DICOM starts and DICOM spool takes are functions installed at run time
 * into globals guarded by one mutex. Without an installed start, a DICOM endpoint fails with
 * operation_not_supported. Without an installed take, the spool take succeeds with a null pointer.
 */
#include "transport_start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <variant>

#include "net/client.hpp"
#include "net/connection.hpp"
#include "rt/cancel.hpp"
#include "serial.hpp"
#include "server.hpp"

namespace vorlent::server {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "vorlent_engine::server";

// The connection on an open serial line, served by the connection loop.
serial::LinkSession serial_session(backend::Backend backend, config::LiveConfig live,
                                   std::shared_ptr<const logging::Logger> logger) {
  // The lambda captures backend, live and logger by value, so every session built from it keeps
  // its own copies after serial_session returns.
  return [backend, live, logger](serial::SerialLink link, std::string client, std::string session_id,
                                 rt::CancellationToken token) -> asio::awaitable<void> {
    std::unique_ptr<net::connection::ByteStream> stream;
    // Any link that does not hold a serial_port is taken as a stream_descriptor. std::get throws
    // bad_variant_access if it holds neither.
    if (auto* port = std::get_if<asio::serial_port>(&link)) {
      stream = net::connection::byte_stream(std::move(*port));
    } else {
      stream = net::connection::byte_stream(std::move(std::get<asio::posix::stream_descriptor>(link)));
    }
    // The Connection lives in this coroutine's frame, so it stays alive until run_until_cancelled
    // completes.
    net::connection::Connection conn(std::move(stream), live, logger, backend, std::move(client),
                                     std::move(session_id));
    co_await net::connection::run_until_cancelled(conn, token);
  };
}

asio::awaitable<EndpointServer> spawn_serial(backend::Backend backend, config::LiveConfig live,
                                             std::shared_ptr<const logging::Logger> logger, bool raw) {
  // The same token is handed to the endpoint loop and to the returned EndpointServer.
  rt::CancellationToken root;
  auto session = serial_session(backend, live, logger);
  auto ex = co_await asio::this_coro::executor;
  // The loop gets `*logger` by reference. The local `logger` ends with this coroutine, but the
  // Logger object is still owned through the pointer copy captured in `session`, which is moved
  // into the loop.
  auto task = TaskHandle::spawn(ex, serial::run_serial_endpoint(backend, live, *logger, root, raw, std::move(session)));
  co_return EndpointServer(std::move(backend), root, std::move(task), 0);
}

}  // namespace

net::listener::TcpSession tcp_session(backend::Backend backend, config::LiveConfig live,
                                      std::shared_ptr<const logging::Logger> logger) {
  return net::listener::connection_session(std::move(live), std::move(logger), std::move(backend));
}

asio::awaitable<EndpointServer> EndpointServer::start_serial(backend::Backend backend, config::LiveConfig live,
                                                             std::shared_ptr<const logging::Logger> logger) {
  const auto cfg = live.current();
  // Raw mode comes from the environment here. start_local_serial takes it from its caller instead.
  const bool raw = serial_raw_from_env();
  // The serial settings are used only for the path in the log line.
  const auto settings = cfg->serial_settings();
  logger->log(*cfg, fmt::format("Starting serial endpoint '{}' on {}{}", cfg->name, settings.path, raw ? " (raw)" : ""),
              "info");
  co_return co_await spawn_serial(std::move(backend), std::move(live), std::move(logger), raw);
}

asio::awaitable<EndpointServer> EndpointServer::start_tcp_client(backend::Backend backend, config::LiveConfig live,
                                                 std::shared_ptr<const logging::Logger> logger) {
  const auto cfg = live.current();
  rt::CancellationToken root;
  logger->log(*cfg,
              fmt::format("Starting TCP client for endpoint '{}' \u2192 {}:{}", cfg->name,
                          cfg->client_tcp_hostname.value_or(""), cfg->client_tcp_port),
              "info");
  auto session = tcp_session(backend, live, logger);
  auto ex = co_await asio::this_coro::executor;
  auto task = TaskHandle::spawn(ex, net::client::run_client_endpoint(backend, live, *logger, root, std::move(session)));
  co_return EndpointServer(std::move(backend), root, std::move(task), 0);
}

namespace {

// One mutex guards both installed functions: g_dicom_start and g_dicom_spool_take.
std::mutex g_dicom_start_mutex;
DicomEndpointStart g_dicom_start;
DicomSpoolTake g_dicom_spool_take;

// Copies the function under the lock, so the caller invokes it without the lock held. An install
// made meanwhile does not affect a start already under way.
DicomEndpointStart installed_dicom_start() {
  std::lock_guard lock(g_dicom_start_mutex);
  return g_dicom_start;
}

}  // namespace

void install_dicom_endpoint_start(DicomEndpointStart start) {
  std::lock_guard lock(g_dicom_start_mutex);
  g_dicom_start = std::move(start);
}

void install_dicom_spool_take(DicomSpoolTake take) {
  std::lock_guard lock(g_dicom_start_mutex);
  g_dicom_spool_take = std::move(take);
}

boost::system::result<std::shared_ptr<const void>, ProtocolError> take_dicom_spool(const config::EndpointConfig& config) {
  DicomSpoolTake take;
  {
    std::lock_guard lock(g_dicom_start_mutex);
    take = g_dicom_spool_take;
  }
  // With no take installed, the result is a success holding a null pointer, not an error.
  if (!take) return std::shared_ptr<const void>();
  return take(config);
}

asio::awaitable<StartResult> EndpointServer::start_dicom_endpoint(config::EndpointConfig config,
                                                                  backend::Backend backend,
                                                                  std::shared_ptr<const logging::Logger> logger,
                                                                  std::function<bool()> earlier_process_holds) {
  auto start = installed_dicom_start();
  // Without an installed start, the endpoint is refused: the error is logged and returned as an
  // I/O error with operation_not_supported.
  if (!start) {
    logging::error(kTarget, "endpoint {}: this process serves no DICOM endpoints", config.id);
    co_return ProtocolError::io(IoError(
        boost::system::errc::make_error_code(boost::system::errc::operation_not_supported),
        "this process serves no DICOM endpoints"));
  }
  // The returned awaitable is moved into the co_await because it can be awaited only as an rvalue.
  auto starting = start(std::move(config), std::move(backend), std::move(logger), std::move(earlier_process_holds));
  co_return co_await std::move(starting);
}

asio::awaitable<StartResult> EndpointServer::start_local(config::EndpointConfig config) {
  backend::Backend backend = backend::Backend::local();
  auto logger = std::make_shared<const logging::Logger>();
  // DICOM configs go to the installed start, without an `earlier_process_holds` argument. Every
  // other config is served as a TCP server.
  if (config.is_dicom()) {
    auto starting = start_dicom_endpoint(std::move(config), backend, logger);
    co_return co_await std::move(starting);
  }
  config::LiveConfig live(std::move(config));
  auto session = tcp_session(backend, live, logger);
  co_return co_await EndpointServer::start_tcp_server(backend, live, *logger, std::move(session));
}

// Same as start_serial, but with a local backend, a fresh logger, and raw mode chosen by the
// caller.
asio::awaitable<EndpointServer> EndpointServer::start_local_serial(config::EndpointConfig config, bool raw) {
  backend::Backend backend = backend::Backend::local();
  auto logger = std::make_shared<const logging::Logger>();
  config::LiveConfig live(std::move(config));
  const auto cfg = live.current();
  logger->log(*cfg, "Starting LOCAL serial endpoint on " + cfg->serial_settings().path, "info");
  co_return co_await spawn_serial(std::move(backend), std::move(live), std::move(logger), raw);
}

}  // namespace vorlent::server
