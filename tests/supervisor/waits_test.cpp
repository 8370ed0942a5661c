/*
 * Tests sleep_until_cancelled and wait_for_shutdown_signal. Each coroutine runs on a private
 * io_context and is spawned with use_future, so its result, or any exception it threw, can be read
 * once the context has run. A sleep is raced against a timer that cancels the token. The signal
 * wait completes when the process sends itself SIGTERM or SIGINT.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "supervisor/waits.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vorlent::rt::CancellationToken;
using vorlent::supervisor::SleepOutcome;
using vorlent::supervisor::sleep_until_cancelled;

struct Timed {
  SleepOutcome outcome;
  std::chrono::steady_clock::duration took;
};

// Sleeps `sleep`, with the token cancelled after `cancel_after` (never when zero).
Timed timed_sleep(std::chrono::milliseconds sleep, std::chrono::milliseconds cancel_after) {
  asio::io_context io;
  CancellationToken token;
  asio::steady_timer canceller(io, cancel_after);
  // With zero, nothing waits on the timer, so io.run returns as soon as the sleep ends by itself.
  if (cancel_after.count() > 0) canceller.async_wait([token](auto) { token.cancel(); });
  const auto start = std::chrono::steady_clock::now();
  auto f = asio::co_spawn(io, sleep_until_cancelled(token, sleep), asio::use_future);
  io.run();
  return {f.get(), std::chrono::steady_clock::now() - start};
}

TEST(SleepUntilCancelled, ReportsWhichCameFirst) {
  const Timed cancelled = timed_sleep(2000ms, 100ms);
  EXPECT_EQ(cancelled.outcome, SleepOutcome::Cancelled);
  // 1500 ms sits well below the 2000 ms sleep, so an outcome reported only after the full sleep
  // fails.
  EXPECT_LT(cancelled.took, 1500ms);

  const Timed elapsed = timed_sleep(100ms, 0ms);
  EXPECT_EQ(elapsed.outcome, SleepOutcome::Elapsed);
  EXPECT_GE(elapsed.took, 100ms);

  asio::io_context io;
  CancellationToken already;
  // The token is cancelled before the coroutine starts, so even a 10 s sleep must report Cancelled
  // without waiting.
  already.cancel();
  auto f = asio::co_spawn(io, sleep_until_cancelled(already, 10s), asio::use_future);
  io.run();
  EXPECT_EQ(f.get(), SleepOutcome::Cancelled);
}

TEST(WaitForShutdownSignal, CompletesOnSigtermAndOnSigint) {
  for (int sig : {SIGTERM, SIGINT}) {
    asio::io_context io;
    auto f = asio::co_spawn(io, vorlent::supervisor::wait_for_shutdown_signal(), asio::use_future);
    asio::steady_timer later(io, 50ms);
    // The process signals itself 50 ms after the wait has started.
    later.async_wait([sig](auto) { ::kill(::getpid(), sig); });
    // run_for bounds the test at 5 s if the signal is never noticed.
    io.run_for(5s);
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready) << sig;
    f.get();
  }
}

}  // namespace
