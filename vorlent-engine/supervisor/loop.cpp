#include "supervisor/loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "broadcaster.hpp"
#include "client_mode.hpp"
#include "logging.hpp"
#include "supervisor/children.hpp"
#include "supervisor/healthcheck.hpp"
#include "supervisor/waits.hpp"

namespace vorlent::supervisor {

namespace asio = boost::asio;

namespace {

using ConnectResult = boost::system::result<std::shared_ptr<ws::WsClient>, ws::WsError>;
using FetchResult = boost::system::result<std::vector<ws::EndpointSummary>, ws::WsError>;

// Why the active endpoints are fetched: the first fetch of a connection and its retries log
// a failure (and are tried again), a reload's failure is dropped.
enum class FetchKind { First, Retry, Reload };

// What wakes the loop. Events of a connection carry its number, so that those of a released
// connection are recognised and dropped.
struct Stop {};  // cancellation or a shutdown signal
struct SocketLost {
  std::uint64_t connection;
};
struct Command {
  handle::EngineCommand command;
};
struct CloudEvent {
  std::uint64_t connection;
  std::optional<ws::SupervisorEvent> event;  // nothing: the receiver reported closed
};
struct BrandUpdate {
  brand::Brand brand;
};
struct Health {
  HealthReport report;
};
struct ConnectDone {
  std::uint64_t attempt;
  ConnectResult result;
};
struct FetchDone {
  std::uint64_t connection;
  FetchKind kind;
  FetchResult result;
};
using LoopEvent =
    std::variant<Stop, SocketLost, Command, CloudEvent, BrandUpdate, Health, ConnectDone, FetchDone>;

// Feeds every value of `rx` into the loop's queue until `until` fires (or `rx` closes:
// `on_close` is then sent when given).
template <class T, class Wrap>
asio::awaitable<void> forward(rt::Receiver<T> rx, rt::Sender<LoopEvent> events, rt::CancellationToken until, Wrap wrap,
                              std::optional<LoopEvent> on_close = std::nullopt) {
  for (;;) {
    auto receiving = rx.recv();
    auto got = co_await rt::until_cancelled(until, std::move(receiving));
    if (!got) co_return;
    if (!*got) {
      if (on_close) events.send(std::move(*on_close));
      co_return;
    }
    events.send(wrap(std::move(**got)));
  }
}

// Sends `event` once `token` fires, unless `until` fires first.
asio::awaitable<void> forward_token(rt::CancellationToken token, rt::Sender<LoopEvent> events,
                                    rt::CancellationToken until, LoopEvent event) {
  auto waiting = token.cancelled();
  if (co_await rt::until_cancelled(until, std::move(waiting))) events.send(std::move(event));
}

// Fires `target` when `source` fires (until `until` does).
asio::awaitable<void> chain_token(rt::CancellationToken source, rt::CancellationToken target,
                                  rt::CancellationToken until) {
  auto waiting = source.cancelled();
  if (co_await rt::until_cancelled(until, std::move(waiting))) target.cancel();
}

void close_client(const std::shared_ptr<ws::WsClient>& client) {
  if (client) client->cancel().cancel();  // closes the socket
}

// One connect attempt, handed back to the loop; given up when `until` fires first. A client
// nobody takes any more is closed.
asio::awaitable<void> connect_task(config::RuntimeConfig config, ws::protocol::Params params, BroadcastChannel tokens,
                                   ws::ConnectOptions options, std::uint64_t attempt, rt::Sender<LoopEvent> events,
                                   rt::CancellationToken until) {
  auto connecting = ws::WsClient::connect(config, "TCPSupervisorChannel", std::move(params), tokens, nullptr, options);
  auto racing = rt::until_cancelled(until, std::move(connecting));
  auto got = co_await std::move(racing);
  if (!got) co_return;
  std::shared_ptr<ws::WsClient> client = *got ? **got : nullptr;
  if (until.is_cancelled() || !events.send(LoopEvent{ConnectDone{attempt, std::move(*got)}})) close_client(client);
}

// One fetch of the active endpoints, handed back to the loop; given up with its connection.
asio::awaitable<void> fetch_task(std::shared_ptr<ws::WsClient> client, std::string connector_id,
                                 std::uint64_t connection, FetchKind kind, rt::Sender<LoopEvent> events,
                                 rt::CancellationToken until) {
  auto fetching = client->fetch_active_endpoints(std::move(connector_id));
  auto racing = rt::until_cancelled(until, std::move(fetching));
  auto got = co_await std::move(racing);
  if (!got) co_return;
  events.send(LoopEvent{FetchDone{connection, kind, std::move(*got)}});
}

// The live connection: the client, its loss token and the number that tags its events.
struct Connection {
  std::shared_ptr<ws::WsClient> client;
  std::uint64_t number = 0;
  rt::CancellationToken forwarders;  // ends this connection's forwarders and fetches

