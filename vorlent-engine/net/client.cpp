/*
 * Runs an endpoint in client mode: it dials the configured analyser over TCP, serves one
 * connection session at a time, and dials again after a pause until the cancellation token fires.
 * Each attempt races name resolution and connecting against one timer, and each outcome (timeout,
 * error, connected, closed) goes both to the backend health check and to the endpoint logger.
 * While a connection is up, a reporter on a child token sends periodic health reports; it is
 * cancelled and awaited before the next attempt. Host, port and the SSL flag are read once at
 * start, while each attempt takes the live configuration for the id and logging.
 */
#include "net/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <optional>
#include <variant>

#include "net/listener.hpp"
#include "rt/channel.hpp"
#include "serial.hpp"
#include "supervisor/waits.hpp"
#include "util/uuid.hpp"

namespace vorlent::net::client {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

asio::awaitable<void> report_health_periodically(backend::Backend backend, std::string endpoint_id,
                                                 rt::CancellationToken token,
                                                 std::chrono::steady_clock::duration period) {
  // Delegates to the serial module's reporter, so client-mode TCP endpoints report health through
  // the same routine as serial ones.
  co_await serial::report_health_periodically(std::move(backend), std::move(endpoint_id), std::move(token), period);
}

namespace {

// Marks that the timer finished before resolving and connecting did.
struct TimedOut {};
// TimedOut first: the variant must be default-constructible for co_spawn.
using ConnectOutcome = std::variant<TimedOut, tcp::socket, error_code>;

// The outcome of resolving and connecting: a socket, or the error. (Not a variant: the
// awaitable operators would merge its alternatives into their own.)
struct Dialled {
  error_code error;
  std::optional<tcp::socket> socket;
};

// Resolution errors and connect errors both come back in Dialled.error with no socket;
// async_connect tries the resolved endpoints in turn, and the endpoint it settled on is discarded.
asio::awaitable<Dialled> resolve_and_connect(std::string host, std::uint16_t port, Lookup lookup) {
  auto ex = co_await asio::this_coro::executor;
  auto resolving = resolve(std::move(host), std::to_string(port), std::move(lookup));
  auto endpoints = co_await std::move(resolving);
  if (!endpoints) co_return Dialled{endpoints.error(), std::nullopt};
  tcp::socket socket(ex);
  auto [cec, where] = co_await asio::async_connect(socket, *endpoints, asio::as_tuple(asio::use_awaitable));
  (void)where;
  if (cec) co_return Dialled{cec, std::nullopt};
  co_return Dialled{{}, std::move(socket)};
}

// The limit covers the name resolution too: a lookup that hangs is abandoned with the rest.
asio::awaitable<ConnectOutcome> connect_within(std::string host, std::uint16_t port,
                                               std::chrono::steady_clock::duration limit, Lookup lookup) {
  // The timer is armed before resolution begins, so the limit spans lookup plus connect.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto connecting = resolve_and_connect(std::move(host), port, std::move(lookup));
  auto expiring = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Index 0 means the dial finished first; any other index means the timer's wait completed first,
  // whatever its error code, and is treated as a timeout.
  auto first = co_await rt::race(std::move(connecting), std::move(expiring));
  if (first.index() != 0) co_return ConnectOutcome(TimedOut{});
  auto& dialled = std::get<0>(first);
  // No socket means the dial failed, so its stored error is the outcome.
  if (!dialled.socket) co_return ConnectOutcome(dialled.error);
  co_return ConnectOutcome(std::move(*dialled.socket));
}

}  // namespace

asio::awaitable<void> run_client_endpoint(backend::Backend backend, config::LiveConfig live, logging::Logger logger,
                                          rt::CancellationToken token) {
  // Serves each client connection with the listener's connection session and the default Timing.
  auto session = listener::connection_session(live, logger, backend);
  co_await run_client_endpoint(std::move(backend), std::move(live), std::move(logger), std::move(token),
                               std::move(session));
}

// Takes the session handler and Timing explicitly; the overload above supplies the listener's
// session.
asio::awaitable<void> run_client_endpoint(backend::Backend backend, config::LiveConfig live,
                                          logging::Logger logger, rt::CancellationToken token,
                                          TcpSession session, Timing timing) {
  auto ex = co_await asio::this_coro::executor;
  const auto start = live.current();
  const std::string host = start->client_tcp_hostname.value_or("");
  const std::uint16_t port = start->client_tcp_port;
  const std::string target = fmt::format("{}:{}", host, port);

  // An empty host or port 0 is reported unhealthy once, and the endpoint returns without ever
  // retrying.
  if (host.empty() || port == 0) {
    logger.log(*start, "Client mode endpoint has no client_tcp_hostname/port configured", "error");
    backend.report_healthcheck(start->id, false, "no client_tcp_hostname/port configured");
    co_return;
  }
  // SSL is refused before any dial: one unhealthy report, then return.
  if (start->client_tcp_ssl) {
    logger.log(*start,
               fmt::format("Client connection to {} requests SSL/TLS, which is not yet supported — not connecting", target),
               "error", target);
    backend.report_healthcheck(start->id, false, "SSL/TLS not yet supported");
    co_return;
  }

  for (;;) {
    if (token.is_cancelled()) co_return;
    const auto cfg = live.current();
    auto attempt = connect_within(host, port, timing.connect_limit, timing.lookup);
    // An empty optional means the token fired before the attempt finished.
    auto outcome = co_await rt::until_cancelled(token, std::move(attempt));
    // Stopped during the attempt (its aborted outcome may still have been delivered): no report.
    if (!outcome || token.is_cancelled()) co_return;

    if (std::holds_alternative<TimedOut>(*outcome)) {
      backend.report_healthcheck(cfg->id, false, "connect timed out");
      logger.log(*cfg, fmt::format("Connection to analyser {} timed out", target), "error", target);
    } else if (auto* ec = std::get_if<error_code>(&*outcome)) {
      backend.report_healthcheck(cfg->id, false, fmt::format("connect failed: {}", ec->message()));
      logger.log(*cfg, fmt::format("Failed to connect to analyser {}: {}", target, ec->message()), "error", target);
    } else {
      backend.report_healthcheck(cfg->id, true, std::nullopt);
      logger.log(*cfg, fmt::format("Connected to analyser {} (client mode)", target), "info", target);
      // A child token lets the reporter be stopped alone here, while cancelling the endpoint's
      // token stops it too.
      auto reporter_token = token.child();
      auto [done_tx, done_rx] = rt::oneshot<bool>();
      auto done = std::make_shared<rt::OneshotSender<bool>>(std::move(done_tx));
      // The completion handler sends true whether the reporter ended normally or by exception,
      // which is what done_rx waits for.
      asio::co_spawn(ex, report_health_periodically(backend, cfg->id, reporter_token, timing.health_period),
                     [done](std::exception_ptr) { done->send(true); });

      const std::string session_id = util::uuid_v4();
      logger.log(*cfg, "Connection started by client", "debug", target, session_id);
      auto serving = session(std::move(std::get<tcp::socket>(*outcome)), target, session_id, token);
      // Returns when the session ends or the token fires.
      co_await rt::until_cancelled(token, std::move(serving));  // the socket closes with the session

      reporter_token.cancel();
      // Waiting for the reporter ensures none of its periodic reports lands after the "closed"
      // report below, and no two reporters overlap across reconnections.
      co_await done_rx.wait();
      if (token.is_cancelled()) co_return;
      backend.report_healthcheck(cfg->id, false, "connection to analyser closed");
      logger.log(*cfg, fmt::format("Connection to analyser {} closed — reconnecting", target), "info", target);
    }
    // The pause follows every outcome, including a closed connection; cancellation during it ends
    // the endpoint.
    const auto paused = co_await supervisor::sleep_until_cancelled(token, timing.retry_pause);
    if (paused == supervisor::SleepOutcome::Cancelled) co_return;
  }
}

}  // namespace vorlent::net::client
