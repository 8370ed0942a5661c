// The supervisor's children: one process of this executable per active endpoint
// (`serve --endpoint-id=<id>`), started, read, reaped, restarted 2 s after an exit, stopped
// on request and reconciled with the cloud's list of active endpoints.
//
// Stop, restart and removal send SIGTERM (the endpoint then queues what it already
// acknowledged and exits) and SIGKILL only to a child still running `stop_grace` later; a
// restart is due once the old child has exited. Children are collected by pid only.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/cancel.hpp"
#include "supervisor/context.hpp"

namespace vorlent::supervisor {

// The child's arguments after the program: "serve" and "--endpoint-id=<id>" (one argument,
// so an id beginning with '-' is never read as an option).
std::vector<std::string> child_args(std::string_view endpoint_id);

// "[" + the first eight bytes of the id (the whole id when shorter) + "] "; a character cut
// in two reads as U+FFFD.
std::string child_prefix(std::string_view endpoint_id);

// A wait status in words: "exit status: 1", "signal: 9 (SIGKILL)".
std::string describe_wait_status(int status);

// The child's environment: this process's, without WIREGUARD_CONFIG (the tunnel is the
// supervisor's), with `ctx.child_env` on top, VORLENT_SUPERVISOR_PID, and
// VORLENT_HEALTH_MARKERS=1 only when `has_handle`.
std::vector<std::string> child_environment(const Ctx& ctx, bool has_handle);

// Starts the child of one endpoint and records it; logs a failure (an id that could leave
// its folder is never started).
void spawn_child(const ws::EndpointSummary& summary, Tables& tables, bool has_handle, const Ctx& ctx);

// Brings the children in line with `active`: removed endpoints are stopped and forgotten,
// new ones started, known ones keep their child (their row is replaced).
void reconcile(std::vector<ws::EndpointSummary> active, Tables& tables, bool has_handle, const Ctx& ctx);

// Collects exited children (queueing their restart after the restart delay) and children on
// their way out (SIGKILL once their grace has passed; a due restart once they have exited).
// True when a child exited or a restart became due.
bool reap_dead(Tables& tables, const Ctx& ctx);

// Starts the children whose restart is due; true when one was started.
bool process_due_restarts(Tables& tables, bool has_handle, const Ctx& ctx);

// Stops the endpoint's child and starts it again once it has exited; false when it had none.
bool restart_endpoint(std::string_view endpoint_id, Tables& tables, const Ctx& ctx);

// Stops the endpoint's child and forgets the endpoint; false when nothing was known of it.
bool stop_endpoint(std::string_view endpoint_id, Tables& tables, const Ctx& ctx);

// The shutdown: SIGTERM to every child, exit checks every `shutdown_poll` until none is
// left or `shutdown_limit` has passed (or `hurry` fires), then SIGKILL to the rest (which
// are collected).
boost::asio::awaitable<void> shutdown_children(Tables& tables, const Ctx& ctx, rt::CancellationToken hurry = {});

// The readers of a captured child's output (lines split at LF, a CR before it dropped, bytes
// that are not UTF-8 read as U+FFFD). Standard output: health-marker lines become reports
// on `health_tx`, other lines go to the window's log lines behind the prefix. Standard
// error: every line through the supervisor log behind the prefix.
boost::asio::awaitable<void> read_child_stdout(boost::asio::posix::stream_descriptor pipe, std::string prefix,
                                               std::string endpoint_id,
                                               std::optional<rt::Sender<HealthReport>> health_tx,
                                               std::optional<rt::BroadcastSender<std::string>> log_tx);
boost::asio::awaitable<void> read_child_stderr(boost::asio::posix::stream_descriptor pipe, std::string prefix,
                                               SupervisorLog log);

}  // namespace vorlent::supervisor
