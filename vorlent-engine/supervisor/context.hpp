// What the connector supervisor keeps for its whole run: its context (`Ctx`: connector id,
// child environment, the outlets to the window and the log shipper), its tables (endpoints,
// children, restarts, health), the supervisor log that writes its lines, and the
// publication of the endpoint rows for the window.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broadcaster.hpp"
#include "handle.hpp"
#include "rt/broadcast.hpp"
#include "rt/channel.hpp"
#include "rt/watch.hpp"
#include "ws/client.hpp"

namespace vorlent::supervisor {

using Clock = std::chrono::steady_clock;

// The supervisor's end of the engine handle (present only under the desktop window).
using EngineLink = handle::EngineSide;

// One child's health report: its endpoint id and what it reported.
using HealthReport = std::pair<std::string, handle::EndpointHealth>;

// Time limits of the supervisor (shorter in tests).
struct SupervisorTimings {
  Clock::duration tick = std::chrono::milliseconds(250);           // quiet time before reaping
  Clock::duration restart_delay = std::chrono::seconds(2);         // exit -> new start
  Clock::duration stop_grace = std::chrono::seconds(8);            // SIGTERM -> SIGKILL on stop/restart
  Clock::duration shutdown_limit = std::chrono::seconds(10);       // SIGTERM -> SIGKILL at shutdown
  Clock::duration shutdown_poll = std::chrono::milliseconds(100);  // exit checks at shutdown
  Clock::duration reconnect_delay = std::chrono::seconds(3);       // connect retries, socket loss
  Clock::duration brand_limit = std::chrono::seconds(10);          // fetch_brand
  // A further SIGTERM or SIGINT this soon after the first is the same stop; a later one
  // kills the children that are left.
  Clock::duration same_stop = std::chrono::seconds(2);
};

// A duration in seconds for log lines: "2" for whole seconds, "0.25" otherwise.
std::string seconds_text(Clock::duration d);

// Outside text (an endpoint id or an error from the cloud) as it may stand in a log line:
// valid UTF-8 kept, other bytes read as Latin-1, control characters by name ("<LF>"), so
// no text can break its line or forge another.
std::string shown(std::string_view outside);

// The handle of one started child: its process id while it runs and its wait status once
// collected. Dropping it sends no signal.
struct ChildRecord {
  pid_t pid = -1;
  std::optional<int> wait_status;
};

// A child asked to stop (SIGTERM sent) that has not been collected yet: it gets SIGKILL at
// `kill_at`, and its endpoint is started again once it has exited when `restart` is set.
struct Retiring {
  std::string endpoint_id;
  pid_t pid = -1;
  Clock::time_point kill_at;
  bool killed = false;
  bool restart = false;
};

// The supervisor's tables, owned by its loop and lent to the operations one at a time.
struct Tables {
  std::map<std::string, ws::EndpointSummary, std::less<>> summaries;  // the endpoints meant to run
  std::map<std::string, ChildRecord, std::less<>> children;           // at most one child per endpoint
  std::vector<std::pair<std::string, Clock::time_point>> restarts;  // (id, due), in order added
  std::map<std::string, handle::EndpointHealth, std::less<>> health;  // last report per endpoint, never removed
  std::vector<Retiring> retiring;                        // children on their way out
  std::size_t killed = 0;  // children sent SIGKILL because they did not stop within their grace
};

// The context handed to every child operation and to the supervisor log.
struct Ctx {
  std::string connector_id;
  std::vector<std::pair<std::string, std::string>> child_env;  // RuntimeConfig::to_env
  std::optional<rt::WatchSender<handle::EngineState>> state_tx;  // under the window
  std::optional<rt::BroadcastSender<std::string>> log_tx;         // under the window
  broadcaster::SharedBroadcaster broadcaster;                     // when an ingest URL is set
  std::optional<rt::Sender<HealthReport>> health_tx;              // under the window
  std::string child_program;  // the executable children run; empty: this process's own
  boost::asio::any_io_executor executor;  // where the children's output readers run
  SupervisorTimings timings;

  // Replaces the window's endpoint list with one row per endpoint of `tables.summaries`,
  // sorted by (port, id). Does nothing without `state_tx`.
  void publish_state(const Tables& tables) const;
};

// The rows publish_state sends.
std::vector<handle::EndpointInfo> endpoint_rows(const Tables& tables);

// Writes one supervisor line to the structured log (info, target "supervisor"), the
// window's log lines and the log shipper, whichever are present. Never blocks on I/O.
class SupervisorLog {
 public:
  SupervisorLog() = default;
  SupervisorLog(std::optional<rt::BroadcastSender<std::string>> log_tx, broadcaster::SharedBroadcaster broadcaster)
      : log_tx_(std::move(log_tx)), broadcaster_(std::move(broadcaster)) {}
  static SupervisorLog from(const Ctx& ctx) { return {ctx.log_tx, ctx.broadcaster}; }

  void emit(std::string_view line) const;
  static void log(const Ctx& ctx, std::string_view line) { from(ctx).emit(line); }

 private:
  std::optional<rt::BroadcastSender<std::string>> log_tx_;
  broadcaster::SharedBroadcaster broadcaster_;
};

}  // namespace vorlent::supervisor
