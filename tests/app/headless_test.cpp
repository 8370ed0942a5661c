// The endpoint configurations that local mode serves.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "headless.hpp"
#include "logging.hpp"
#include "support/runtime.hpp"

namespace vorlent::app::headless {
namespace {

TEST(LocalConfig, TcpEndpointFromTheCommandLine) {
  ServeArgs args;
  args.port = 0;
  args.format = "dicom";
  auto cfg = local_endpoint_config(args);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->id, "local-0");
  EXPECT_EQ(cfg->name, "Local endpoint");
  EXPECT_EQ(cfg->receiving_tcp_server_port, 0);
  EXPECT_EQ(cfg->tcp_nodelay, "enabled");
  EXPECT_TRUE(cfg->is_dicom());  // local DICOM node
  EXPECT_FALSE(cfg->always_open_connection);
}

TEST(LocalConfig, SerialEndpointIgnoresThePortAndIsNeverDicom) {
  ServeArgs args;
  args.port = 7000;
  args.baud = 19200;
  args.format = "dicom";
  auto cfg = local_serial_endpoint_config(args, "/dev/ttyUSB0");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->id, "local-serial");
  EXPECT_EQ(cfg->receiving_tcp_server_port, 0);
  EXPECT_TRUE(cfg->is_serial());
  EXPECT_FALSE(cfg->is_dicom());
  EXPECT_TRUE(cfg->always_open_connection);
  const auto serial = cfg->serial_settings();
  EXPECT_EQ(serial.path, "/dev/ttyUSB0");
  EXPECT_EQ(serial.baud_rate, 19200U);
}

}  // namespace
}  // namespace vorlent::app::headless

// ---- serving until a stop

namespace vorlent::app::headless {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

server::EndpointServer server_with(asio::any_io_executor ex, asio::awaitable<void> task) {
  return server::EndpointServer(backend::Backend::local(), rt::CancellationToken(),
                                server::TaskHandle::spawn(ex, std::move(task)), 0);
}

asio::awaitable<void> throws_at_once() {
  throw std::runtime_error("accept loop broke");
  co_return;
}

asio::awaitable<void> ends_at_once() { co_return; }

// Runs unstoppably for `d` (it watches no token).
asio::awaitable<void> busy_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(ServeUntilStopped, AMainTaskThatThrowsEndsTheRunWithAnError) {
  testing::Runtime runtime;
  StopRequests stop;
  auto result = runtime.run(serve_until_stopped(server_with(runtime.io.get_executor(), throws_at_once()), "serving", stop));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "endpoint task failed: accept loop broke");
}

TEST(ServeUntilStopped, AMainTaskThatEndsNormallyStillWaitsForTheStop) {
  testing::Runtime runtime;
  StopRequests stop;
  auto done = runtime.spawn(serve_until_stopped(server_with(runtime.io.get_executor(), ends_at_once()), "serving", stop));
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  stop.request();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
}

// A further Ctrl-C (or SIGTERM) while the stop still waits for the endpoint, later than the
// same stop seen twice, ends the process at once with 128 + the signal's number.
TEST(ServeUntilStoppedDeathTest, ASecondSignalDuringTheStopEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          testing::Runtime runtime;
          StopRequests stop(100ms);
          auto done = runtime.spawn(
              serve_until_stopped(server_with(runtime.io.get_executor(), busy_for(20s)), "serving", stop));
          ::kill(::getpid(), sig);
          runtime.run(stop.first());  // the first has arrived
          std::this_thread::sleep_for(300ms);
          ::kill(::getpid(), sig);
          std::this_thread::sleep_for(5s);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(128 + sig), "");
  }
}

// Signals are taken on a thread of their own: with the run's worker blocked (a large message
// being worked on), the first still starts the stop, and a second one 2.5 s later, timed
// from the signals' arrival, is a separate signal that ends the process at once.
TEST(ServeUntilStoppedDeathTest, ASecondSignalEndsTheProcessAtOnceWhileTheWorkersAreBusy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the log lines, where the death test reads
        logging::init_tracing();
        testing::Runtime runtime;
        StopRequests stop;
        auto done = runtime.spawn(
            serve_until_stopped(server_with(runtime.io.get_executor(), busy_for(60s)), "serving", stop));
        runtime.run(ends_at_once());  // serving
        asio::post(runtime.io, [] { std::this_thread::sleep_for(30s); });
        ::kill(::getpid(), SIGTERM);
        if (!testing::eventually([&] { return stop.token().is_cancelled(); }, 5s)) std::_Exit(2);
        std::this_thread::sleep_for(2500ms);
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(10s);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "signal 15 during shutdown; exiting at once");
}

// Two signals close together (one Ctrl-C seen twice, two managers signalling at once) are one
// stop: the endpoint drains and the run ends as after one.
TEST(ServeUntilStoppedDeathTest, ASecondSignalSoonAfterTheFirstIsTheSameStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          testing::Runtime runtime;
          StopRequests stop(60s);  // however slowly the signals come in
          auto done = runtime.spawn(
              serve_until_stopped(server_with(runtime.io.get_executor(), busy_for(500ms)), "serving", stop));
          ::kill(::getpid(), sig);
          std::this_thread::sleep_for(1ms);
          ::kill(::getpid(), sig);
          const bool drained = done.wait_for(20s) == std::future_status::ready && done.get().has_value();
          std::_Exit(drained ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace vorlent::app::headless

namespace vorlent::app::headless {
namespace {

// The test settings never reach the shipped defaults unless they hold a usable number.
TEST(TestSettings, OnlyPositiveMillisecondsShortenTheLimits) {
  struct Case { const char* value; std::optional<std::chrono::milliseconds> used; };
  const Case cases[] = {
      {"250", std::chrono::milliseconds(250)}, {"0", std::nullopt}, {"", std::nullopt},
      {"abc", std::nullopt}, {"-5", std::nullopt}, {"12ms", std::nullopt}, {nullptr, std::nullopt},
  };
  const server::RunnerTimings defaults;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    for (const char* name : {"VORLENT_REQUEST_LIMIT_MS", "VORLENT_RECONNECT_DELAY_MS"}) {
      if (c.value) ::setenv(name, c.value, 1);
      else ::unsetenv(name);
    }
    const auto t = runner_timings_from_env();
    EXPECT_EQ(t.request_limit, c.used ? *c.used : defaults.request_limit);
    EXPECT_EQ(t.backend.request_limit, c.used ? *c.used : defaults.backend.request_limit);
    EXPECT_EQ(t.backend.reconnect_delay, c.used ? *c.used : defaults.backend.reconnect_delay);
  }
  ::unsetenv("VORLENT_REQUEST_LIMIT_MS");
  ::unsetenv("VORLENT_RECONNECT_DELAY_MS");
}

}  // namespace
}  // namespace vorlent::app::headless