  void release() {
    forwarders.cancel();
    close_client(client);
    client.reset();
  }
};

class Supervisor {
 public:
  Supervisor(config::RuntimeConfig config, std::string connector_id, rt::CancellationToken cancel,
             std::optional<EngineLink> link, SupervisorOptions options, asio::any_io_executor ex)
      : config_(std::move(config)),
        connector_id_(std::move(connector_id)),
        cancel_(std::move(cancel)),
        link_(std::move(link)),
        options_(std::move(options)),
        ex_(std::move(ex)),
        signals_(FurtherSignals{.same_stop = options_.timings.same_stop}, options_.stop_signals) {
    if (options_.hold_signals_until_exit) hold_shutdown_signals_until_exit();
  }

  asio::awaitable<RunSupervisedResult> run();

 private:
  void set_up();
  void set_status(handle::EngineStatus status) const {
    if (ctx_.state_tx) handle::EngineState::set_status(*ctx_.state_tx, connector_id_, status);
  }
  void log(std::string_view line) const { SupervisorLog::log(ctx_, line); }
  void publish() const { ctx_.publish_state(tables_); }

  void start_connect();
  void on_connected(ConnectDone done);
  // Fetches the active endpoints in a task of its own; one at a time per connection (a
  // request made meanwhile is made once the running one is done).
  void start_fetch(FetchKind kind);
  void on_fetched(FetchDone done);
  void on_socket_lost();
  void watch_connection();
  // Handles one event; false when the loop ends.
  bool handle(LoopEvent event);
  // Whatever is due at `now`: the tick (reaping, restarts, SIGKILLs), a connect attempt, a
  // fetch retry.
  void run_due(Clock::time_point now);
  Clock::time_point next_wake() const;
  void tick();
  asio::awaitable<RunSupervisedResult> shut_down();

  config::RuntimeConfig config_;
  std::string connector_id_;
  rt::CancellationToken cancel_;
  std::optional<EngineLink> link_;
  SupervisorOptions options_;
  asio::any_io_executor ex_;
  ShutdownSignals signals_;

  rt::CancellationToken stop_;      // cancellation or a signal
  rt::CancellationToken run_done_;  // ends the run's forwarders
  BroadcastChannel tokens_ = BroadcastChannel::make();
  Ctx ctx_;
  Tables tables_;
  bool has_handle_ = false;
  std::optional<rt::Sender<LoopEvent>> events_tx_;
  std::optional<rt::Receiver<LoopEvent>> events_rx_;
  std::optional<rt::Sender<brand::Brand>> brand_tx_;

