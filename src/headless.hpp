// The headless road of the executable: the `serve` subcommand and its run modes
// (offline local endpoint over TCP or a serial line, one endpoint served against
// the cloud, the connector supervisor).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/result.hpp>

#include <string>

#include "cli.hpp"
#include "config/endpoint.hpp"
#include "error.hpp"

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

// "supervisor error: {}" (the error itself is not kept as a cause).
RunError supervisor_error(const ProtocolError& e);

// Ctrl-C (SIGINT) taken over from construction on. A run makes one before it prints
// its "Press Ctrl-C to stop." line, so a Ctrl-C that follows the line always stops the
// endpoint cleanly instead of killing the process.
class CtrlC {
 public:
  explicit CtrlC(const boost::asio::any_io_executor& executor);
  // Waits for the first Ctrl-C since construction; returns at once when the signal
  // could not be watched.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::signal_set signals_;
  bool watching_ = false;
};

}  // namespace vorlent::app::headless
