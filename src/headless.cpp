#include "headless.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "backend.hpp"
#include "client_mode.hpp"
#include "queue.hpp"
#include "config/runtime.hpp"
#include "server.hpp"
#include "supervisor/loop.hpp"
#include "supervisor/waits.hpp"
#include "supervisor/watchdog.hpp"
#include "ids.hpp"
#include "logging.hpp"
#include "parser/astm/bidirectional.hpp"
#include "protocol/ascii.hpp"
#include "rt/cancel.hpp"
#include "util/idle_trim.hpp"
#include "wireguard.hpp"

namespace vorlent::app::headless {
namespace {

namespace asio = boost::asio;

RunError run_error(std::string text) { return RunError{std::move(text), {}}; }

// WIREGUARD_CONFIG when it holds a configuration: set, valid UTF-8 and not only
// white space. The value is given whole, untrimmed.
std::optional<std::string> wireguard_config_from_env() {
  const char* raw = std::getenv("WIREGUARD_CONFIG");
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!protocol::ascii::is_valid_utf8(value)) return std::nullopt;
  for (char32_t c : protocol::ascii::utf8_decode(value)) {
    if (!protocol::ascii::is_white_space(c)) return value;
  }
  return std::nullopt;
}

asio::awaitable<void> bring_up_wireguard() {
  auto text = wireguard_config_from_env();
  if (!text) co_return;
  auto up = co_await wireguard::up(std::move(*text));
  if (up.has_value()) {
    logging::info("wireguard", "tunnel up");
  } else {
    logging::error("wireguard", "tunnel up failed: {}", up.error().to_string());
  }
}

boost::system::result<config::EndpointConfig, RunError> read_local(const boost::json::object& object,
                                                                   const char* context) {
  const boost::json::value value(object);
  auto cfg = config::EndpointConfig::from_json(value);
  if (!cfg) return ErrorChain::of(cfg.error()).context(context);
  return std::move(*cfg);
}

// A test setting: a time limit in milliseconds from the environment variable `name`. Only a
// positive decimal number is used; anything else is ignored with a warning, so a stray value
// never breaks a start.
std::optional<std::chrono::milliseconds> millis_from_env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = raw + std::strlen(raw);
  auto [p, ec] = std::from_chars(raw, end, value);
  if (ec != std::errc() || p != end || *raw == '\0' || value == 0 || value > 86'400'000) {
    logging::warn(kTarget, "ignoring test setting {}=\"{}\": expected a number of milliseconds above 0", name,
                  protocol::ascii::log_text(raw));
    return std::nullopt;
  }
  return std::chrono::milliseconds(value);
}

}  // namespace

bool supervised_child() {
  const char* pid = std::getenv("VORLENT_SUPERVISOR_PID");
  return pid != nullptr && supervisor::parse_supervisor_pid(pid).has_value();
}

server::RunnerTimings runner_timings_from_env() {
  server::RunnerTimings t;
  if (auto v = millis_from_env("VORLENT_REQUEST_LIMIT_MS")) {
    t.request_limit = *v;
    t.backend.request_limit = *v;
  }
  if (auto v = millis_from_env("VORLENT_RECONNECT_DELAY_MS")) t.backend.reconnect_delay = *v;
  if (auto v = millis_from_env("VORLENT_CLAIM_WAIT_MS")) t.backend.claim_wait = *v;
  // A slow disk, and a smaller budget of messages waiting for the cloud (in KiB), for the
  // tests of a stop with many messages in hand.
  if (auto v = millis_from_env("VORLENT_QUEUE_MS_PER_MIB")) queue::set_write_pace(*v);
  // How long an ASTM message's last frame waits for the cloud before the message is queued.
  if (auto v = millis_from_env("VORLENT_ASTM_CONFIRM_WAIT_MS")) parser::astm::set_confirm_wait(*v);
  if (const char* raw = std::getenv("VORLENT_WAITING_BUDGET_KIB")) {
    std::uint64_t kib = 0;
    const char* end = raw + std::strlen(raw);
    auto [p, ec] = std::from_chars(raw, end, kib);
    if (ec == std::errc() && p == end && kib > 0 && kib < (std::uint64_t{1} << 30)) {
      backend::set_waiting_budget(static_cast<std::size_t>(kib) << 10);
    } else {
      logging::warn(kTarget, "ignoring test setting VORLENT_WAITING_BUDGET_KIB=\"{}\": expected a number of KiB above 0",
                    protocol::ascii::log_text(raw));
    }
  }
  return t;
}

