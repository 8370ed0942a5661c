// One running endpoint (`EndpointServer`) and its starts: the cloud-backed endpoint
// (runner.cpp), the TCP server (server.cpp), the serial line, the TCP client, the DICOM node
// (through the installed start) and the offline local endpoints (transport_start.cpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "backend.hpp"
#include "config/endpoint.hpp"
#include "config/live.hpp"
#include "config/runtime.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "net/listener.hpp"
#include "net/proxy_protocol.hpp"
#include "rt/cancel.hpp"

namespace vorlent::server {

// The handle of a spawned task without result: join() completes once the task has ended,
// however it ended, and gives the exception that ended it (null after a normal end). Only the
// first completed join() sees that exception; a cancelled join() consumes nothing.
class TaskHandle {
 public:
  TaskHandle() = default;
  static TaskHandle spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);
  boost::asio::awaitable<std::exception_ptr> join();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// True when VORLENT_SERIAL_RAW is "1" or "true" in any letter case (nothing else).
bool serial_raw_from_env();

// Time limits of a cloud-backed endpoint (shorter in tests).
struct RunnerTimings {
  std::chrono::steady_clock::duration request_limit = std::chrono::seconds(120);  // fetch_endpoint_config
  backend::Timings backend;                                                        // the backend and link task
};

struct TcpServerOptions {
  std::chrono::steady_clock::duration bind_retry_pause = std::chrono::seconds(1);
  // A port in use is waited for (the bind tried again, with growing pauses, until the port is
  // free) instead of refused after six attempts: a cloud endpoint whose earlier process still
  // stops holds its port a while, and a start that failed would only be made again.
  bool wait_for_free_port = false;
  // With wait_for_free_port: true while an earlier process of this endpoint is still there.
  // The wait is quiet only then; a port another program holds is an error at each attempt.
  std::function<bool()> earlier_process_holds;
  std::chrono::steady_clock::duration first_bytes_limit = net::proxy_protocol::kFirstBytesLimit;
};

// How long an endpoint's stop waits in all for its connections to end and for the messages
// they handed over to be confirmed or queued: under the 8 s a supervisor gives a child it
// stops before SIGKILL.
inline constexpr std::chrono::seconds kStopLimit{7};

// One running endpoint: its backend, its root cancellation token, its main task and the port
// it listens on (0 for serial and TCP-client endpoints). Moved, never copied.
class EndpointServer;
using StartResult = boost::system::result<EndpointServer, ProtocolError>;

class EndpointServer {
 public:
  EndpointServer(backend::Backend backend, rt::CancellationToken cancel, TaskHandle task, std::uint16_t port);
  EndpointServer(EndpointServer&&) noexcept = default;
  EndpointServer& operator=(EndpointServer&&) noexcept = default;
  EndpointServer(const EndpointServer&) = delete;
  EndpointServer& operator=(const EndpointServer&) = delete;

  // Binds `receiving_tcp_server_port` on every IPv4 interface (a port in use as `options`
  // say) and runs the accept loop (connections served by `session` after their PROXY header);
  // returns once it runs.
  static boost::asio::awaitable<boost::system::result<EndpointServer, ProtocolError>> start_tcp_server(
      backend::Backend backend, config::LiveConfig live, logging::Logger logger, net::listener::TcpSession session,
      TcpServerOptions options = {});

  // The same over the endpoint's connection loop.
  static boost::asio::awaitable<boost::system::result<EndpointServer, ProtocolError>> start_tcp_server(
      backend::Backend backend, config::LiveConfig live, logging::Logger logger);

  // The cloud-backed endpoint: connects on "TCPServerChannel" for `endpoint_id`, fetches
  // the endpoint's configuration, registers the process id, claims the offline queue and
  // starts its flush (which runs beside the transport), starts the link task (configuration
  // updates, reconnects; it runs for the rest of the process) and then the transport:
  // serial line, TCP client or TCP server. Errors: the
  // cloud link's (ProtocolError::Ws; also for a configuration that cannot be read or whose
  // id cannot name files), or the transport start's.
  static boost::asio::awaitable<StartResult> start_ws(config::RuntimeConfig runtime, std::string endpoint_id,
                                                      RunnerTimings timings = {});

