// The connector supervisor: one ActionCable link on "TCPSupervisorChannel", one child
// process per active endpoint, the cloud's process-control events, the window's commands,
// and an orderly stop of the children on cancellation, SIGTERM or SIGINT.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "config/runtime.hpp"
#include "error.hpp"
#include "handle.hpp"
#include "rt/cancel.hpp"
#include "rt/channel.hpp"
#include "supervisor/context.hpp"
#include "supervisor/waits.hpp"
#include "ws/client.hpp"

namespace vorlent::supervisor {

struct SupervisorOptions {
  SupervisorTimings timings;
  std::string child_program;  // empty: this executable
  ws::ConnectOptions connect;
  // Headless: the stop signals stay handled (ignored) after the run, until the process
  // exits (hold_shutdown_signals_until_exit).
  bool hold_signals_until_exit = false;
  // The signals that stop the run: a headless supervisor takes SIGHUP as well.
  StopSignals stop_signals = StopSignals::TermAndInt;
};

using RunSupervisedResult = boost::system::result<void, ProtocolError>;

// Runs the supervisor until `cancel` fires, a stop signal arrives (SIGTERM, SIGINT and, as
// `options` say, SIGHUP: taken over for the whole run) or the window sends Shutdown; then stops the children and returns.
// The loop never waits for the cloud: connect attempts and endpoint fetches run as tasks
// that hand their result back, so a stop, the reaping and restarting of children (every
// tick, however busy the loop) and the SIGKILL of a child that does not stop are never
// late. A further stop signal during the stop (2 s or more after the first) kills the
// children that are left and ends the wait.
// `link` is present under the desktop window only: the engine state is then published, the
// brand fetched and the children's output captured.
boost::asio::awaitable<RunSupervisedResult> run_supervised(config::RuntimeConfig config, std::string connector_id,
                                                           rt::CancellationToken cancel,
                                                           std::optional<EngineLink> link,
                                                           SupervisorOptions options = {});

// The window's entry: makes the engine handle, starts run_supervised on `ex` and returns at
// once with the handle and the token that stops it. A failed run logs "supervisor stopped:
// {}" (target "supervisor").
std::pair<handle::EngineHandle, rt::CancellationToken> start(const boost::asio::any_io_executor& ex,
                                                             config::RuntimeConfig config, std::string connector_id,
                                                             SupervisorOptions options = {});

// Asks the cloud for the connector's brand ("fetch_brand", `limit`) and sends it on `brands`;
// a failure is logged at debug level and sends nothing. Runs detached.
void spawn_brand_fetch(const boost::asio::any_io_executor& ex, std::shared_ptr<ws::WsClient> client,
                       rt::Sender<brand::Brand> brands, Clock::duration limit = std::chrono::seconds(10));

}  // namespace vorlent::supervisor
