// The headless road of the executable: the `serve` subcommand and its run modes
// (offline local endpoint over TCP or a serial line, one endpoint served against
// the cloud, the connector supervisor).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <string>

#include "cli.hpp"
#include "config/endpoint.hpp"
#include "error.hpp"
#include "rt/cancel.hpp"
#include "server.hpp"
#include "supervisor/waits.hpp"

namespace vorlent::app::headless {

// A failed run: its text and the chain of causes that the process entry prints.
using RunError = ErrorChain;
using RunResult = boost::system::result<void, RunError>;

// Target of this module's log lines.
inline constexpr std::string_view kTarget = "vorlent_app::headless";

// The whole headless entry: `serve`, or the error for a command line without it.
boost::asio::awaitable<RunResult> run(Cli cli);

// The body of `serve`: local mode when --local is given, otherwise WireGuard
// (when WIREGUARD_CONFIG holds a configuration), the runtime configuration from
// the environment and then single-endpoint or supervisor mode.
boost::asio::awaitable<RunResult> run_serve(ServeArgs args);

// Local TCP (or DICOM) endpoint and local serial endpoint, served until Ctrl-C.
boost::asio::awaitable<RunResult> run_local(ServeArgs args);
boost::asio::awaitable<RunResult> run_local_serial(ServeArgs args, std::string device);

// The configurations that local mode serves, read like the cloud's.
boost::system::result<config::EndpointConfig, RunError> local_endpoint_config(const ServeArgs& args);
boost::system::result<config::EndpointConfig, RunError> local_serial_endpoint_config(const ServeArgs& args,
                                                                                   const std::string& device);

// The cloud-backed endpoint's time limits, shortened by the test settings
// VORLENT_REQUEST_LIMIT_MS (cloud requests) and VORLENT_RECONNECT_DELAY_MS (pause before a
// reconnect) when they hold a number of milliseconds above 0; other values are ignored with
// a warning.
server::RunnerTimings runner_timings_from_env();

// "supervisor error: {}" (the error itself is not kept as a cause).
RunError supervisor_error(const ProtocolError& e);

// What asks a run to stop: Ctrl-C (SIGINT), SIGTERM, SIGHUP, or the process itself
// (`request`, from the parent-death watchdog). The signals are taken over from construction
// on: a run makes one before it prints its "Press Ctrl-C to stop." line, so a signal that
// follows the line always stops the endpoint in order instead of killing the process. They
// stay taken over until the process exits. A further signal within `same_stop` of the first
// (counted from the signals' arrival) is the same stop; a later one ends the process at once
// with status 128 + its number (130 for Ctrl-C), taken on the signal thread however busy the
// workers are. A supervisor's child watches no further signal at all: it always drains (its
// supervisor kills it if the drain takes too long).
class StopRequests {
 public:
  explicit StopRequests(std::chrono::steady_clock::duration same_stop = std::chrono::seconds(2));
  // Asks for the stop from inside the process; safe from any thread.
  void request();
  // Waits for the first request since construction; returns at once when one came already
  // or SIGINT could not be watched.
  boost::asio::awaitable<void> first();
  // Fires with the first request, on the thread that made it (the signal thread for a signal).
  const rt::CancellationToken& token() const { return requested_; }

 private:
  rt::CancellationToken requested_;
  supervisor::ShutdownSignals signals_;
  rt::CancellationToken::Callback forward_;
};

// Whether this process runs as a supervisor's child (VORLENT_SUPERVISOR_PID holds a number).
bool supervised_child();

// Serves `server` until `stop` asks to stop, then stops it: the endpoint's tokens are
// cancelled as the request comes (a signal's at once, whatever the workers do), and the run
// waits until the endpoint has stopped and every message it took is confirmed or queued.
// A main task that ends by an exception before any stop is logged as an error and ends the
// run with "endpoint task failed: {}".
boost::asio::awaitable<RunResult> serve_until_stopped(server::EndpointServer server, std::string serving_line,
                                                      StopRequests& stop);

}  // namespace vorlent::app::headless
