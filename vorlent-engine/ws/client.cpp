/*
 * Keeps one WebSocket link to the cloud: `connect` percent-encodes the license key into the URL,
 * and `handshake`, on a strand, waits for "welcome", subscribes and waits for
 * "confirm_subscription". It then spawns four coroutines on that strand that share one
 * cancellation token: the writer batches queued frames onto the socket, the reader routes every
 * incoming message, the minter asks for broadcast tokens, and the watcher closes the socket and
 * queue once the token fires. A request registers a one-shot slot under its correlation id in the
 * shared pending map, queues its frame and waits with a time limit. The reader fills the slot when
 * a reply with that id arrives. When the link ends, the reader fires the token and answers every
 * slot still waiting.
 */
#include "ws/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fmt/format.h>

#include <span>
#include <variant>
#include <vector>

#include "bidi/hub.hpp"
#include "bidi/message_record.hpp"
#include "logging.hpp"
#include "rt/workers.hpp"
#include "ws/transport.hpp"

namespace vorlent::ws {

namespace asio = boost::asio;
namespace json = boost::json;
using Json = json::value;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- errors

std::string WsError::to_string() const {
  // The Timeout text is the action name that went unanswered (see request_within). The final
  // return only covers values outside the listed kinds.
  switch (kind_) {
    case Kind::Connect: return fmt::format("websocket connect error: {}", text_);
    case Kind::Protocol: return fmt::format("websocket protocol error: {}", text_);
    case Kind::Timeout: return fmt::format("timed out waiting for response to {}", text_);
    case Kind::Disconnected: return "websocket disconnected";
    case Kind::Server: return fmt::format("server error: {}", text_);
  }
  return {};
}

std::string WsError::debug_string() const {
  // debug_type renders Some("..."); keep the quoted part.
  const std::string quoted = protocol::debug_type(text_);
  // Dropping five leading characters and one trailing character removes "Some(" and the closing
  // parenthesis: for Some("x") it keeps "x", quotes included.
  const std::string q = quoted.substr(5, quoted.size() - 6);
  switch (kind_) {
    case Kind::Connect: return "Connect(" + q + ")";
    case Kind::Protocol: return "Protocol(" + q + ")";
    case Kind::Timeout: return "Timeout(" + q + ")";
    case Kind::Disconnected: return "Disconnected";
    case Kind::Server: return "Server(" + q + ")";
  }
  return {};
}

// The protocol error carries the same wording as to_string.
ProtocolError to_protocol_error(const WsError& e) { return ProtocolError::ws(e.to_string()); }

// ---------------------------------------------------------------- records

namespace {

// Absent (missing key or JSON null) leaves the optional empty. Bad (wrong type or out of range)
// makes from_json reject the whole record.
enum class Field { Ok, Absent, Bad };

Field read_text(const Json* v, std::optional<std::string>& out) {
  if (v == nullptr || v->is_null()) return Field::Absent;
  if (!v->is_string()) return Field::Bad;
  out = std::string{v->get_string()};
  return Field::Ok;
}

// Only a non-negative int64 or a uint64 of at most 65535 is accepted: 443 is Ok, while 70000, -1
// and 80.0 are all Bad.
Field read_port(const Json* v, std::optional<std::uint16_t>& out) {
  if (v == nullptr || v->is_null()) return Field::Absent;
  std::uint64_t n = 0;
  if (v->is_int64() && v->get_int64() >= 0) {
    n = static_cast<std::uint64_t>(v->get_int64());
  } else if (v->is_uint64()) {
    n = v->get_uint64();
  } else {
    return Field::Bad;
  }
  if (n > 65535) return Field::Bad;
  out = static_cast<std::uint16_t>(n);
  return Field::Ok;
}

}  // namespace

// Accepts an object keyed by these names, or a positional array of exactly eight entries in the
// same order. An array of seven or nine entries, or any other JSON type, yields nullopt.
std::optional<EndpointSummary> EndpointSummary::from_json(const Json& v) {
  const Json* fields[8] = {};
  if (const auto* o = v.if_object()) {
    static constexpr const char* keys[8] = {"id",
                                            "receiving_tcp_server_port",
                                            "format",
                                            "retrieval_method",
                                            "tcp_connection_mode",
                                            "receiving_serial_port",
                                            "client_tcp_hostname",
                                            "client_tcp_port"};
    // A missing key leaves a null pointer, which the readers treat as Absent.
    for (int i = 0; i < 8; ++i) fields[i] = o->if_contains(keys[i]);
  } else if (const auto* a = v.if_array()) {
    if (a->size() != 8) return std::nullopt;
    for (int i = 0; i < 8; ++i) fields[i] = &(*a)[i];
  } else {
    return std::nullopt;
  }
  // The id is the only required field. It must be a string in both forms, so a null id in array
  // form is rejected too.
  if (fields[0] == nullptr || !fields[0]->is_string()) return std::nullopt;
  EndpointSummary s;
  s.id = std::string{fields[0]->get_string()};
  // The first Bad field stops the chain and discards the record. Absent fields stay nullopt.
  if (read_port(fields[1], s.receiving_tcp_server_port) == Field::Bad ||
      read_text(fields[2], s.format) == Field::Bad ||
      read_text(fields[3], s.retrieval_method) == Field::Bad ||
      read_text(fields[4], s.tcp_connection_mode) == Field::Bad ||
      read_text(fields[5], s.receiving_serial_port) == Field::Bad ||
      read_text(fields[6], s.client_tcp_hostname) == Field::Bad ||
      read_port(fields[7], s.client_tcp_port) == Field::Bad)
    return std::nullopt;
  return s;
}

// The three endpoint actions need a string "endpoint_id". "brand_changed" needs a "brand" key,
// whose value Brand::from_payload turns into the brand. Any other action, or a missing key, yields
// nullopt.
std::optional<SupervisorEvent> SupervisorEvent::parse(std::string_view action,
                                                      const json::object& message) {
  auto with_endpoint = [&](Kind k) -> std::optional<SupervisorEvent> {
    const auto* id = message.if_contains("endpoint_id");
    if (id == nullptr || !id->is_string()) return std::nullopt;
    return SupervisorEvent{k, std::string{id->get_string()}, std::nullopt};
  };
  if (action == "reload_endpoints") return SupervisorEvent{Kind::ReloadEndpoints, {}, std::nullopt};
  if (action == "restart_endpoint") return with_endpoint(Kind::RestartEndpoint);
  if (action == "stop_endpoint") return with_endpoint(Kind::StopEndpoint);
  if (action == "perform_healthcheck") return with_endpoint(Kind::PerformHealthcheck);
  if (action == "brand_changed") {
    const auto* b = message.if_contains("brand");
    if (b == nullptr) return std::nullopt;
    return SupervisorEvent{Kind::Brand, {}, brand::Brand::from_payload(*b)};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- helpers

namespace {

// The instruction handlers are process-wide and shared by every client. They are replaced through
// set_send_via_tcp_handler and set_dicom_action_handler.
std::mutex g_handlers_mutex;
InstructionHandler g_send_via_tcp;
InstructionHandler g_dicom_action;

// Returns a copy, so the handler runs after the lock is released and a concurrent setter cannot
// change it mid-call.
InstructionHandler handler_for(bool dicom) {
  std::lock_guard lk(g_handlers_mutex);
  return dicom ? g_dicom_action : g_send_via_tcp;
}

bool debug_enabled() { return logging::enabled(logging::Level::Debug, "ws"); }

// "-> {}" / "<- {}" with secrets replaced.
void log_frame(std::string_view arrow, std::string_view frame) {
  // Checks the level first, so redacting a large frame costs nothing when debug logging is off.
  if (!debug_enabled()) return;
  logging::debug("ws", "{} {}", arrow, protocol::redact_for_log(frame));
}

// A missing key or a non-string value both give nullopt.
std::optional<std::string> string_key(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string{v->get_string()};
}

// Only a JSON true counts. A missing key, a non-bool value or false all give false.
bool bool_key(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// Shared by the reader, which clears `unanswered`, and the minter, which sets both fields. Both
// run on the connection's strand, so the fields take no lock.
struct MintState {
  // The correlation id of the last "refresh_broadcast_token" while the cloud has
  // not answered it with a token.
  std::optional<std::string> unanswered;
  // When the last request was queued. The next one waits out the interval whatever
  // the answer was: a cloud that hands out a token the ingest service refuses would
  // otherwise be asked again on every shipping pass.
  std::optional<Clock::time_point> last_sent;
};

// Everything the reader owns. The reader holds the only senders of the
// configuration-update and supervisor-event queues: they end with it.
struct ReaderContext {
  std::shared_ptr<Transport> transport;
  rt::Sender<std::string> outgoing;
  std::shared_ptr<WsClient::Pending> pending;
  std::shared_ptr<bidi::BidiHub> hub;
  // The identifier from confirm_subscription. It is passed to the instruction handlers.
  std::string identifier;
  rt::Sender<SupervisorEvent> supervisor_tx;
  rt::Sender<Json> config_tx;
  // The reader publishes each token that a "broadcast_token" message carries through this watch.
  rt::WatchSender<std::optional<Token>> token_tx;
  rt::CancellationToken cancel;
  std::shared_ptr<MintState> mint;
};

// Removing the slot under the lock means a correlation id is answered at most once. A reply for an
// unknown or already timed-out id is dropped. A reply without "payload" is delivered as JSON null.
void deliver_reply(WsClient::Pending& pending, const std::string& cid, const json::object& msg) {
  std::lock_guard lk(pending.mutex);  // "pending lock"
  auto it = pending.slots.find(cid);
  if (it == pending.slots.end()) return;
  auto slot = std::move(it->second);
  pending.slots.erase(it);
  const auto* payload = msg.if_contains("payload");
  slot.send(payload != nullptr ? *payload : Json(nullptr));
}

// A handler receives the subscription identifier, the whole message and the outgoing queue, so it
// can answer through the link itself. With no handler registered, the instruction is only logged.
void start_instruction(bool dicom, const std::string& action, const ReaderContext& ctx,
                       const json::object& msg) {
  if (dicom) {
    logging::info("ws", "send_via_dicom_action received");
  } else {
    logging::info("ws", "{} received; dialing out", action);
  }
  auto handler = handler_for(dicom);
  if (!handler) {
    logging::debug("ws", "unhandled action: {}", action);
    return;
  }
  handler(ctx.identifier, Json(msg), ctx.outgoing);
}

// Routes one message the cloud sent after the handshake. Never fails, never waits.
void route_message(const protocol::CableMessage& m, ReaderContext& ctx) {
  // Typed messages are protocol-level. After the handshake only "ping" is answered, and welcome,
  // confirmations and others are ignored.
  if (m.type) {
    if (*m.type == "ping") ctx.outgoing.send(protocol::pong_command());
    return;
  }
  if (!m.message || !m.message->is_object()) return;
  const json::object& msg = m.message->get_object();
  const auto action = string_key(msg, "action");
  const auto cid = string_key(msg, "correlation_id");
  // A message with neither an action nor a correlation id cannot be routed and is dropped.
  if (!action && !cid) return;

  // A token is published even when its correlation id is not the outstanding request. The mint
  // request counts as answered only when the ids match.
  if (action == "broadcast_token") {
    if (const auto* payload = msg.if_contains("payload")) {
      if (auto token = Token::from_payload(*payload)) ctx.token_tx.send(std::move(token));
    }
    if (cid && ctx.mint->unanswered == *cid) ctx.mint->unanswered.reset();
    return;
  }
  // An "error" whose id is the outstanding mint request is only logged, and `unanswered` stays
  // set. An "error" with any other id falls through to deliver_reply, where reply_outcome turns an
  // "error" text in its payload into a server error.
  if (action == "error") {
    if (!cid) {
      logging::debug("ws", "unhandled action: {}", *action);
      return;
    }
    if (ctx.mint->unanswered == *cid) {
      std::string reason = "unknown";
      if (const auto* p = msg.if_contains("payload"); p != nullptr && p->is_object()) {
        if (auto e = string_key(p->get_object(), "error")) reason = *e;
      }
      logging::warn("ws", "refresh_broadcast_token rejected: {}", reason);
      return;
    }
  }
  // Any remaining message with a correlation id is a reply to a request, even if it also names an
  // action.
  if (cid) {
    deliver_reply(*ctx.pending, *cid, msg);
    return;
  }

  // Safe to dereference: with no cid here, the check above guarantees an action.
  const std::string& a = *action;
  const auto* payload = msg.if_contains("payload");
  if (a == "config_updated") {
    if (payload != nullptr) {
      logging::info("ws", "config_updated received");
      // The payload is forwarded unparsed. Whoever took the queue with take_config_updates reads
      // it.
      ctx.config_tx.send(*payload);
    } else {
      logging::warn("ws", "config_updated missing payload");
    }
  } else if (a == "bidirectional_response") {
    if (payload == nullptr) return;
    std::optional<std::string> rid;
    if (payload->is_object()) rid = string_key(payload->get_object(), "request_id");
    if (rid) {
      logging::info("ws", "bidirectional_response for request_id={}", *rid);
      // The hub receives the payload serialized back to JSON text.
      ctx.hub->dispatch_bidirectional_response(*rid, protocol::to_json_text(*payload));
    } else {
      logging::warn("ws", "bidirectional_response missing request_id: {}",
                    protocol::to_json_text(*payload));
    }
  } else if (a == "orchestration_status_updated") {
    // Missing booleans read as false. Entries in failed_run_ids that are not strings are skipped.
    if (payload == nullptr || !payload->is_object()) return;
    const json::object& p = payload->get_object();
    auto message_id = string_key(p, "message_id");
    if (!message_id) return;
    bidi::OrchestrationStatus status;
    status.all_finalised = bool_key(p, "all_finalised");
    status.any_failed_with_bidirectional = bool_key(p, "any_failed_with_bidirectional");
    status.disconnected = bool_key(p, "disconnected");
    if (const auto* ids = p.if_contains("failed_run_ids"); ids != nullptr && ids->is_array()) {
      for (const auto& e : ids->get_array())
        if (e.is_string()) status.failed_run_ids.emplace_back(e.get_string());
    }
    logging::info("ws", "orchestration_status message_id={} all_finalised={} any_failed={}",
                  *message_id, status.all_finalised, status.any_failed_with_bidirectional);
    ctx.hub->dispatch_orchestration_status(*message_id, std::move(status));
  } else if (a == "send_via_tcp_action" || a == "send_via_tcp_action_bidirectional_response") {
    start_instruction(false, a, ctx, msg);
  } else if (a == "send_via_dicom_action") {
    start_instruction(true, a, ctx, msg);
  } else if (a == "reload_endpoints" || a == "restart_endpoint" || a == "stop_endpoint" ||
             a == "perform_healthcheck" || a == "brand_changed") {
    // A command that parse rejects, for example one without "endpoint_id", is dropped without a
    // log line.
    if (auto event = SupervisorEvent::parse(a, msg)) {
      logging::info("ws", "supervisor command: {}", a);
      ctx.supervisor_tx.send(std::move(*event));
    }
  } else {
    logging::debug("ws", "unhandled action: {}", a);
  }
}

// Reads until the connection ends, routing every parsed text frame.
asio::awaitable<void> run_reader(ReaderContext ctx) {
  // The loop ends on cancellation, a closed socket or a read error. Non-text frames and text that
  // does not parse are skipped.
  for (;;) {
    Incoming in = co_await ctx.transport->read();
    // The watcher closes the socket when the token fires, so a read that returns after
    // cancellation is discarded rather than routed.
    if (ctx.cancel.is_cancelled()) break;
    if (in.kind == Incoming::Kind::Other) continue;
    if (in.kind != Incoming::Kind::Text) break;
    log_frame("<-", in.text);
    auto m = protocol::parse_message(in.text);
    if (!m) continue;
    route_message(*m, ctx);
  }
  // The token fires before the map is drained under the pending lock. A request therefore either
  // registers before the swap and is answered here, or it sees the token in request_within and
  // fails. Firing the token also stops the writer, minter and watcher.
  ctx.cancel.cancel();
  std::unordered_map<std::string, rt::OneshotSender<Json>> slots;
  {
    std::lock_guard lk(ctx.pending->mutex);  // "pending lock"
    slots.swap(ctx.pending->slots);
    // reply_outcome turns this object into a server error with the text "websocket disconnected".
    for (auto& [cid, slot] : slots) slot.send(json::object{{"error", "websocket disconnected"}});
  }
}

// Answers mint signals with "refresh_broadcast_token", at most once per interval;
// a signal within the interval is dropped.
asio::awaitable<void> run_minter(rt::Notify signal, std::shared_ptr<MintState> mint,
                                 rt::Sender<std::string> outgoing, std::string identifier,
                                 rt::CancellationToken cancel, Clock::duration interval) {
  // until_cancelled gives false when the token fires first, which ends the minter.
  for (;;) {
    auto wait = signal.notified();
    const bool signalled = co_await rt::until_cancelled(cancel, std::move(wait));
    if (!signalled) co_return;
    const auto now = Clock::now();
    // A signal within the interval is dropped, not deferred. With a 60 s interval and the last
    // request 20 s ago, nothing is sent until a later signal arrives at least 60 s after that
    // request.
    if (mint->last_sent && now - *mint->last_sent < interval) continue;
    const std::string cid = new_correlation_id();
    std::string frame = protocol::perform_command(identifier, "refresh_broadcast_token",
                                                  json::object{{"correlation_id", cid}});
    logging::debug("ws", "-> refresh_broadcast_token cid={}", cid);
    // The send fails only once the outgoing queue is closed. The state then stays unchanged, and
    // the next signal tries again.
    if (!outgoing.send(std::move(frame))) continue;
    // A new request replaces any earlier id still unanswered.
    mint->unanswered = cid;
    mint->last_sent = Clock::now();
  }
}

// Most frames, and bytes, the writer sends in one write.
constexpr std::size_t kBatchFrames = 64;
// Both caps are checked before a frame is added, so a batch can overshoot by its last frame: after
// 200 KiB and then a 100 KiB frame, the batch holds 300 KiB and stops. A single frame larger than
// the cap still goes out alone.
constexpr std::size_t kBatchBytes = 256 * 1024;

// Writes queued frames until the connection ends: the frames queued together (up to a
// batch) go out in one write.
asio::awaitable<void> run_writer(std::shared_ptr<Transport> transport,
                                 std::shared_ptr<rt::Receiver<std::string>> rx,
                                 rt::CancellationToken cancel) {
  // The vector is reused across writes, so its capacity is kept.
  std::vector<std::string> batch;
  for (;;) {
    auto frame = co_await rx->recv();
    // recv gives nothing once the queue is closed, whether by the watcher or by this writer.
    if (!frame || cancel.is_cancelled()) break;
    batch.clear();
    std::size_t bytes = frame->size();
    batch.push_back(std::move(*frame));
    // try_recv takes only frames already queued, so a lone frame is written at once rather than
    // waiting for company.
    while (batch.size() < kBatchFrames && bytes < kBatchBytes) {
      auto more = rx->try_recv();
      if (!more) break;
      bytes += more->size();
      batch.push_back(std::move(*more));
    }
    const std::span<const std::string> frames(batch);
    auto failed = co_await transport->write_texts(frames);
    // A failed write ends the writer, and the lines below then bring the whole link down.
    if (failed) break;
  }
  // Firing the token wakes the watcher, which closes the socket and ends the reader. Closing the
  // queue makes later sends fail, which request_within and send_frame report as disconnected.
  cancel.cancel();
  rx->close();
}

// Stops the connection when the token fires: closing the socket ends the
// reader's pending read, closing the queue ends the writer.
asio::awaitable<void> run_watcher(std::shared_ptr<Transport> transport,
                                  std::shared_ptr<rt::Receiver<std::string>> rx,
                                  rt::CancellationToken cancel) {
  // Closing both ends unblocks whichever of the reader and writer is still waiting.
  co_await cancel.cancelled();
  transport->close();
  rx->close();
}

// Next cable message before the split: answers pings, skips what is not one.
asio::awaitable<boost::system::result<protocol::CableMessage, WsError>> next_message(
    Transport& t) {
  // Used only during the handshake, before the reader exists, so pings are answered inline here. A
  // read error becomes a Connect error, and its text is the reason.
  for (;;) {
    Incoming in = co_await t.read();
    switch (in.kind) {
      case Incoming::Kind::Closed: co_return WsError::disconnected();
      case Incoming::Kind::Error: co_return WsError::connect(std::move(in.text));
      case Incoming::Kind::Other: continue;
      case Incoming::Kind::Text: break;
    }
    auto m = protocol::parse_message(in.text);
    if (!m) continue;
    if (m->type == "ping") {
      const std::string pong = protocol::pong_command();
      // The pong's write result is not checked. A broken socket shows up on the next read.
      co_await t.write_text(pong);
      continue;
    }
    co_return std::move(*m);
  }
}

// Everything the handshake needs, moved into the coroutine that runs on the strand.
struct Handshake {
  std::string url;
  std::string channel;
  protocol::Params params;
  std::optional<BroadcastChannel> broadcast;
  std::shared_ptr<bidi::BidiHub> hub;
  WsClient::Options options;
};

}  // namespace

// The pieces the handshake builds, handed to the constructor in one move.
struct WsClient::Parts {
  std::string identifier;
  rt::Sender<std::string> outgoing;
  std::shared_ptr<Pending> pending;
  std::shared_ptr<bidi::BidiHub> hub;
  rt::CancellationToken cancel;
  BroadcastChannel broadcast;
  rt::Receiver<Json> config_rx;
  rt::Receiver<SupervisorEvent> supervisor_rx;
  asio::any_io_executor executor;
};

WsClient::WsClient(Parts p)
    : identifier_(std::move(p.identifier)),
      outgoing_(std::move(p.outgoing)),
      pending_(std::move(p.pending)),
      bidi_hub_(std::move(p.hub)),
      cancel_(std::move(p.cancel)),
      broadcast_(std::move(p.broadcast)),
      config_rx_(std::move(p.config_rx)),
      supervisor_rx_(std::move(p.supervisor_rx)),
      executor_(std::move(p.executor)) {}

namespace {

using ConnectResult = boost::system::result<std::shared_ptr<WsClient>, WsError>;

// Runs on the connection's strand: every operation on the socket happens there.
asio::awaitable<ConnectResult> handshake(asio::any_io_executor strand, Handshake h) {
  // Each of the three steps gets its own step_limit deadline, armed before it and disarmed after
  // it. With a 10 s limit, the welcome, subscribe and confirm steps can take up to 30 s in total,
  // plus whatever open takes.
  const auto limit = h.options.step_limit;
  std::string subprotocol{protocol::kSubprotocol};
  auto opened = co_await Transport::open(strand, h.url, std::move(subprotocol), limit, h.options.lookup);
  if (!opened) co_return WsError::connect(opened.error());
  std::shared_ptr<Transport> transport = std::move(*opened);

  transport->arm_deadline(limit, "waiting for the welcome");
  auto welcome = co_await next_message(*transport);
  transport->disarm_deadline();
  if (!welcome) co_return welcome.error();
  if (welcome->type != "welcome")
    co_return WsError::protocol(
        fmt::format("expected welcome, got {}", protocol::debug_type(welcome->type)));

  transport->arm_deadline(limit, "sending the subscription");
  const std::string subscribe = protocol::subscribe_command(h.channel, h.params);
  auto failed = co_await transport->write_text(subscribe);
  transport->disarm_deadline();
  if (failed) co_return WsError::connect(std::move(*failed));

  transport->arm_deadline(limit, "waiting for the subscription confirmation");
  auto answer = co_await next_message(*transport);
  transport->disarm_deadline();
  if (!answer) co_return answer.error();
  if (answer->type == "reject_subscription")
    co_return WsError::protocol(fmt::format("subscription to {} rejected", h.channel));
  if (answer->type != "confirm_subscription")
    co_return WsError::protocol(
        fmt::format("expected confirm_subscription, got {}", protocol::debug_type(answer->type)));
  // An empty identifier is used when the confirmation carries none.
  std::string identifier = answer->identifier.value_or("");

  auto [out_tx, out_rx] = rt::unbounded_channel<std::string>();
  auto [config_tx, config_rx] = rt::unbounded_channel<Json>();
  auto [sup_tx, sup_rx] = rt::unbounded_channel<SupervisorEvent>();
  auto pending = std::make_shared<WsClient::Pending>();
  // A hub or broadcast channel supplied by the caller is shared into this link. Otherwise fresh
  // ones are made.
  auto hub = h.hub ? h.hub : bidi::BidiHub::make();
  BroadcastChannel broadcast = h.broadcast ? *h.broadcast : BroadcastChannel::make();
  rt::CancellationToken cancel;
  // The writer and watcher share this receiver, so either one can close it.
  auto shared_rx = std::make_shared<rt::Receiver<std::string>>(std::move(out_rx));
  auto mint = std::make_shared<MintState>();

  // The coroutines are spawned on the strand this handshake runs on, so each starts only when the
  // strand is free, after this coroutine suspends or returns.
  asio::co_spawn(strand, run_writer(transport, shared_rx, cancel), asio::detached);
  ReaderContext ctx{transport, out_tx,         pending,
                    hub,       identifier,     std::move(sup_tx),
                    std::move(config_tx),      broadcast.token_tx,
                    cancel,    mint};
  asio::co_spawn(strand, run_reader(std::move(ctx)), asio::detached);
  asio::co_spawn(strand,
                 run_minter(broadcast.mint_signal, mint, out_tx, identifier, cancel,
                            h.options.mint_interval),
                 asio::detached);
  asio::co_spawn(strand, run_watcher(transport, shared_rx, cancel), asio::detached);
  // Wakes the minter so it asks for a broadcast token as soon as the link is up.
  broadcast.mint_signal.notify_one();

  // The client keeps the sending end of the outgoing queue and the token. The receivers for
  // configuration updates and supervisor events wait in it until taken.
  WsClient::Parts parts{std::move(identifier), std::move(out_tx), std::move(pending),
                        std::move(hub),        cancel,            std::move(broadcast),
                        std::move(config_rx),  std::move(sup_rx),  strand};
  co_return std::make_shared<WsClient>(std::move(parts));
}

// Where the link runs: on the last worker when the process has several. The first one runs
// the process-wide tasks (log shipping, queue flushes, the endpoint's start), whose bulk work
// would otherwise hold up every reply the cloud sends meanwhile.
asio::any_io_executor link_executor(asio::any_io_executor ex) {
  // Falls back to the caller's executor when there is no worker pool or only one worker.
  if (auto* workers = rt::process_workers(); workers != nullptr && workers->size() > 1)
    return workers->context(workers->size() - 1).get_executor();
  return ex;
}

// The unreserved URI characters. Every other byte of the key is percent-encoded.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string WsClient::cable_url(std::string_view websocket_url, std::string_view license_key) {
  std::string url{websocket_url};
  url += websocket_url.find('?') == std::string_view::npos ? "?license_key=" : "&license_key=";
  for (const char ch : license_key) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      url.push_back(ch);
    } else {
      url += fmt::format("%{:02X}", c);
    }
  }
  return url;
}

asio::awaitable<ConnectResult> WsClient::connect(std::string websocket_url,
                                                 std::string license_key, std::string channel,
                                                 protocol::Params params,
                                                 std::optional<BroadcastChannel> broadcast,
                                                 std::shared_ptr<bidi::BidiHub> hub,
                                                 Options options) {
  // The strand is made on the link executor, not the caller's. rt::on_strand runs the handshake
  // there and hands the result back to the caller.
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(link_executor(ex));
  Handshake h{cable_url(websocket_url, license_key), std::move(channel), std::move(params),
              std::move(broadcast), std::move(hub), options};
  auto run = handshake(strand, std::move(h));
  co_return co_await rt::on_strand(strand, std::move(run));
}

asio::awaitable<ConnectResult> WsClient::connect(const config::RuntimeConfig& config,
                                                 std::string channel, protocol::Params params,
                                                 std::optional<BroadcastChannel> broadcast,
                                                 std::shared_ptr<bidi::BidiHub> hub,
                                                 Options options) {
  // Only the URL and license key are taken from the configuration.
  return connect(config.websocket_url, config.license_key, std::move(channel), std::move(params),
                 std::move(broadcast), std::move(hub), options);
}

// ---------------------------------------------------------------- requests

namespace {

// A request's reply as its outcome: none (the link went before it came) is "disconnected",
// an object with an "error" text the server's error.
boost::system::result<Json, WsError> reply_outcome(std::optional<Json> value) {
  // An object with a string "error" becomes a server error: {"error":"denied"} gives
  // Server("denied"). Arrays, other objects and any other value pass through as the result.
  if (!value) return WsError::disconnected();
  if (const auto* o = value->if_object()) {
    if (const auto* e = o->if_contains("error"); e != nullptr && e->is_string())
      return WsError::server(std::string{e->get_string()});
  }
  return std::move(*value);
}

}  // namespace

asio::awaitable<boost::system::result<Json, WsError>> WsClient::request_within(std::string action,
                                                                               Json data,
                                                                               Duration limit) {
  const std::string cid = new_correlation_id();
  auto [slot, reply] = rt::oneshot<Json>();
  {
    std::lock_guard lk(pending_->mutex);  // "pending lock"
    // The reader fires the token before it answers the waiting requests under this
    // lock: a request registered after that would never be answered (and its frame
    // never written), so a link already gone fails it here, before anything is sent.
    if (cancel_.is_cancelled()) co_return WsError::disconnected();
    // Correlation ids are random UUIDs, so insert_or_assign does not overwrite a live slot in
    // practice.
    pending_->slots.insert_or_assign(cid, std::move(slot));
  }
  // Non-object data is replaced by an empty object. Data of 5 is sent as just {"correlation_id":
  // cid}.
  json::object obj = data.is_object() ? std::move(data.get_object()) : json::object{};
  obj.insert_or_assign("correlation_id", cid);
  std::string frame = protocol::perform_command(identifier_, action, std::move(obj));
  log_frame("->", frame);
  // The queue rejects the frame only after the link has closed it. The slot is then removed, so
  // pending_requests stays accurate.
  if (!outgoing_.send(std::move(frame))) {
    std::lock_guard lk(pending_->mutex);
    pending_->slots.erase(cid);
    co_return WsError::disconnected();
  }
  // The reply or the time limit, whichever comes first; neither outcome throws.
  auto waiting = reply.wait_for(limit);
  auto answered = co_await std::move(waiting);
  // The slot is removed on either failure, so deliver_reply drops a reply that arrives late.
  // Cancellation of the caller's own operation is rethrown, and anything else counts as a timeout.
  if (!answered) {
    std::lock_guard lk(pending_->mutex);
    pending_->slots.erase(cid);
    if (answered.error() == asio::error::operation_aborted) {
      throw boost::system::system_error(answered.error());  // the caller's own cancellation
    }
    co_return WsError::timeout(std::move(action));
  }
  co_return reply_outcome(std::move(*answered));
}

// Holds the pending map alive so a timed-out reply can remove its slot even if the client is gone.
struct WsClient::Sent::Waiting {
  std::shared_ptr<Pending> pending;
  std::string action;
  std::string cid;
  std::optional<rt::OneshotReceiver<Json>> reply;
};

// Splits sending from waiting: the frame is queued now, and the reply is awaited later through
// Sent::reply. The callback builds the frame around the new correlation id. On any failure the
// returned Sent has no waiting state, and reply() reports it as disconnected.
WsClient::Sent WsClient::send_frame(std::string action,
                                    const std::function<std::string(std::string_view cid)>& frame_of) {
  Sent sent;
  auto waiting = std::make_shared<Sent::Waiting>();
  waiting->pending = pending_;
  waiting->action = std::move(action);
  waiting->cid = new_correlation_id();
  auto [slot, reply] = rt::oneshot<Json>();
  {
    std::lock_guard lk(pending_->mutex);  // "pending lock"
    // As request_within: a link already gone fails the request before anything is sent.
    if (cancel_.is_cancelled()) return sent;
    pending_->slots.insert_or_assign(waiting->cid, std::move(slot));
  }
  std::string frame = frame_of(waiting->cid);
  log_frame("->", frame);
  if (!outgoing_.send(std::move(frame))) {
    std::lock_guard lk(pending_->mutex);
    pending_->slots.erase(waiting->cid);
    return sent;
  }
  waiting->reply.emplace(std::move(reply));
  sent.waiting_ = std::move(waiting);
  return sent;
}

WsClient::Sent WsClient::send_text(std::string action, const std::vector<std::string_view>& members) {
  // The name is copied because `action` is moved into send_frame. The lambda runs inside
  // send_frame, so its captures by reference stay valid.
  const std::string name = action;
  return send_frame(std::move(action), [&](std::string_view cid) {
    return protocol::perform_command_text(identifier_, name, members, cid);
  });
}

WsClient::Sent WsClient::send_open_frame(std::string action, std::string open_frame, bool after_members) {
  const std::string name = action;
  return send_frame(std::move(action), [&](std::string_view cid) {
    // The closing part, built from the action name, correlation id and after_members, completes
    // the caller's open frame.
    open_frame += protocol::frame_close(name, cid, after_members);
    return std::move(open_frame);
  });
}

asio::awaitable<boost::system::result<Json, WsError>> WsClient::Sent::reply(Duration limit) {
  // The local copy keeps the waiting state alive while this coroutine is suspended.
  const std::shared_ptr<Waiting> waiting = waiting_;
  if (!waiting || !waiting->reply) co_return WsError::disconnected();
  auto answering = waiting->reply->wait_for(limit);
  auto answered = co_await std::move(answering);
  // Same rules as request_within: the slot is removed, the caller's own cancellation is rethrown,
  // and anything else is a timeout for the action.
  if (!answered) {
    std::lock_guard lk(waiting->pending->mutex);
    waiting->pending->slots.erase(waiting->cid);
    if (answered.error() == asio::error::operation_aborted) {
      throw boost::system::system_error(answered.error());  // the caller's own cancellation
    }
    co_return WsError::timeout(waiting->action);
  }
  co_return reply_outcome(std::move(*answered));
}

asio::awaitable<boost::system::result<Json, WsError>> WsClient::request(std::string action,
                                                                        Json data) {
  // Uses the default limit, kRequestLimit.
  return request_within(std::move(action), std::move(data), kRequestLimit);
}

asio::awaitable<boost::system::result<std::vector<EndpointSummary>, WsError>>
WsClient::fetch_active_endpoints(std::string connector_id) {
  json::object data{{"connector_id", connector_id}};
  std::string action = "fetch_active_endpoints";
  auto reply = co_await request(std::move(action), std::move(data));
  if (!reply) co_return reply.error();
  // The reply may be a bare array or an object with an "endpoints" array. Rows that from_json
  // rejects are skipped. Any other reply shape gives an empty list, not an error.
  const json::array* rows = reply->if_array();
  if (rows == nullptr) {
    if (const auto* o = reply->if_object()) {
      if (const auto* e = o->if_contains("endpoints")) rows = e->if_array();
    }
  }
  std::vector<EndpointSummary> out;
  if (rows != nullptr) {
    for (const auto& row : *rows)
      if (auto s = EndpointSummary::from_json(row)) out.push_back(std::move(*s));
  }
  co_return out;
}

asio::awaitable<boost::system::result<std::shared_ptr<bidi::MessageRecord>, WsError>>
WsClient::create_message(std::string endpoint_id, std::string data, std::string message_format,
                         std::string request_id, std::string session_id,
                         std::optional<std::string> filename) {
  json::object body;
  body["endpoint_id"] = endpoint_id;
  body["data"] = data;
  body["message_format"] = message_format;
  body["request_id"] = request_id;
  body["session_id"] = session_id;
  // Without a filename, the key is still sent, with a JSON null value.
  if (filename) {
    body["filename"] = *filename;
  } else {
    body["filename"] = nullptr;
  }
  std::string action = "create_message";
  auto reply = co_await request(std::move(action), std::move(body));
  if (!reply) co_return reply.error();
  // The record is built from the reply together with the request and session ids sent in it.
  co_return bidi::MessageRecord::from_create_reply(*reply, request_id, session_id);
}

// ---------------------------------------------------------------- one-way and queues

void WsClient::fire_and_forget(std::string_view action, Json data) {
  // No correlation id and no reply. A send into a closed queue is silently ignored.
  std::string frame = protocol::perform_command(identifier_, action, std::move(data));
  log_frame("->", frame);
  outgoing_.send(std::move(frame));
}

// One-way: nothing reports whether the cloud recorded the pid.
void WsClient::register_pid(std::string_view endpoint_id, std::uint32_t pid) {
  json::object data;
  data["endpoint_id"] = endpoint_id;
  data["pid"] = pid;
  fire_and_forget("register_pid", std::move(data));
}

std::optional<rt::Receiver<Json>> WsClient::take_config_updates() {
  std::lock_guard lk(config_mutex_);  // "config_rx lock"
  // The first call takes the receiver, and every later call gets nullopt. The lock makes
  // concurrent callers see exactly one winner.
  auto out = std::move(config_rx_);
  config_rx_.reset();
  return out;
}

std::optional<rt::Receiver<SupervisorEvent>> WsClient::take_supervisor_events() {
  std::lock_guard lk(supervisor_mutex_);  // "supervisor_rx lock"
  // Same one-time handover as take_config_updates.
  auto out = std::move(supervisor_rx_);
  supervisor_rx_.reset();
  return out;
}

std::size_t WsClient::pending_requests() const {
  // Counts requests sent and not yet answered, timed out or drained by the reader.
  std::lock_guard lk(pending_->mutex);
  return pending_->slots.size();
}

void set_send_via_tcp_handler(InstructionHandler handler) {
  // Replaces the handler for every client. Instructions that arrive afterwards use the new one.
  std::lock_guard lk(g_handlers_mutex);
  g_send_via_tcp = std::move(handler);
}

void set_dicom_action_handler(InstructionHandler handler) {
  std::lock_guard lk(g_handlers_mutex);
  g_dicom_action = std::move(handler);
}

std::string new_correlation_id() {
  // One generator per thread, so concurrent calls share no generator state.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace vorlent::ws