namespace {

asio::awaitable<RunResult> run_single_endpoint(std::string endpoint_id, config::RuntimeConfig runtime) {
  // The id names the process's log file and, through the runner, the offline
  // queue file: it must be one safe file-name component.
  if (!ids::is_safe_id(endpoint_id)) {
    co_return run_error("invalid endpoint id \"" + protocol::ascii::log_text(endpoint_id) +
                        "\": must be non-empty, without path separators, '..' or control characters");
  }
  logging::set_log_file(endpoint_id);
  StopRequests stop;
  const auto executor = co_await asio::this_coro::executor;
  // A supervisor that has gone stops the endpoint the way its SIGTERM would.
  supervisor::spawn_parent_death_watchdog(executor, [requested = stop.token()] { requested.cancel(); });
  // The cloud may order sends to analyzers as soon as the link is up.
  ws::set_send_via_tcp_handler(client_mode::send_via_tcp_handler(executor));
  logging::info(kTarget, "Connecting to backend and serving endpoint {}", endpoint_id);
  auto starting = server::EndpointServer::start_ws(std::move(runtime), endpoint_id, runner_timings_from_env());
  auto stopping = stop.first();
  auto first = co_await rt::race(std::move(stopping), std::move(starting));
  if (first.index() == 0) {
    // Asked to stop before the endpoint served: nothing was acknowledged yet.
    logging::info(kTarget, "Shutting down...");
    co_return RunResult{};
  }
  auto& started = std::get<1>(first);
  if (!started) {
    const std::string text = started.error().to_string();
    logging::error("connector", "failed to start endpoint {}: {}", endpoint_id, text);
    co_return run_error("failed to start endpoint: " + text);
  }
  std::string serving_line = fmt::format("Listening on port {}. Press Ctrl-C to stop.", started->port());
  auto serving = serve_until_stopped(std::move(*started), std::move(serving_line), stop);
  co_return co_await std::move(serving);
}

supervisor::SupervisorOptions supervisor_options_from_env() {
  supervisor::SupervisorOptions o;
  if (auto v = millis_from_env("VORLENT_RECONNECT_DELAY_MS")) o.timings.reconnect_delay = *v;
  if (auto v = millis_from_env("VORLENT_STOP_GRACE_MS")) o.timings.stop_grace = *v;
  if (auto v = millis_from_env("VORLENT_SHUTDOWN_LIMIT_MS")) o.timings.shutdown_limit = *v;
  if (auto v = millis_from_env("VORLENT_SAME_STOP_MS")) o.timings.same_stop = *v;
  o.hold_signals_until_exit = true;
  o.stop_signals = supervisor::StopSignals::TermIntAndHup;
  return o;
}

// The supervisor takes SIGTERM, SIGHUP and Ctrl-C over itself: it stops its children, then returns.
asio::awaitable<RunResult> run_supervisor(std::string connector_id, config::RuntimeConfig runtime) {
  logging::info(kTarget, "Starting connector supervisor for {}", connector_id);
  rt::CancellationToken token;
  auto running = supervisor::run_supervised(std::move(runtime), connector_id, token, std::nullopt,
                                            supervisor_options_from_env());
  auto result = co_await std::move(running);
  if (!result) co_return supervisor_error(result.error());
  co_return RunResult{};
}

}  // namespace

asio::awaitable<RunResult> run(Cli cli) {
  if (!cli.subcommand) {
    co_return run_error("no command given — run `serve` for headless mode, or use the GUI build with no arguments");
  }
  co_return co_await run_serve(std::move(*cli.subcommand));
}

asio::awaitable<RunResult> run_serve(ServeArgs args) {
  if (args.local) {
    if (args.serial) {
      std::string device = *args.serial;
      co_return co_await run_local_serial(std::move(args), std::move(device));
    }
    co_return co_await run_local(std::move(args));
  }

  co_await bring_up_wireguard();

  auto runtime = config::RuntimeConfig::from_env();
  if (!runtime) co_return run_error("configuration error: " + runtime.error().to_string());

  if (args.endpoint_id) {
    co_return co_await run_single_endpoint(std::move(*args.endpoint_id), std::move(*runtime));
  }
  if (args.connector_id) {
    co_return co_await run_supervisor(std::move(*args.connector_id), std::move(*runtime));
  }
  co_return run_error(
      "no run mode selected: set ENDPOINT_ID (single endpoint) or CONNECTOR_ID (connector supervisor), or pass "
      "--local for offline mode");
}

boost::system::result<config::EndpointConfig, RunError> local_endpoint_config(const ServeArgs& args) {
  boost::json::object o;
  o["id"] = "local-" + std::to_string(args.port);
  o["name"] = "Local endpoint";
  o["format"] = args.format;
  o["receiving_tcp_server_port"] = args.port;
  o["tcp_nodelay"] = "enabled";
  // A DICOM node needs its own AE title; everything else of the block takes its defaults.
  if (args.format == "dicom") o["dicom"] = boost::json::object{{"ae_title", "VORLENT"}};
  return read_local(o, "invalid local endpoint configuration");
}

boost::system::result<config::EndpointConfig, RunError> local_serial_endpoint_config(const ServeArgs& args,
                                                                                   const std::string& device) {
  boost::json::object o;
  o["id"] = "local-serial";
  o["name"] = "Local serial endpoint";
  o["format"] = args.format;
  o["retrieval_method"] = "receiving_connector_serial";
  o["receiving_serial_port"] = device;
  o["receiving_serial_baud_rate"] = std::to_string(args.baud);
  o["always_open_connection"] = true;
  return read_local(o, "invalid local serial endpoint configuration");
}

