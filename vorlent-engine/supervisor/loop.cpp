#include "supervisor/loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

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
using LoopEvent = std::variant<Stop, SocketLost, Command, CloudEvent, BrandUpdate, Health>;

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

// The live connection: the client, its loss token and the number that tags its events.
struct Connection {
  std::shared_ptr<ws::WsClient> client;
  std::uint64_t number = 0;
  rt::CancellationToken forwarders;  // ends this connection's forwarders

  void release() {
    forwarders.cancel();
    if (client) client->cancel().cancel();  // closes the socket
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
        signals_(ex_) {}

  asio::awaitable<RunSupervisedResult> run();

 private:
  void set_up();
  void set_status(handle::EngineStatus status) const {
    if (ctx_.state_tx) handle::EngineState::set_status(*ctx_.state_tx, connector_id_, status);
  }
  void log(std::string_view line) const { SupervisorLog::log(ctx_, line); }
  void publish() const { ctx_.publish_state(tables_); }

  // Fetches the active endpoints; on success reconciles and publishes. The error otherwise.
  asio::awaitable<std::optional<ws::WsError>> fetch_and_reconcile();
  void watch_connection();
  // Handles one event; false when the loop ends (shutdown or socket loss: see `lost_`).
  asio::awaitable<bool> handle(LoopEvent event);
  asio::awaitable<void> tick();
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
  bool lost_ = false;
  std::optional<Clock::time_point> refetch_at_;  // the first fetch of this connection failed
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

asio::awaitable<std::optional<ws::WsError>> Supervisor::fetch_and_reconcile() {
  auto client = conn_.client;
  auto fetching = client->fetch_active_endpoints(connector_id_);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return fetched.error();
  refetch_at_.reset();
  reconcile(std::move(*fetched), tables_, has_handle_, ctx_);
  publish();
  co_return std::nullopt;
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

asio::awaitable<bool> Supervisor::handle(LoopEvent event) {
  if (std::holds_alternative<Stop>(event)) co_return false;
  if (auto* lost = std::get_if<SocketLost>(&event)) {
    if (lost->connection != conn_.number) co_return true;
    lost_ = true;
    co_return false;
  }
  if (auto* cmd = std::get_if<Command>(&event)) {
    if (std::holds_alternative<handle::Shutdown>(cmd->command)) co_return false;
    if (std::holds_alternative<handle::ReloadEndpoints>(cmd->command)) {
      auto reloading = fetch_and_reconcile();
      co_await std::move(reloading);  // a failure is dropped
      co_return true;
    }
    if (auto* restart = std::get_if<handle::RestartEndpoint>(&cmd->command)) {
      if (restart_endpoint(restart->endpoint_id, tables_, ctx_)) publish();
    }
    co_return true;
  }
  if (auto* cloud = std::get_if<CloudEvent>(&event)) {
    if (cloud->connection != conn_.number || !cloud->event) co_return true;
    ws::SupervisorEvent& e = *cloud->event;
    using Kind = ws::SupervisorEvent::Kind;
    switch (e.kind) {
      case Kind::Brand:
        if (ctx_.state_tx && e.brand) handle::EngineState::set_brand(*ctx_.state_tx, std::move(*e.brand));
        break;
      case Kind::ReloadEndpoints: {
        log("reload_endpoints — reconciling endpoints");
        auto reloading = fetch_and_reconcile();
        co_await std::move(reloading);  // a failure is dropped
        break;
      }
      case Kind::RestartEndpoint:
        if (restart_endpoint(e.endpoint_id, tables_, ctx_)) publish();
        break;
      case Kind::StopEndpoint:
        if (stop_endpoint(e.endpoint_id, tables_, ctx_)) publish();
        break;
      case Kind::PerformHealthcheck: {
        log(fmt::format("healthcheck for {}", e.endpoint_id));
        std::optional<ws::EndpointSummary> summary;
        if (auto it = tables_.summaries.find(e.endpoint_id); it != tables_.summaries.end()) summary = it->second;
        const bool has_child = tables_.children.contains(e.endpoint_id);
        asio::co_spawn(ex_, perform_healthcheck(conn_.client, e.endpoint_id, std::move(summary), has_child),
                       asio::detached);
        break;
      }
    }
    co_return true;
  }
  if (auto* b = std::get_if<BrandUpdate>(&event)) {
    if (ctx_.state_tx) handle::EngineState::set_brand(*ctx_.state_tx, std::move(b->brand));
    co_return true;
  }
  if (auto* h = std::get_if<Health>(&event)) {
    auto& [id, health] = h->report;
    auto it = tables_.health.find(id);
    if (it != tables_.health.end() && it->second == health) co_return true;
    tables_.health[id] = health;
    publish();
  }
  co_return true;
}

asio::awaitable<void> Supervisor::tick() {
  const bool reaped = reap_dead(tables_, ctx_);
  const bool started = process_due_restarts(tables_, has_handle_, ctx_);
  if (reaped || started) publish();
  co_return;
}

asio::awaitable<RunSupervisedResult> Supervisor::shut_down() {
  conn_.release();
  log(fmt::format("shutting down {} child(ren)", tables_.children.size()));
  auto stopping = shutdown_children(tables_, ctx_);
  co_await std::move(stopping);
  set_status(handle::EngineStatus::Down);
  if (ctx_.broadcaster) {
    auto flushing = ctx_.broadcaster->flush();
    co_await std::move(flushing);
  }
  run_done_.cancel();
  co_return RunSupervisedResult{};
}

asio::awaitable<RunSupervisedResult> Supervisor::run() {
  set_up();
  const auto& t = options_.timings;
  asio::steady_timer timer(ex_);

  for (;;) {
    // 2. Connection attempts.
    std::shared_ptr<ws::WsClient> client;
    for (;;) {
      if (stop_.is_cancelled()) co_return co_await shut_down();
      set_status(handle::EngineStatus::Connecting);
      log(fmt::format("connecting supervisor for {}", connector_id_));
      ws::protocol::Params params;
      params.emplace_back("connector_id", boost::json::value(connector_id_));
      params.emplace_back("app_version", boost::json::value(config::runtime::app_version()));
      auto connecting = ws::WsClient::connect(config_, "TCPSupervisorChannel", std::move(params), tokens_, nullptr,
                                              options_.connect);
      auto connected = co_await std::move(connecting);
      if (connected) {
        client = std::move(*connected);
        break;
      }
      log(fmt::format("supervisor connect failed: {}; retrying in {}s", connected.error().to_string(),
                      seconds_text(t.reconnect_delay)));
      const auto waited = co_await sleep_until_cancelled(stop_, t.reconnect_delay);
      if (waited == SleepOutcome::Cancelled) co_return co_await shut_down();
    }

    // 3. Connected.
    conn_ = Connection{std::move(client), ++connections_, rt::CancellationToken{}};
    if (stop_.is_cancelled()) co_return co_await shut_down();  // asked to stop during the attempt
    set_status(handle::EngineStatus::Up);
    lost_ = false;
    watch_connection();
    const bool first_ever = tables_.summaries.empty();
    {
      auto fetching = conn_.client->fetch_active_endpoints(connector_id_);
      auto fetched = co_await std::move(fetching);
      if (!fetched) {
        log(fmt::format("failed to fetch active endpoints: {}", fetched.error().to_string()));
        // Retried every reconnect delay from the loop, which keeps serving meanwhile.
        refetch_at_ = Clock::now() + t.reconnect_delay;
      } else {
        refetch_at_.reset();
        if (fetched->empty() && first_ever) log("no active endpoints yet — waiting for endpoint updates");
        reconcile(std::move(*fetched), tables_, has_handle_, ctx_);
        publish();
      }
    }
    if (link_) spawn_brand_fetch(ex_, conn_.client, *brand_tx_, t.brand_limit);

    // 4-5. The event wait.
    bool running = true;
    while (running) {
      if (refetch_at_ && Clock::now() >= *refetch_at_) {
        auto refetching = fetch_and_reconcile();
        if (auto error = co_await std::move(refetching)) {
          log(fmt::format("failed to fetch active endpoints: {}", error->to_string()));
          refetch_at_ = Clock::now() + t.reconnect_delay;
        }
      }
      timer.expires_after(t.tick);
      auto receiving = events_rx_->recv();
      auto ticking = timer.async_wait(asio::use_awaitable);
      auto racing = rt::race(std::move(receiving), std::move(ticking));
      auto woke = co_await std::move(racing);
      if (woke.index() == 1) {
        auto ticked = tick();
        co_await std::move(ticked);
        continue;
      }
      auto& event = std::get<0>(woke);
      if (!event) continue;  // cannot happen: the loop holds a sender
      auto handling = handle(std::move(*event));
      running = co_await std::move(handling);
    }

    if (!lost_) co_return co_await shut_down();

    // 6. Socket loss: a pause, then a new connection.
    log("supervisor websocket lost; reconnecting…");
    set_status(handle::EngineStatus::Connecting);
    conn_.release();
    refetch_at_.reset();
    const auto waited = co_await sleep_until_cancelled(stop_, t.reconnect_delay);
    if (waited == SleepOutcome::Cancelled) co_return co_await shut_down();
  }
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
