// The endpoint runner: brings one endpoint up against the cloud (connect, fetch the
// endpoint's configuration, claim its offline queue and start its flush, keep the cloud
// link) and starts the transport the configuration names beside that flush.
#include "server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ids.hpp"
#include "protocol/ascii.hpp"
#include "queue.hpp"
#include "queue_flush.hpp"
#include "rt/cancel.hpp"
#include "transport_start.hpp"
#include "ws/client.hpp"

namespace vorlent::server {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "vorlent_engine::server";

// Whether an earlier process of the endpoint is still there: it holds the endpoint's offline
// queue claim until it has ended. The first look that finds it gone takes the claim for this
// process and flushes the queue at once, so what the earlier process queued on its way out
// goes to the cloud now rather than at the next periodic re-offer. Used on the start's
// executor only (the port's bind and the watch below).
class EarlierProcess {
 public:
  EarlierProcess(asio::any_io_executor ex, std::shared_ptr<backend::WsBackend> backend, std::string id)
      : ex_(std::move(ex)), backend_(std::move(backend)), id_(std::move(id)) {}

  // True while the earlier process holds the claim. A claim that cannot be looked at says
  // nothing of the earlier process: false.
  bool holds() {
    if (gone_) return false;
    auto taken = queue::QueueClaim::try_take(*backend_->queue());
    if (taken && !*taken) return true;
    gone_ = true;
    if (!taken) return false;
    backend_->keep_claim(std::move(**taken));
    asio::co_spawn(ex_, flush(backend_, id_), asio::detached);
    return false;
  }

  // Looks every 100 ms until the earlier process is gone or `stop` is cancelled.
  static asio::awaitable<void> watch(std::shared_ptr<EarlierProcess> self, rt::CancellationToken stop) {
    const auto period = std::chrono::milliseconds(100);
    for (;;) {
      if (!self->holds()) co_return;
      auto pausing = rt::sleep_for(period, stop);
      if (!co_await std::move(pausing)) co_return;
    }
  }

 private:
  static asio::awaitable<void> flush(std::shared_ptr<backend::WsBackend> ws, std::string id) {
    const backend::Backend backend(ws);
    auto flushing = backend.flush_offline_queue();
    const auto counts = co_await std::move(flushing);
    logging::info(kTarget, "the earlier process of endpoint {} has ended; offline flush: {} sent, {}", id,
                  counts.sent, backend::remaining_text(counts));
  }

