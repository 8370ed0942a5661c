/*
 * Tests the supervisor watchdog. One table checks which texts parse_supervisor_pid accepts as a
 * 32-bit pid. Two tests give the watchdog an explicit expected pid and interval and count its
 * callback while the context runs for a fixed time. The last test uses the form that reads
 * VORLENT_SUPERVISOR_PID. It runs in a forked child, because the stop callback ends the whole
 * process.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/child_process.hpp"
#include "supervisor/watchdog.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vorlent::supervisor::parse_supervisor_pid;
using vorlent::supervisor::spawn_parent_death_watchdog;

// Accepted: an optional single sign, then decimal digits within INT32_MIN..INT32_MAX. Rejected:
// surrounding spaces, 2147483648 (one past the maximum), hex, lone or doubled signs, empty text
// and non-digit bytes.
TEST(Watchdog, ParsesOnlyPlainSigned32BitDecimals) {
  struct Case { std::string text; std::optional<std::int32_t> want; };
  const Case cases[] = {
      {"4242", 4242},          {"+17", 17},        {"-5", -5},      {"0", 0},
      {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt}, {"12a", std::nullopt}, {" 42", std::nullopt}, {"42 ", std::nullopt},
      {"", std::nullopt},      {"+", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt},
      {"++1", std::nullopt},   {"0x10", std::nullopt}, {"\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_supervisor_pid(c.text), c.want) << "'" << c.text << "'";
}

TEST(Watchdog, QuietWhileTheParentIsTheExpectedOne) {
  asio::io_context io;
  int calls = 0;
  // The expected pid is this process's real parent, so about ten checks at 20 ms within 200 ms
  // must all stay quiet.
  spawn_parent_death_watchdog(io.get_executor(), static_cast<std::int32_t>(::getppid()), 20ms,
                              [&](std::int32_t, std::int32_t) { ++calls; });
  io.run_for(200ms);
  EXPECT_EQ(calls, 0);
}

TEST(Watchdog, ReportsAnotherParentOnceAfterOneInterval) {
  asio::io_context io;
  int calls = 0;
  std::int32_t seen_expected = 0, seen_now = 0;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration after{};
  // -5 can never be the real parent pid. The callback gets the expected pid first and the parent
  // it found second.
  spawn_parent_death_watchdog(io.get_executor(), -5, 100ms, [&](std::int32_t e, std::int32_t n) {
    ++calls;
    seen_expected = e;
    seen_now = n;
    after = std::chrono::steady_clock::now() - start;
  });
  io.run_for(1s);
  // With a 100 ms interval over 1 s, one call shows it reports once rather than on every check.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_expected, -5);
  EXPECT_EQ(seen_now, static_cast<std::int32_t>(::getppid()));
  EXPECT_GE(after, 100ms);  // the first check waits one interval
}

// The environment's watchdog asks for the orderly stop (here: it ends the forked child with
// status 0), and there is no watchdog for unusable values.
TEST(Watchdog, AsksForTheStopWhenTheSupervisorIsGone) {
  struct Case { const char* env; bool ends; };
  const Case cases[] = {{"0", true}, {"12a", false}, {nullptr, false}, {"parent", false}};
  for (const auto& c : cases) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      asio::io_context io;
      std::string env = c.env == nullptr ? "" : c.env;
      // "parent" becomes the child's real parent pid, so the watchdog sees a match and stays
      // quiet.
      if (env == "parent") env = std::to_string(::getppid());
      if (c.env == nullptr) ::unsetenv("VORLENT_SUPERVISOR_PID");
      else ::setenv("VORLENT_SUPERVISOR_PID", env.c_str(), 1);
      spawn_parent_death_watchdog(io.get_executor(), [] { std::_Exit(0); });
      io.run_for(3s);
      // Exit status 7 shows that no watchdog fired in 3 s.
      std::_Exit(7);  // still alive: no watchdog fired
    }
    // The child ends by itself within a few seconds; one that hangs is killed and fails.
    const auto exit = vorlent::test::reap_child(child);
    ASSERT_TRUE(exit.has_value()) << "the child did not end";
    // Only "0" names a parent other than the real one, so only it expects status 0.
    EXPECT_EQ(exit->status, std::optional<int>(c.ends ? 0 : 7)) << (c.env ? c.env : "(unset)");
  }
}

}  // namespace