  // The serial-line transport (raw device when serial_raw_from_env()): the endpoint task on
  // the configured device; cannot fail.
  static boost::asio::awaitable<EndpointServer> start_serial(backend::Backend backend, config::LiveConfig live,
                                                             std::shared_ptr<const logging::Logger> logger);

  // The TCP-client transport: the endpoint task dialling the configured analyzer; cannot fail.
  static boost::asio::awaitable<EndpointServer> start_tcp_client(backend::Backend backend, config::LiveConfig live,
                                                                 std::shared_ptr<const logging::Logger> logger);

  // The DICOM node: the start the process installed (install_dicom_endpoint_start) with the
  // configuration as it is now (the DICOM services keep it until the endpoint restarts), the
  // backend and the endpoint's logger. Without an installed start: ProtocolError::Io
  // (operation not supported) "this process serves no DICOM endpoints". A cloud endpoint's
  // port in use is waited for quietly only while `earlier_process_holds` (when given) says
  // an earlier process of the endpoint is still there.
  static boost::asio::awaitable<StartResult> start_dicom_endpoint(config::EndpointConfig config,
                                                                  backend::Backend backend,
                                                                  std::shared_ptr<const logging::Logger> logger,
                                                                  std::function<bool()> earlier_process_holds = {});

  // Offline TCP endpoint (or DICOM node, for a DICOM configuration) with a new local backend.
  static boost::asio::awaitable<StartResult> start_local(config::EndpointConfig config);

  // Offline serial endpoint with a new local backend; `raw` opens the device as a plain
  // byte stream. A missing device does not fail the start: the endpoint task reports it.
  static boost::asio::awaitable<EndpointServer> start_local_serial(config::EndpointConfig config, bool raw);

  // Cancels the root token (ending the main task, its connections and helpers), waits for
  // the main task to end and then until every message handed to the backend is confirmed by
  // the cloud or queued, within kStopLimit in all. Never fails.
  static boost::asio::awaitable<void> stop(EndpointServer server);

  // Completes when the main task has ended on its own, with the exception that ended it (null
  // after a normal end); a stop that follows still works.
  boost::asio::awaitable<std::exception_ptr> main_task_ended() { return task_.join(); }

  const backend::Backend& backend() const { return backend_; }
  const rt::CancellationToken& cancel() const { return cancel_; }
  std::uint16_t port() const { return port_; }

 private:
  backend::Backend backend_;
  rt::CancellationToken cancel_;
  TaskHandle task_;
  std::uint16_t port_ = 0;
};

// The DICOM endpoint start. The DICOM services are a library of their own above the engine:
// a process that serves DICOM endpoints installs their start here before it starts any
// endpoint (vorlent::dicom::install).
using DicomEndpointStart = std::function<boost::asio::awaitable<StartResult>(
    config::EndpointConfig, backend::Backend, std::shared_ptr<const logging::Logger>, std::function<bool()>)>;
void install_dicom_endpoint_start(DicomEndpointStart start);

// Takes a DICOM endpoint's spool for this process ahead of its start, which then shares
// it: a spool another process holds refuses the start at once (the error the endpoint's
// start would give). The handle keeps it taken. Installed with the endpoint start; without
// one, nothing is taken (and the start itself says this process serves no DICOM endpoints).
using DicomSpoolTake =
    std::function<boost::system::result<std::shared_ptr<const void>, ProtocolError>(const config::EndpointConfig&)>;
void install_dicom_spool_take(DicomSpoolTake take);
boost::system::result<std::shared_ptr<const void>, ProtocolError> take_dicom_spool(const config::EndpointConfig& config);

}  // namespace vorlent::server
