// Waits shared by the engine's long-lived tasks: a pause that ends early on cancellation,
// and the wait for SIGTERM or SIGINT.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "rt/cancel.hpp"

namespace vorlent::supervisor {

enum class SleepOutcome { Cancelled, Elapsed };

// Sleeps for `duration` unless `token` is cancelled first, and says which came first.
boost::asio::awaitable<SleepOutcome> sleep_until_cancelled(rt::CancellationToken token,
                                                           std::chrono::steady_clock::duration duration);

// Completes when the process receives SIGTERM or SIGINT (fresh watches on each call). When
// SIGTERM cannot be watched it waits for SIGINT alone; when SIGINT cannot be watched it
// completes at once, so the caller shuts down.
boost::asio::awaitable<void> wait_for_shutdown_signal();

}  // namespace vorlent::supervisor
