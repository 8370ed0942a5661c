/*
 * Watches for the loss of the parent process on a detached coroutine. The environment entry point
 * reads the expected parent pid, parses it, and starts a timer loop that compares getppid() with
 * it at each interval. If the variable is absent or does not parse, nothing is started. The first
 * mismatch runs the callback once and ends the loop; the entry point's callback logs a warning and
 * calls the caller's `stop`.
 */
#include "supervisor/watchdog.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <utility>

#include "logging.hpp"

namespace vorlent::supervisor {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kInterval{2};

// The timer is awaited before each comparison, so the first check comes one full interval after
// the spawn. Inside the loop, only a changed parent pid leads to `co_return`.
asio::awaitable<void> watch(std::int32_t expected, std::chrono::milliseconds interval,
                            std::function<void(std::int32_t, std::int32_t)> on_gone) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    const auto now = static_cast<std::int32_t>(::getppid());
    if (now != expected) {
      on_gone(expected, now);
      co_return;
    }
  }
}

}  // namespace

// std::from_chars takes a leading '-' but not a '+', so a single '+' is stripped here by hand. For
// example, "+123" gives 123, "12a" gives nothing, "" gives nothing, and "3000000000" is out of the
// int32 range and gives nothing.
std::optional<std::int32_t> parse_supervisor_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this check, "+-5" would reach from_chars as "-5" and be accepted.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value, 10);
  // A non-null `p != end` rejects any trailing text after the digits.
  if (ec != std::errc() || p != end) return std::nullopt;
  return value;
}

void spawn_parent_death_watchdog(const asio::any_io_executor& ex, std::function<void()> stop) {
  const char* value = std::getenv("VORLENT_SUPERVISOR_PID");
  if (value == nullptr) return;
  const auto expected = parse_supervisor_pid(value);
  if (!expected) return;
  // kInterval (2 s) converts implicitly to the milliseconds parameter.
  spawn_parent_death_watchdog(ex, *expected, kInterval, [stop = std::move(stop)](std::int32_t was, std::int32_t now) {
    logging::warn("supervisor", "supervisor parent {} gone (now {}); exiting", was, now);
    stop();
  });
}

void spawn_parent_death_watchdog(const asio::any_io_executor& ex, std::int32_t expected,
                                 std::chrono::milliseconds interval,
                                 std::function<void(std::int32_t, std::int32_t)> on_gone) {
  asio::co_spawn(ex, watch(expected, interval, std::move(on_gone)), asio::detached);
}

}  // namespace vorlent::supervisor