RunError supervisor_error(const ProtocolError& e) { return run_error("supervisor error: " + e.to_string()); }

asio::awaitable<RunResult> run_local(ServeArgs args) {
  auto cfg = local_endpoint_config(args);
  if (!cfg) co_return cfg.error();
  logging::set_log_file(cfg->id);
  StopRequests stop;
  logging::info(kTarget, "Starting LOCAL endpoint (no backend) on port {} (format {})", args.port, args.format);
  auto started = co_await server::EndpointServer::start_local(std::move(*cfg));
  if (!started) co_return ErrorChain::of(started.error()).context("failed to bind local endpoint");
  std::string serving_line = fmt::format("Listening on port {}. Press Ctrl-C to stop.", started->port());
  auto serving = serve_until_stopped(std::move(*started), std::move(serving_line), stop);
  co_return co_await std::move(serving);
}

asio::awaitable<RunResult> run_local_serial(ServeArgs args, std::string device) {
  auto cfg = local_serial_endpoint_config(args, device);
  if (!cfg) co_return cfg.error();
  logging::set_log_file(cfg->id);
  StopRequests stop;
  logging::info(kTarget, "Starting LOCAL serial endpoint on {} (format {}, {} baud)", device, args.format, args.baud);
  auto started = co_await server::EndpointServer::start_local_serial(std::move(*cfg), args.serial_raw);
  std::string serving_line =
      fmt::format("Reading {}{}. Press Ctrl-C to stop.", device, args.serial_raw ? " (raw)" : "");
  auto serving = serve_until_stopped(std::move(started), std::move(serving_line), stop);
  co_return co_await std::move(serving);
}

// Containers and the supervisor stop an endpoint with SIGTERM, a closed terminal or session
// with SIGHUP: it stops like Ctrl-C, so a message the analyzer already had acknowledged
// reaches the offline queue. A supervisor's child drains whatever further signals come (a
// signal to the whole service, then the supervisor's own SIGTERM): it watches none, and its
// supervisor's SIGKILL bounds the drain. Anyone else's later signal ends the process at once,
// from the signal thread: the user does not want to wait.
StopRequests::StopRequests(std::chrono::steady_clock::duration same_stop)
    : signals_(supervised_child()
                   ? std::nullopt
                   : std::optional(supervisor::FurtherSignals{same_stop, std::string(kTarget), "exiting at once",
                                                              [](int number) {
                                                                // The files get every line; the console
                                                                // what it takes within its short limit.
                                                                logging::flush_before_exit();
                                                                std::_Exit(128 + number);
                                                              }}),
               supervisor::StopSignals::TermIntAndHup) {
  forward_ = signals_.token().on_cancel([requested = requested_] { requested.cancel(); });
  // From here until the process has exited a signal is a stop request, never a kill: the
  // lines still being written when the run returns are not lost to a late signal. (Only
  // when SIGINT cannot be watched has one "arrived" already.)
  if (!signals_.received()) supervisor::hold_shutdown_signals_until_exit();
}

void StopRequests::request() { requested_.cancel(); }

asio::awaitable<void> StopRequests::first() { co_await requested_.cancelled(); }

asio::awaitable<RunResult> serve_until_stopped(server::EndpointServer server, std::string serving_line,
                                               StopRequests& stop) {
  // Memory the process used for a burst goes back to the system once it idles.
  struct IdleTrim {
    rt::CancellationToken stop;
    ~IdleTrim() { stop.cancel(); }
  } idle_trim;
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, util::trim_when_idle(idle_trim.stop), asio::detached);
  logging::info(kTarget, "{}", serving_line);
  // The endpoint stops taking connections and messages as the request comes, on the thread
  // that made it, even while this run's worker is busy with a message.
  const auto stop_at_once = stop.token().on_cancel([endpoint = server.cancel()] { endpoint.cancel(); });
  for (;;) {
    auto stopping = stop.first();
    auto ended = server.main_task_ended();
    auto first = co_await rt::race(std::move(stopping), std::move(ended));
    if (first.index() == 0) break;
    const std::exception_ptr failure = std::get<1>(first);
    if (!failure) {
      // The task ended by itself (it reported why) or with the stop: the run serves nothing
      // more but still stops on request, as before.
      co_await stop.first();
      break;
    }
    std::string text;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "unknown exception";
    }
    logging::error(kTarget, "endpoint task failed: {}", text);
    co_await server::EndpointServer::stop(std::move(server));
    co_return run_error("endpoint task failed: " + text);
  }
  logging::info(kTarget, "Shutting down...");
  // A further signal meanwhile, later than the same stop seen twice, ends the process from the
  // signal thread (not for a supervisor's child, which always drains).
  co_await server::EndpointServer::stop(std::move(server));
  co_return RunResult{};
}

}  // namespace vorlent::app::headless