  asio::any_io_executor ex_;
  std::shared_ptr<backend::WsBackend> backend_;
  std::string id_;
  bool gone_ = false;
};

// The start's flush of what the queue holds; runs beside the transport.
asio::awaitable<void> startup_flush(backend::Backend backend) {
  auto flushing = backend.flush_offline_queue();
  const auto counts = co_await std::move(flushing);
  if (counts.sent != 0 || counts.remaining != std::optional<std::uint64_t>(0)) {
    logging::info(kTarget, "startup offline flush: {} sent, {}", counts.sent, backend::remaining_text(counts));
  }
}

// Cancels `follower` once `leader` is cancelled.
asio::awaitable<void> cancel_with(rt::CancellationToken leader, rt::CancellationToken follower) {
  co_await leader.cancelled();
  follower.cancel();
}

// The transport the configuration names: DICOM node, serial line, TCP client or TCP server.
// `claim_known`: the endpoint has a queue whose claim tells whether an earlier process of it
// is still there; `earlier`: set when that process held the claim as this one started.
asio::awaitable<StartResult> start_transport(backend::Backend backend, config::LiveConfig live,
                                             std::shared_ptr<logging::Logger> logger,
                                             bool claim_known, std::shared_ptr<EarlierProcess> earlier) {
  if (live.current()->is_dicom()) {
    // The DICOM services keep the configuration they started with.
    config::EndpointConfig current = *live.current();
    std::function<bool()> earlier_process_holds;
    if (claim_known) earlier_process_holds = [earlier] { return earlier && earlier->holds(); };
    auto starting = EndpointServer::start_dicom_endpoint(std::move(current), backend, logger,
                                                         std::move(earlier_process_holds));
    co_return co_await std::move(starting);
  }
  if (live.current()->is_serial()) {
    auto started = co_await EndpointServer::start_serial(backend, live, logger);
    co_return started;
  }
  if (live.current()->client_mode()) {
    auto started = co_await EndpointServer::start_tcp_client(backend, live, logger);
    co_return started;
  }
  auto session = tcp_session(backend, live, logger);
  // The port may still be held by an earlier process of this endpoint that is stopping (the
  // orphan of a killed supervisor, resumed late): waited for, said once, rather than a failed
  // start that its supervisor makes again and again.
  TcpServerOptions options;
  options.wait_for_free_port = true;
  // Quiet only while that process is there (this process holds the claim: it is not): a port
  // another program holds is an error.
  if (claim_known) options.earlier_process_holds = [earlier] { return earlier && earlier->holds(); };
  co_return co_await EndpointServer::start_tcp_server(backend, live, *logger, std::move(session), options);
}

// The endpoint's queue, claimed for this process. An earlier process of the same endpoint
// that is still stopping (the child of a supervisor that was killed) writes its last
// messages to the queue first, so that they go out with this start's flush rather than at
// the next re-offer. Waited for within `limit`; past it (or when the claim cannot be made)
// the start goes on without.
asio::awaitable<std::optional<queue::QueueClaim>> claim_queue(const queue::OfflineQueue& queue, const std::string& id,
                                                              std::chrono::steady_clock::duration limit) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + limit;
  bool waiting = false;
  for (;;) {
    auto taken = queue::QueueClaim::try_take(queue);
    if (!taken) {
      logging::warn(kTarget, "cannot claim the offline queue of endpoint {}: {}", id, taken.error().message());
      co_return std::nullopt;
    }
    if (*taken) {
      if (waiting) logging::info(kTarget, "the earlier process of endpoint {} has ended", id);
      co_return std::move(*taken);
    }
    if (!waiting) {
      logging::info(kTarget, "an earlier process of endpoint {} is still stopping; its offline queue is flushed once it has ended",
                    id);
      waiting = true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      logging::warn(kTarget, "an earlier process of endpoint {} still holds its offline queue; going on without waiting",
                    id);
      co_return std::nullopt;
    }
    pause.expires_after(std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<StartResult> EndpointServer::start_ws(config::RuntimeConfig runtime, std::string endpoint_id,
                                                      RunnerTimings timings) {
  // 1. The cloud link.
  ws::protocol::Params params;
  params.emplace_back("endpoint_id", boost::json::value(endpoint_id));
  auto connected = co_await ws::WsClient::connect(runtime, "TCPServerChannel", std::move(params));
  if (!connected) co_return ws::to_protocol_error(connected.error());
  std::shared_ptr<ws::WsClient> client = std::move(*connected);

  // 2. The endpoint's configuration.
  boost::json::object request;
  request["endpoint_id"] = endpoint_id;
  boost::json::value request_data(std::move(request));
  auto reply = co_await client->request_within("fetch_endpoint_config", std::move(request_data), timings.request_limit);
  if (!reply) {
    client->cancel().cancel();
    co_return ws::to_protocol_error(reply.error());
  }
  auto fetched = config::EndpointConfig::from_json(*reply);
  if (!fetched) {
    client->cancel().cancel();
    co_return ws::to_protocol_error(ws::WsError::protocol(fetched.error().to_string()));
  }
  config::EndpointConfig cfg = std::move(*fetched);
  // From here on the configuration's id names the endpoint, among others its queue
  // file and log files: an id that could leave those folders is refused.
  if (!ids::is_safe_id(cfg.id)) {
    client->cancel().cancel();
    co_return ws::to_protocol_error(ws::WsError::protocol(
        "endpoint id " + debug_quoted(protocol::ascii::log_text(cfg.id)) + " is not usable as a file name"));
  }

  // 3-5. Log shipping, when an ingest URL is set: the endpoint's lines and the process's
  // debug lines go to the broadcaster, which reads the token this client receives.
  broadcaster::SharedBroadcaster shipper;
  if (runtime.pelkin_url) {
    shipper = std::make_shared<broadcaster::AnyCableBroadcaster>(*runtime.pelkin_url, client->broadcast());
  }
  auto logger = std::make_shared<logging::Logger>(shipper);
  if (shipper) logging::set_endpoint_log_sink(shipper, cfg.id);

  // 6. Process registration (not awaited).
  client->register_pid(cfg.id, static_cast<std::uint32_t>(::getpid()));

  // A DICOM endpoint's spool is taken before its offline queue is claimed: a second process
  // of the endpoint is refused at once, instead of waiting for the first's queue first.
  std::shared_ptr<const void> spool;
  if (cfg.is_dicom()) {
    auto taken = take_dicom_spool(cfg);
    if (!taken) {
      client->cancel().cancel();
      co_return taken.error();
    }
    spool = std::move(*taken);
  }

  // 7. The backend over the client and the endpoint's offline queue.
  auto queue = queue::OfflineQueue::for_endpoint(cfg.id);
  std::shared_ptr<queue::OfflineQueue> shared_queue;
  if (queue) shared_queue = std::make_shared<queue::OfflineQueue>(std::move(*queue));
  auto ws_backend = backend::WsBackend::make(client, shared_queue, timings.backend);
  backend::Backend backend(ws_backend);
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<EarlierProcess> earlier;
  if (shared_queue) {
    auto claiming = claim_queue(*shared_queue, cfg.id, timings.backend.claim_wait);
    if (auto claim = co_await std::move(claiming)) {
      ws_backend->keep_claim(std::move(*claim));
    } else {
      earlier = std::make_shared<EarlierProcess>(ex, ws_backend, cfg.id);
    }
  }

  // 8-9. Start-up flush, beside the transport: a long backlog (or a slow cloud) never keeps
  // the endpoint from listening. It runs once the queue is claimed (or the wait for the
  // claim gave up), before any other flush of this process.
  if (shared_queue) asio::co_spawn(ex, startup_flush(backend), asio::detached);

  // 10-11. The live configuration and the link task, which runs for the rest of the process.
  config::LiveConfig live(std::move(cfg));
  asio::co_spawn(ex, backend::run_ws_reconnect(runtime, ws_backend, live, logger), asio::detached);

  // The earlier process still holds the queue: its end is watched for from now on, the
  // transport's start included (which may wait for the port that process holds).
  rt::CancellationToken watching;
  if (earlier) asio::co_spawn(ex, EarlierProcess::watch(earlier, watching), asio::detached);

  // 12. The transport; each test reads the configuration anew.
  auto starting = start_transport(backend, live, logger, shared_queue != nullptr, earlier);
  auto started = co_await std::move(starting);
  if (earlier) {
    if (!started) {
      watching.cancel();
    } else {
      asio::co_spawn(ex, cancel_with(started->cancel(), watching), asio::detached);
    }
  }
  // The shipping task ends with the endpoint (its last pass ships what is left).
  if (started && shipper) {
    asio::co_spawn(ex, broadcaster::AnyCableBroadcaster::run(shipper, started->cancel().child()), asio::detached);
  }
  co_return started;
}

}  // namespace vorlent::server
