// Ends an endpoint child whose supervisor is gone: the child's parent process is checked
// against VORLENT_SUPERVISOR_PID every 2 seconds.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace vorlent::supervisor {

// VORLENT_SUPERVISOR_PID's value as a signed 32-bit decimal with an optional sign and
// nothing else; nothing when it is not such a number.
std::optional<std::int32_t> parse_supervisor_pid(std::string_view text);

// Reads VORLENT_SUPERVISOR_PID and, when it is a usable number, starts the watchdog on
// `ex`, detached; otherwise does nothing and says nothing. When the parent is gone it logs
// "supervisor parent {} gone (now {}); exiting" and calls `stop`, which stops the process in
// order (as SIGTERM does), so a message the analyzer had acknowledged is kept.
void spawn_parent_death_watchdog(const boost::asio::any_io_executor& ex, std::function<void()> stop);

// The watchdog itself: every `interval` (first check one interval after the start) compares
// the parent process id with `expected` and calls `on_gone(expected, current)` once, ending
// the task, when they differ.
void spawn_parent_death_watchdog(const boost::asio::any_io_executor& ex, std::int32_t expected,
                                 std::chrono::milliseconds interval,
                                 std::function<void(std::int32_t, std::int32_t)> on_gone);

}  // namespace vorlent::supervisor