  Connection conn_;
  std::uint64_t connections_ = 0;
  std::uint64_t attempts_ = 0;
  bool connecting_ = false;                        // an attempt is under way
  std::optional<Clock::time_point> connect_at_;    // the next attempt (after a failure or a loss)
  std::optional<Clock::time_point> refetch_at_;    // the first fetch of this connection failed
  bool fetching_ = false;                          // a fetch of this connection is under way
  std::optional<FetchKind> fetch_next_;            // asked for while one was under way
  Clock::time_point tick_at_;
};

void Supervisor::set_up() {
  // 1-2. The token channel (shared by every connection) and the log shipper.
  if (config_.pelkin_url) {
    ctx_.broadcaster = std::make_shared<broadcaster::AnyCableBroadcaster>(*config_.pelkin_url, tokens_);
    asio::co_spawn(ex_, broadcaster::AnyCableBroadcaster::run(ctx_.broadcaster, cancel_.child()), asio::detached);
    logging::set_connector_log_sink(ctx_.broadcaster, connector_id_);
  }
  // 3. The daily log file named after the connector.
  logging::set_log_file(connector_id_);

  // 4-5. The queues and the context.
  auto [events_tx, events_rx] = rt::unbounded_channel<LoopEvent>();
  events_tx_.emplace(events_tx);
  events_rx_.emplace(std::move(events_rx));
  auto [brand_tx, brand_rx] = rt::unbounded_channel<brand::Brand>();
  brand_tx_.emplace(brand_tx);
  asio::co_spawn(ex_,
                 forward(std::move(brand_rx), *events_tx_, run_done_,
                         [](brand::Brand b) { return LoopEvent{BrandUpdate{std::move(b)}}; }),
                 asio::detached);

  ctx_.connector_id = connector_id_;
  ctx_.child_env = config_.to_env();
  ctx_.child_program = options_.child_program;
  ctx_.executor = ex_;
  ctx_.timings = options_.timings;
  has_handle_ = link_.has_value();
  if (link_) {
    ctx_.state_tx = link_->state;
    ctx_.log_tx = link_->log;
    auto [health_tx, health_rx] = rt::unbounded_channel<HealthReport>();
    ctx_.health_tx = health_tx;
    asio::co_spawn(ex_,
                   forward(std::move(health_rx), *events_tx_, run_done_,
                           [](HealthReport r) { return LoopEvent{Health{std::move(r)}}; }),
                   asio::detached);
    // A closed command queue simply ends its forwarder: commands are no longer received.
    asio::co_spawn(ex_,
                   forward(std::move(link_->commands), *events_tx_, run_done_,
                           [](handle::EngineCommand c) { return LoopEvent{Command{std::move(c)}}; }),
                   asio::detached);
  }

  // Cancellation and the shutdown signals both stop the run; a signal that arrived while
  // the loop was busy elsewhere is kept by `signals_` until the loop looks.
  asio::co_spawn(ex_, chain_token(cancel_, stop_, run_done_), asio::detached);
  asio::co_spawn(ex_, chain_token(signals_.token(), stop_, run_done_), asio::detached);
  asio::co_spawn(ex_, forward_token(stop_, *events_tx_, run_done_, LoopEvent{Stop{}}), asio::detached);
}

void Supervisor::start_connect() {
  connect_at_.reset();
  connecting_ = true;
  set_status(handle::EngineStatus::Connecting);
  log(fmt::format("connecting supervisor for {}", shown(connector_id_)));
  ws::protocol::Params params;
  params.emplace_back("connector_id", boost::json::value(connector_id_));
  params.emplace_back("app_version", boost::json::value(config::runtime::app_version()));
  asio::co_spawn(ex_, connect_task(config_, std::move(params), tokens_, options_.connect, ++attempts_, *events_tx_, stop_),
                 asio::detached);
}

void Supervisor::on_connected(ConnectDone done) {
  if (done.attempt != attempts_ || !connecting_) {
    if (done.result) close_client(*done.result);
    return;
  }
  connecting_ = false;
  if (!done.result) {
    log(fmt::format("supervisor connect failed: {}; retrying in {}s", shown(done.result.error().to_string()),
                    seconds_text(options_.timings.reconnect_delay)));
    connect_at_ = Clock::now() + options_.timings.reconnect_delay;
    return;
  }
  conn_ = Connection{std::move(*done.result), ++connections_, rt::CancellationToken{}};
  set_status(handle::EngineStatus::Up);
  watch_connection();
  start_fetch(FetchKind::First);
  if (link_) spawn_brand_fetch(ex_, conn_.client, *brand_tx_, options_.timings.brand_limit);
}

void Supervisor::start_fetch(FetchKind kind) {
  if (!conn_.client) return;
  if (fetching_) {
    // One request at a time: the later asks are made once, after it, and a retry or a first
    // fetch keeps its logging.
    if (!fetch_next_ || *fetch_next_ == FetchKind::Reload) fetch_next_ = kind;
    return;
  }
  fetching_ = true;
  asio::co_spawn(ex_, fetch_task(conn_.client, connector_id_, conn_.number, kind, *events_tx_, conn_.forwarders),
                 asio::detached);
}

void Supervisor::on_fetched(FetchDone done) {
  if (done.connection != conn_.number || !conn_.client) return;
  fetching_ = false;
  if (!done.result) {
    if (done.kind != FetchKind::Reload) {
      log(fmt::format("failed to fetch active endpoints: {}", shown(done.result.error().to_string())));
      // Tried again every reconnect delay, while the loop keeps serving.
      refetch_at_ = Clock::now() + options_.timings.reconnect_delay;
    }
  } else {
    refetch_at_.reset();
    if (done.kind == FetchKind::First && done.result->empty() && tables_.summaries.empty()) {
      log("no active endpoints yet — waiting for endpoint updates");
    }
    reconcile(std::move(*done.result), tables_, has_handle_, ctx_);
    publish();
  }
  if (fetch_next_) {
    const FetchKind next = *fetch_next_;
    fetch_next_.reset();
    start_fetch(next);
  }
}

void Supervisor::on_socket_lost() {
  log("supervisor websocket lost; reconnecting…");
  set_status(handle::EngineStatus::Connecting);
  conn_.release();
  refetch_at_.reset();
  fetching_ = false;
  fetch_next_.reset();
  connect_at_ = Clock::now() + options_.timings.reconnect_delay;
}

void Supervisor::watch_connection() {
  const auto number = conn_.number;
  asio::co_spawn(ex_, forward_token(conn_.client->cancel(), *events_tx_, conn_.forwarders, LoopEvent{SocketLost{number}}),
                 asio::detached);
  if (auto events = conn_.client->take_supervisor_events()) {
    asio::co_spawn(ex_,
                   forward(
                       std::move(*events), *events_tx_, conn_.forwarders,
                       [number](ws::SupervisorEvent e) { return LoopEvent{CloudEvent{number, std::move(e)}}; },
                       LoopEvent{CloudEvent{number, std::nullopt}}),
                   asio::detached);
  }
}

bool Supervisor::handle(LoopEvent event) {
  if (std::holds_alternative<Stop>(event)) return false;
  if (auto* done = std::get_if<ConnectDone>(&event)) {
    on_connected(std::move(*done));
    return true;
  }
  if (auto* done = std::get_if<FetchDone>(&event)) {
    on_fetched(std::move(*done));
    return true;
  }
  if (auto* lost = std::get_if<SocketLost>(&event)) {
    if (lost->connection == conn_.number && conn_.client) on_socket_lost();
    return true;
  }
  if (auto* cmd = std::get_if<Command>(&event)) {
    if (std::holds_alternative<handle::Shutdown>(cmd->command)) return false;
    if (std::holds_alternative<handle::ReloadEndpoints>(cmd->command)) {
      start_fetch(FetchKind::Reload);  // a failure is dropped
      return true;
    }
    if (auto* restart = std::get_if<handle::RestartEndpoint>(&cmd->command)) {
      if (restart_endpoint(restart->endpoint_id, tables_, ctx_)) publish();
    }
    return true;
  }
  if (auto* cloud = std::get_if<CloudEvent>(&event)) {
    if (cloud->connection != conn_.number || !conn_.client || !cloud->event) return true;
    ws::SupervisorEvent& e = *cloud->event;
    using Kind = ws::SupervisorEvent::Kind;
    switch (e.kind) {
      case Kind::Brand:
        if (ctx_.state_tx && e.brand) handle::EngineState::set_brand(*ctx_.state_tx, std::move(*e.brand));
        break;
      case Kind::ReloadEndpoints:
        log("reload_endpoints — reconciling endpoints");
        start_fetch(FetchKind::Reload);  // a failure is dropped
        break;
      case Kind::RestartEndpoint:
        if (restart_endpoint(e.endpoint_id, tables_, ctx_)) publish();
        break;
      case Kind::StopEndpoint:
        if (stop_endpoint(e.endpoint_id, tables_, ctx_)) publish();
        break;
      case Kind::PerformHealthcheck: {
        log(fmt::format("healthcheck for {}", shown(e.endpoint_id)));
        std::optional<ws::EndpointSummary> summary;
        if (auto it = tables_.summaries.find(e.endpoint_id); it != tables_.summaries.end()) summary = it->second;
        const bool has_child = tables_.children.contains(e.endpoint_id);
        std::optional<handle::EndpointHealth> last_health;
        if (auto it = tables_.health.find(e.endpoint_id); it != tables_.health.end()) last_health = it->second;
        asio::co_spawn(ex_,
                       perform_healthcheck(conn_.client, e.endpoint_id, std::move(summary), has_child, last_health),
                       asio::detached);
        break;
      }
    }
    return true;
  }
  if (auto* b = std::get_if<BrandUpdate>(&event)) {
    if (ctx_.state_tx) handle::EngineState::set_brand(*ctx_.state_tx, std::move(b->brand));
    return true;
  }
  if (auto* h = std::get_if<Health>(&event)) {
    auto& [id, health] = h->report;
    auto it = tables_.health.find(id);
    if (it != tables_.health.end() && it->second == health) return true;
    tables_.health[id] = health;
    publish();
  }
  return true;
}

void Supervisor::tick() {
  const bool reaped = reap_dead(tables_, ctx_);
  const bool started = process_due_restarts(tables_, has_handle_, ctx_);
  if (reaped || started) publish();
}

void Supervisor::run_due(Clock::time_point now) {
  if (now >= tick_at_) {
    tick();
    // Counted from the tick itself, not from the last event: a busy loop still ticks.
    tick_at_ = now + options_.timings.tick;
  }
  if (connect_at_ && now >= *connect_at_) start_connect();
  if (refetch_at_ && now >= *refetch_at_) {
    refetch_at_.reset();
    start_fetch(FetchKind::Retry);
  }
}

Clock::time_point Supervisor::next_wake() const {
  auto wake = tick_at_;
  if (connect_at_) wake = std::min(wake, *connect_at_);
  if (refetch_at_) wake = std::min(wake, *refetch_at_);
  return wake;
}

asio::awaitable<RunSupervisedResult> Supervisor::shut_down() {
  conn_.release();
  log(fmt::format("shutting down {} child(ren)", tables_.children.size()));
  // A further SIGTERM or SIGINT while the children stop (not the same stop seen twice): the
  // user does not want to wait.
  const rt::CancellationToken hurry = signals_.again();
  auto stopping = shutdown_children(tables_, ctx_, hurry);
  co_await std::move(stopping);
  set_status(handle::EngineStatus::Down);
  if (ctx_.broadcaster && !hurry.is_cancelled()) {
    auto flushing = ctx_.broadcaster->flush();
    co_await std::move(flushing);
  }
  run_done_.cancel();
  // A connect attempt that ended as the stop came is closed, not left open.
  while (auto event = events_rx_->try_recv()) {
    if (auto* done = std::get_if<ConnectDone>(&*event); done != nullptr && done->result) close_client(*done->result);
  }
  // A child killed before it stopped may have lost what it had not written out: the run fails,
  // so a service manager learns it from the status.
  if (tables_.killed != 0) {
    co_return ProtocolError::io(IoError(make_error_code(boost::system::errc::timed_out),
                                        fmt::format("{} endpoint process(es) did not stop within their grace and were "
                                                    "killed (SIGKILL); what they had not written out may be lost",
                                                    tables_.killed)));
  }
  co_return RunSupervisedResult{};
}

asio::awaitable<RunSupervisedResult> Supervisor::run() {
  set_up();
  asio::steady_timer timer(ex_);
  tick_at_ = Clock::now() + options_.timings.tick;
  if (!stop_.is_cancelled()) start_connect();
  while (!stop_.is_cancelled()) {
    timer.expires_at(next_wake());
    auto receiving = events_rx_->recv();
    auto waiting = timer.async_wait(asio::use_awaitable);
    auto racing = rt::race(std::move(receiving), std::move(waiting));
    auto woke = co_await std::move(racing);
    if (woke.index() == 0) {
      auto& event = std::get<0>(woke);
      if (event && !handle(std::move(*event))) break;
    }
    run_due(Clock::now());
  }
  co_return co_await shut_down();
}

}  // namespace

asio::awaitable<RunSupervisedResult> run_supervised(config::RuntimeConfig config, std::string connector_id,
                                                    rt::CancellationToken cancel, std::optional<EngineLink> link,
                                                    SupervisorOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // The supervisor's own cloud link may also be told to send to an analyzer.
  ws::set_send_via_tcp_handler(client_mode::send_via_tcp_handler(ex));
  auto supervisor = std::make_unique<Supervisor>(std::move(config), std::move(connector_id), std::move(cancel),
                                                 std::move(link), std::move(options), ex);
  auto running = supervisor->run();
  co_return co_await std::move(running);
}

std::pair<handle::EngineHandle, rt::CancellationToken> start(const asio::any_io_executor& ex,
                                                             config::RuntimeConfig config, std::string connector_id,
                                                             SupervisorOptions options) {
  auto [engine_handle, link] = handle::EngineHandle::create();
  rt::CancellationToken token;
  asio::co_spawn(
      ex,
      [config = std::move(config), connector_id = std::move(connector_id), token, link = std::move(link),
       options = std::move(options)]() mutable -> asio::awaitable<void> {
        auto running = run_supervised(std::move(config), std::move(connector_id), token, std::move(link),
                                      std::move(options));
        auto result = co_await std::move(running);
        if (!result) logging::error("supervisor", "supervisor stopped: {}", result.error().to_string());
      },
      asio::detached);
  return {std::move(engine_handle), std::move(token)};
}

void spawn_brand_fetch(const asio::any_io_executor& ex, std::shared_ptr<ws::WsClient> client,
                       rt::Sender<brand::Brand> brands, Clock::duration limit) {
  asio::co_spawn(
      ex,
      [client = std::move(client), brands = std::move(brands), limit]() -> asio::awaitable<void> {
        std::string action = "fetch_brand";
        boost::json::value data = boost::json::object{};
        auto requesting = client->request_within(std::move(action), std::move(data), limit);
        auto reply = co_await std::move(requesting);
        if (!reply) {
          logging::debug("supervisor", "no brand from the server ({}); keeping the current one",
                         reply.error().to_string());
          co_return;
        }
        brands.send(brand::Brand::from_payload(*reply));
      },
      asio::detached);
}

}  // namespace vorlent::supervisor
