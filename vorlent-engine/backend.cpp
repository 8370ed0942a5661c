#include "backend.hpp"

#include <boost/json/object.hpp>
#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking.hpp"
#include "logging.hpp"
#include "protocol/ascii.hpp"
#include "rt/cancel.hpp"
#include "rt/wait_list.hpp"
#include "rt/on_strand.hpp"
#include "rt/watch.hpp"
#include "rt/workers.hpp"
#include "util/uuid.hpp"
#include "ws/client.hpp"

namespace vorlent::backend {

namespace json = boost::json;

namespace {

json::object create_message_payload(const queue::QueuedMessage& m) {
  json::object payload;
  payload["endpoint_id"] = m.endpoint_id;
  payload["data"] = m.data;
  payload["message_format"] = m.format;
  payload["request_id"] = m.request_id;
  payload["session_id"] = m.session_id;
  if (m.filename) payload["filename"] = *m.filename;
  else payload["filename"] = nullptr;
  return payload;
}

}  // namespace

// ---- LocalBackend --------------------------------------------------------

namespace {

// Appends under `lock`; the entry dropped to stay within `limit` is destroyed
// after the lock is released.
template <class T>
void keep_recent(std::mutex& lock, std::deque<T>& list, std::size_t limit, T entry) {
  std::optional<T> dropped;
  std::lock_guard guard(lock);
  if (limit == 0) return;
  if (list.size() >= limit) {
    dropped.emplace(std::move(list.front()));
    list.pop_front();
  }
  list.push_back(std::move(entry));
}

template <class T>
std::vector<T> copy_of(std::mutex& lock, const std::deque<T>& list) {
  std::lock_guard guard(lock);
  return std::vector<T>(list.begin(), list.end());
}

}  // namespace

LocalBackend::LocalBackend(bool bidirectional, std::size_t record_limit)
    : hub_(bidi::BidiHub::make()), bidirectional_(bidirectional), record_limit_(record_limit) {}

bidi::MessageRecordPtr LocalBackend::create_message(CreatedMessage message) {
  auto record = bidi::MessageRecord::make(util::uuid_v4(), message.request_id, message.session_id,
                                          bidirectional_);
  // Older entries are dropped until the new one fits the limits, and destroyed
  // after the lock is released.
  std::vector<CreatedMessage> dropped;
  {
    std::lock_guard guard(captured_lock_);
    if (record_limit_ == 0) return record;
    while (!captured_.empty() && (captured_.size() >= record_limit_ ||
                                  captured_bytes_ + message.data.size() > kLocalRecordBytes)) {
      captured_bytes_ -= captured_.front().data.size();
      dropped.push_back(std::move(captured_.front()));
      captured_.pop_front();
    }
    captured_bytes_ += message.data.size();
    captured_.push_back(std::move(message));
  }
  return record;
}

void LocalBackend::report_healthcheck(bool success, std::optional<std::string> error) {
  keep_recent(healthchecks_lock_, healthchecks_, record_limit_, std::pair(success, std::move(error)));
}

void LocalBackend::update_endpoint_field(std::string field, std::string value) {
  keep_recent(field_updates_lock_, field_updates_, record_limit_, std::pair(std::move(field), std::move(value)));
}

void LocalBackend::send_bidirectional_result(std::optional<std::string> action_run_id,
                                             std::vector<json::value> result) {
  keep_recent(results_lock_, results_, record_limit_, CapturedResult{std::move(result), std::move(action_run_id)});
}

std::vector<CreatedMessage> LocalBackend::captured() const { return copy_of(captured_lock_, captured_); }

std::vector<CapturedResult> LocalBackend::results() const { return copy_of(results_lock_, results_); }

std::vector<std::pair<bool, std::optional<std::string>>> LocalBackend::healthchecks() const {
  return copy_of(healthchecks_lock_, healthchecks_);
}

std::vector<std::pair<std::string, std::string>> LocalBackend::field_updates() const {
  return copy_of(field_updates_lock_, field_updates_);
}

// ---- WsBackend -----------------------------------------------------------

WsBackend::WsBackend(std::shared_ptr<ws::WsClient> client,
                     std::shared_ptr<queue::OfflineQueue> queue, Timings timings)
    : client_(std::move(client)), queue_(std::move(queue)), timings_(timings) {}

std::shared_ptr<WsBackend> WsBackend::make(std::shared_ptr<ws::WsClient> client,
                                           std::shared_ptr<queue::OfflineQueue> queue,
                                           Timings timings) {
  return std::make_shared<WsBackend>(std::move(client), std::move(queue), timings);
}

// ---- Backend -------------------------------------------------------------

Backend::Backend(std::shared_ptr<LocalBackend> local) : variant_(std::move(local)) {}
Backend::Backend(std::shared_ptr<WsBackend> ws) : variant_(std::move(ws)) {}

Backend Backend::local() { return Backend(std::make_shared<LocalBackend>()); }

namespace {

// Analyzer bytes as UTF-8: plain ASCII is taken as it is rather than copied,
// and the bytes are let go once converted (a large message is held once).
std::string analyzer_text_as_utf8(std::string bytes) {
  if (protocol::ascii::ascii_run(bytes) == bytes.size()) return bytes;
  return protocol::ascii::latin1_to_utf8(bytes);
}

// A received message as the cloud and the queue file take it: UTF-8 JSON text (analyzer
// bytes are Latin-1).
queue::QueuedMessage cloud_message(std::string endpoint_id, std::string data, std::string format,
                                   std::string request_id, std::string session_id,
                                   std::optional<std::string> filename, DataText text) {
  return queue::QueuedMessage{std::move(endpoint_id),
                              text == DataText::Analyzer ? analyzer_text_as_utf8(std::move(data)) : std::move(data),
                              std::move(format),
                              std::move(request_id),
                              std::move(session_id),
                              std::move(filename),
                              {}};
}

// A local backend keeps a received message at once.
bidi::MessageRecordPtr keep_locally(LocalBackend& local, std::string endpoint_id, std::string data,
                                    std::string format, std::string request_id, std::string session_id,
                                    std::optional<std::string> filename) {
  CreatedMessage message{std::move(endpoint_id), std::move(data),       std::move(format),
                         std::move(request_id),  std::move(session_id), std::move(filename),
                         std::nullopt,           std::nullopt};
  return local.create_message(std::move(message));
}

}  // namespace

namespace {

// Says that a message was queued, with the count of the queue, after its acknowledgement (posted
// to `executor`, the caller's, which acknowledges it first). The count is the one its write took
// under the lock it held (`pending`); without it (the first count of a long queue runs, as at
// start-up), it is asked of the queue on the blocking pool, which tells it once known: no thread
// waits for the lock appends take to count, and neither the acknowledgement nor a flush's reads
// wait for a count. A line the queue cannot tell a count for (beyond the reports it keeps
// waiting, while nothing is known) says that the count is not known, never a figure.
// `refused`: the cloud refused it, and it was kept in the queue for that.
void note_queued(const std::shared_ptr<WsBackend>& backend, std::string reason, std::string request_id, bool refused,
                 std::optional<std::size_t> pending, const boost::asio::any_io_executor& executor) {
  if (!backend->queue() || !logging::enabled(logging::Level::Warn, "queue")) return;
  auto report = [reason = std::move(reason), request_id = std::move(request_id),
                 refused](std::optional<std::size_t> count) {
    const std::string pending_text =
        count ? fmt::format("{} pending", *count)
              : std::string("pending count not known yet: the offline queue has not been counted");
    if (refused) {
      logging::warn("queue",
                    "the cloud refused message request_id={} ({}); kept in the offline queue, the flush offers it "
                    "again ({})",
                    request_id, protocol::ascii::log_text(reason), pending_text);
    } else {
      logging::warn("queue", "backend offline ({}); queued message request_id={} ({})", reason, request_id,
                    pending_text);
    }
  };
  if (pending) {
    boost::asio::post(executor, [report = std::move(report), count = pending] { report(count); });
    return;
  }
  boost::asio::post(blocking::pool(), [queue = backend->queue(), report = std::move(report),
                                       counted = blocking::InFlight()]() mutable {
    queue->when_counted(std::move(report));
    counted.done();
  });
}

// Writes a message in hand to the offline queue (unless a stop's batch took it already, which
// is then waited for); `reason` says why, for the log. The write is synced before this
// returns, so the caller may acknowledge the message.
boost::asio::awaitable<boost::system::result<bidi::MessageRecordPtr, ProtocolError>> keep_held(
    std::shared_ptr<WsBackend> backend, std::shared_ptr<WsBackend::Held> held, std::string reason,
    bool cancellable = false) {
  auto spilling = WsBackend::spill(backend, held, cancellable);
  const bool written = co_await std::move(spilling);
  if (!written) {
    const std::string why = held->error ? held->error.message() : std::string("not written");
    co_return ProtocolError::ws(fmt::format("backend offline and queueing failed: {}", why));
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  note_queued(backend, std::move(reason), held->message.request_id, held->refused, held->queue_len, executor);
  co_return bidi::MessageRecord::make(util::uuid_v4(), held->message.request_id, held->message.session_id, false);
}

}  // namespace

boost::asio::awaitable<boost::system::result<bidi::MessageRecordPtr, ProtocolError>>
Backend::create_message(std::string endpoint_id, std::string data, std::string format,
                        std::string request_id, std::string session_id,
                        std::optional<std::string> filename, DataText text,
                        LinkLoss link_loss, WhenOffline when_offline, std::optional<WaitingShare> share,
                        std::function<void(const std::shared_ptr<WsBackend::Held>&)> on_hand,
                        OnRefusal on_refusal) const {
  if (const auto* local = as_local()) {
    co_return keep_locally(**local, std::move(endpoint_id), std::move(data), std::move(format),
                           std::move(request_id), std::move(session_id), std::move(filename));
  }

  const auto& backend = *as_ws();
  const auto& queue = backend->queue();
  const bool may_queue = queue && when_offline == WhenOffline::Queue;
  const auto executor = co_await boost::asio::this_coro::executor;
  queue::QueuedMessage taken = cloud_message(std::move(endpoint_id), std::move(data), std::move(format),
                                             std::move(request_id), std::move(session_id), std::move(filename), text);
  // Until the cloud confirmed it, it is queued or refused, the message is in hand: a stop
  // queues it at once when its sender was told it arrived, and waits for it otherwise. The
  // cloud and the queue file get UTF-8 JSON: analyzer bytes are Latin-1.
  const WsBackend::InHand in_hand(backend, std::move(taken), link_loss == LinkLoss::Queue && may_queue, executor,
                                  std::move(share));
  const std::shared_ptr<WsBackend::Held>& held = in_hand.held();
  const queue::QueuedMessage& message = held->message;
  if (on_hand) on_hand(held);

  if (!in_hand.counted() && may_queue) {
    // The budget of messages waiting for the cloud is full: this one waits in the queue
    // instead (written before the caller acknowledges it), sent from there once there is room.
    auto keeping = keep_held(backend, held, "no room for more messages waiting for the cloud");
    auto kept = co_await std::move(keeping);
    if (kept) WsBackend::note_spilled(backend, executor);
    co_return kept;
  }

  const auto client = backend->client();
  json::value payload = create_message_payload(message);
  // (awaitables are made first: g++ 12 mishandles temporaries inside co_await)
  auto requesting = client->request_within(std::string("create_message"), std::move(payload),
                                           backend->timings().request_limit);
  std::optional<boost::system::result<json::value, ws::WsError>> reply;
  bool stopped = false;
  try {
    reply.emplace(co_await std::move(requesting));
  } catch (...) {
    // Stopped (the endpoint or the process) while the cloud had not answered. A sender
    // already told the message arrived must not lose it: it is queued (with the same ids,
    // so a copy the cloud did get can be recognised), together with every other such
    // message in hand, in the order they came, unless the stop did that already; then the
    // stop goes on.
    if (!rt::is_cancellation(std::current_exception()) || !held->keep_at_stop) throw;
    stopped = true;
  }
  if (stopped) {
    co_await boost::asio::this_coro::reset_cancellation_state();
    auto keep = [backend]() { return backend->keep_in_queue(nullptr); };
    auto keeping = blocking::run_first(std::move(keep));
    (void)co_await std::move(keeping);
    // The stop goes on either way, so a message that could not be kept is said here.
    if (held->state != WsBackend::Held::State::Queued) {
      const std::string why = held->error ? held->error.message() : std::string("not written");
      logging::error("queue", "stopped before the cloud answered; message request_id={} was not kept: {}",
                     message.request_id,
                     ProtocolError::ws(fmt::format("backend offline and queueing failed: {}", why)).to_string());
    } else {
      logging::warn("queue", "backend offline (stopped before the cloud answered); queued message request_id={}",
                    message.request_id);
    }
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  if (*reply) {
    co_return bidi::MessageRecord::from_create_reply(**reply, message.request_id, message.session_id);
  }
  const ws::WsError& failure = reply->error();
  // A link that broke while the request waited answers with this server error.
  const bool link_lost = failure.is(ws::WsError::Kind::Server) && failure.text() == "websocket disconnected";
  const bool offline = failure.is_offline() || (link_lost && link_loss == LinkLoss::Queue);
  const bool refused = !offline && !link_lost && on_refusal == OnRefusal::Keep;
  if ((!offline && !refused) || !may_queue) co_return ProtocolError::ws(failure.to_string());
  if (refused) held->refused = true;
  // A stop may have been asked for while the request waited (a process held stopped past the
  // time limit sees both at once as it resumes). A sender already told the message arrived
  // must not lose it: the append is made whatever the stop says, and the stop goes on once it
  // is done. Anyone else is answered by the stop as before and sends the message again.
  const boost::asio::cancellation_state caller = co_await boost::asio::this_coro::cancellation_state;
  if (caller.cancelled() != boost::asio::cancellation_type::none && link_loss != LinkLoss::Queue) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  // (named first: g++ 12 mishandles class temporaries inside co_await)
  const auto asking = boost::asio::this_coro::throw_if_cancelled();
  const bool throwing = co_await asking;
  const auto keeping_on = boost::asio::this_coro::throw_if_cancelled(false);
  co_await keeping_on;
  auto queueing = keep_held(backend, held, failure.to_string());
  auto queued = co_await std::move(queueing);
  const auto restoring = boost::asio::this_coro::throw_if_cancelled(throwing);
  co_await restoring;
  co_return queued;
}

// ---- Forwarding ----------------------------------------------------------

struct Forwarding::State {
  enum class End { Confirmed, Refused, Failed };
  // The sender's wait in forward_kept: completed once, by the first of the end of the
  // create_message, the confirm wait's timer and the sender's cancellation (the sender then
  // looks whether the create_message ended). Registered with its execution context, whose
  // shutdown abandons it (the sender's coroutine goes with it) rather than leaving it here.
  using SenderWait = std::shared_ptr<rt::detail::Waiter>;

  std::mutex lock;
  std::shared_ptr<WsBackend::Held> held;  // once its create_message has it in hand
  std::optional<Outcome> outcome;         // once its create_message ended (`held` let go then)
  End end = End::Failed;
  bool refused = false;  // the cloud refused it, and it was kept in the queue for that
  std::string failure;   // why the queue could not keep it (Failed)
  SenderWait sender;
  boost::asio::cancellation_slot sender_slot;
  std::optional<boost::asio::steady_timer> limit;  // the confirm wait (armed and cancelled under the lock)
  // Bumped as `held` or `outcome` is set.
  rt::WatchSender<std::uint64_t> changed = rt::watch_channel<std::uint64_t>(0).first;

  void bump() { changed.send_modify([](std::uint64_t& n) { ++n; }); }

  // Completes the sender's wait, when it still waits, on its own executor: in this turn when
  // that runs here (the cloud's reply resumes the forward, and the forward the sender, without
  // a further pass through the event loop).
  // `cancelled`: called by the sender's cancellation slot (which is not cleared from inside
  // its own handler, and whose emitter is not resumed into: the completion is posted).
  void complete_sender(boost::system::error_code ec, bool cancelled = false) {
    SenderWait waiting;
    boost::asio::cancellation_slot slot;
    {
      const std::lock_guard guard(lock);
      waiting.swap(sender);
      slot = std::exchange(sender_slot, {});
      if (limit) limit->cancel();
    }
    if (!waiting) return;
    if (!cancelled && slot.is_connected()) slot.clear();
    using Resume = rt::detail::Waiter::Resume;
    waiting->complete(ec, cancelled ? Resume::Post : Resume::Dispatch);
  }
};

namespace {

using ForwardState = Forwarding::State;

// The task of a forwarded message: its create_message to the end, then its outcome.
boost::asio::awaitable<void> run_forward(Backend backend, std::shared_ptr<ForwardState> state,
                                         std::string endpoint_id, std::string data, std::string format,
                                         std::string request_id, std::string session_id, WaitingShare share) {
  const std::string id = request_id;
  std::optional<Forwarding::Outcome> out;
  auto on_hand = [state](const std::shared_ptr<WsBackend::Held>& held) {
    {
      const std::lock_guard guard(state->lock);
      state->held = held;
    }
    state->bump();
  };
  try {
    auto creating = backend.create_message(std::move(endpoint_id), std::move(data), std::move(format),
                                           std::move(request_id), std::move(session_id), std::nullopt,
                                           DataText::Analyzer, LinkLoss::Queue, WhenOffline::Queue,
                                           std::optional<WaitingShare>(std::move(share)), std::move(on_hand),
                                           OnRefusal::Keep);
    out.emplace(co_await std::move(creating));
  } catch (...) {
    if (!rt::is_cancellation(std::current_exception())) {
      logging::error("ws", "forwarding message request_id={} failed unexpectedly", id);
    }
  }
  ForwardState::End end = ForwardState::End::Confirmed;
  {
    const std::lock_guard guard(state->lock);
    const bool queued = state->held && state->held->state == WsBackend::Held::State::Queued;
    if (!out) {
      // Stopped before the cloud answered (the stop queued what it had to).
      end = queued ? ForwardState::End::Confirmed : ForwardState::End::Failed;
      out.emplace(ProtocolError::ws("the forward ended before the cloud answered"));
    } else if (!*out) {
      const bool failed = state->held && state->held->state == WsBackend::Held::State::Failed;
      end = queued ? ForwardState::End::Confirmed : failed ? ForwardState::End::Failed : ForwardState::End::Refused;
    }
    state->end = end;
    state->outcome = *out;
    state->refused = state->held && state->held->refused && queued;
    if (state->held && state->held->error) state->failure = state->held->error.message();
    // The message's text goes with its call, not with the forward's outcome.
    state->held.reset();
  }
  if (!*out) {
    logging::warn("ws", "message request_id={} was not confirmed by the cloud: {}", id,
                  protocol::ascii::log_text(out->error().to_string()));
  }
  state->bump();
  state->complete_sender({});
}

// Waits until the forward's create_message ended.
boost::asio::awaitable<void> forward_ended(std::shared_ptr<ForwardState> state) {
  auto changes = state->changed.subscribe();
  for (;;) {
    {
      const std::lock_guard guard(state->lock);
      if (state->outcome) co_return;
    }
    if (!(co_await changes.changed())) co_return;
  }
}

// Waits until the forward's create_message has the message in hand (or ended without).
boost::asio::awaitable<std::shared_ptr<WsBackend::Held>> forward_held(std::shared_ptr<ForwardState> state) {
  auto changes = state->changed.subscribe();
  for (;;) {
    {
      const std::lock_guard guard(state->lock);
      if (state->held || state->outcome) co_return state->held;
    }
    if (!(co_await changes.changed())) co_return nullptr;
  }
}

// Waits for the end of the forward's create_message, at most `wait`: true when it ended. A
// cancellation of the caller ends the wait with operation_aborted (thrown).
boost::asio::awaitable<bool> forward_ended_within(std::shared_ptr<ForwardState> state, Duration wait) {
  const auto executor = co_await boost::asio::this_coro::executor;
  {
    const std::lock_guard guard(state->lock);
    if (state->outcome) co_return true;
  }
  auto initiate = [&state, &executor, wait](auto handler) {
    boost::asio::cancellation_slot slot = boost::asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<rt::detail::Waiter>(rt::detail::Waiter::Handler(std::move(handler)), executor);
    bool ended = false;
    {
      const std::lock_guard guard(state->lock);
      ended = state->outcome.has_value();
      if (!ended) {
        rt::detail::Waiter::register_in(waiter, executor);
        state->sender = waiter;
        state->sender_slot = slot;
        if (slot.is_connected()) {
          slot.assign([state](boost::asio::cancellation_type) {
            state->complete_sender(boost::asio::error::operation_aborted, true);
          });
        }
        state->limit.emplace(executor, wait);
        state->limit->async_wait([state](boost::system::error_code ec) {
          if (!ec) state->complete_sender({});
        });
      }
    }
    // The forward ended since the look above (its task runs on another thread when the
    // caller's executor has more than one): the waiter, never registered, is resumed through
    // a post, never inside the operation that starts it.
    if (ended) waiter->complete({});
  };
  // (named first: g++ 12 mishandles class temporaries inside co_await)
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto waiting = boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token);
  auto [ec] = co_await std::move(waiting);
  if (ec) throw boost::system::system_error(ec);
  const std::lock_guard guard(state->lock);
  co_return state->outcome.has_value();
}

}  // namespace

boost::asio::awaitable<Forwarding::Outcome> Forwarding::outcome() const {
  auto ending = forward_ended(state_);
  co_await std::move(ending);
  const std::lock_guard guard(state_->lock);
  if (state_->outcome) co_return *state_->outcome;
  co_return ProtocolError::ws("the forward ended before the cloud answered");
}

std::optional<Forwarding::Outcome> Forwarding::ready() const {
  const std::lock_guard guard(state_->lock);
  return state_->outcome;
}

bool Forwarding::refused() const {
  const std::lock_guard guard(state_->lock);
  return state_->refused;
}

boost::asio::awaitable<boost::system::result<Forwarding, ProtocolError>> Backend::forward_kept(
    std::string endpoint_id, std::string data, std::string format, std::string request_id, std::string session_id,
    WaitingShare share, Duration confirm_wait) const {
  auto state = std::make_shared<ForwardState>();
  const auto executor = co_await boost::asio::this_coro::executor;
  // (started in this turn when the caller runs on its executor: the request goes out before
  // this goes on)
  boost::asio::co_spawn(executor,
                        run_forward(*this, state, std::move(endpoint_id), std::move(data), std::move(format),
                                    std::move(request_id), std::move(session_id), std::move(share)),
                        boost::asio::detached);
  // What the sender may be told once the forward's create_message ended.
  auto settled = [&]() -> boost::system::result<Forwarding, ProtocolError> {
    const std::lock_guard guard(state->lock);
    if (state->end == ForwardState::End::Failed || state->end == ForwardState::End::Refused) {
      // (refused: only where there is no queue to keep it in)
      const std::string why = !state->failure.empty() ? state->failure : state->outcome->error().to_string();
      return ProtocolError::ws(fmt::format("the message could not be kept: {}", why));
    }
    return Forwarding(state);
  };
  const auto ended = [&] {
    const std::lock_guard guard(state->lock);
    return state->outcome.has_value();
  };

  // The cloud's answer within the wait (a local backend keeps the message at once).
  {
    auto waiting = forward_ended_within(state, confirm_wait);
    if (co_await std::move(waiting)) co_return settled();
  }
  if (ended()) co_return settled();
  const auto* ws = as_ws();
  // Nothing to keep it in: the sender is told as the message stands.
  if (ws == nullptr || !(*ws)->queue()) co_return Forwarding(state);

  // No answer in time: the message is written to the queue (with the others waiting for a
  // write), unless its create_message ends first.
  auto finding = forward_held(state);
  const std::shared_ptr<WsBackend::Held> held = co_await std::move(finding);
  if (ended()) co_return settled();
  auto spilling = WsBackend::spill(*ws, held, true);
  auto ending = forward_ended(state);
  auto racing = rt::race(std::move(spilling), std::move(ending));
  const auto raced = co_await std::move(racing);
  if (raced.index() == 0 && std::get<0>(raced)) co_return Forwarding(state);
  if (ended()) co_return settled();
  const std::string why = held->error ? held->error.message() : std::string("not written");
  co_return ProtocolError::ws(fmt::format("the message could not be kept: {}", why));
}

boost::asio::awaitable<boost::system::result<bidi::MessageRecordPtr, ProtocolError>>
Backend::queue_message(std::string endpoint_id, std::string data, std::string format, std::string request_id,
                       std::string session_id, std::optional<std::string> filename, std::string reason,
                       DataText text, AtStop at_stop) const {
  if (const auto* local = as_local()) {
    co_return keep_locally(**local, std::move(endpoint_id), std::move(data), std::move(format),
                           std::move(request_id), std::move(session_id), std::move(filename));
  }
  const auto& backend = *as_ws();
  if (!backend->queue()) co_return ProtocolError::ws("no offline queue to keep the message");
  const auto executor = co_await boost::asio::this_coro::executor;
  // In hand (a stop waits for its write) but not counted: it goes to the queue in any case,
  // written with the other messages waiting for a write.
  const WsBackend::InHand in_hand(backend,
                                  cloud_message(std::move(endpoint_id), std::move(data), std::move(format),
                                                std::move(request_id), std::move(session_id), std::move(filename), text),
                                  false, executor, std::nullopt, false);
  auto queueing = keep_held(backend, in_hand.held(), std::move(reason), at_stop == AtStop::Withdraw);
  auto queued = co_await std::move(queueing);
  if (queued) WsBackend::note_spilled(backend, executor);
  co_return queued;
}

std::optional<WaitingShare> Backend::waiting_room(std::size_t bytes) const {
  const auto* ws = as_ws();
  // Kept at once locally: nothing waits.
  if (ws == nullptr) return WaitingShare();
  // Sent whether it fits or not when it cannot be queued instead.
  if (!(*ws)->queue()) return WaitingShare::force(bytes);
  return WaitingShare::try_take(bytes);
}

boost::asio::awaitable<std::size_t> Backend::keep_in_hand() const {
  const auto* ws = as_ws();
  if (ws == nullptr || !(*ws)->queue()) co_return 0;
  // On a thread of its own, and before the next spill write: nothing posted before the stop
  // holds it up beyond the one write under way.
  (*ws)->hold_spills();
  auto keep = [backend = *ws]() { return backend->keep_in_queue(nullptr); };
  auto keeping = blocking::run_first(std::move(keep));
  const auto kept = co_await std::move(keeping);
  WsBackend::resume_spills(*ws);
  if (!kept) {
    logging::error("queue", "stopping: messages in hand could not be queued: {}", kept.error().message());
    co_return 0;
  }
  if (*kept != 0) logging::info("queue", "stopping: queued {} message(s) the cloud had not confirmed", *kept);
  co_return *kept;
}

boost::asio::awaitable<WsBackend::Unsettled> Backend::settled(Duration limit) const {
  const auto* ws = as_ws();
  if (ws == nullptr) co_return WsBackend::Unsettled{};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // Messages queued already (a stop's batch) count as settled while their calls unwind.
    const WsBackend::Unsettled left = (*ws)->unsettled();
    if ((*ws)->in_hand() == 0 || (left.waiting == 0 && left.queueing == 0)) co_return WsBackend::Unsettled{};
    if (std::chrono::steady_clock::now() >= deadline) co_return left;
    timer.expires_at(deadline);
    auto settling = (*ws)->maybe_settled();
    auto expiring = timer.async_wait(boost::asio::use_awaitable);
    co_await rt::race(std::move(settling), std::move(expiring));
  }
}

// ---- DICOM reporting ------------------------------------------------------

namespace {

// One request of the DICOM report with the cloud backend's current client,
// within the request limit; never queued offline.
boost::asio::awaitable<boost::system::result<json::value, ProtocolError>> dicom_request(
    std::shared_ptr<WsBackend> backend, std::string action, json::object data) {
  const auto client = backend->client();
  if (!client) co_return ws::to_protocol_error(ws::WsError::disconnected());
  auto requesting = client->request_within(std::move(action), json::value(std::move(data)),
                                           backend->timings().request_limit);
  auto reply = co_await std::move(requesting);
  if (!reply) co_return ws::to_protocol_error(reply.error());
  co_return std::move(*reply);
}

}  // namespace

boost::asio::awaitable<boost::system::result<config::UploadTarget, ProtocolError>> Backend::request_upload_url(
    std::string endpoint_id, std::string sop_instance_uid, std::string checksum, std::uint64_t byte_size) const {
  if (as_local() != nullptr) {
    co_return ProtocolError::ws(
        "a local backend cannot mint upload URLs; set the payload mode to keep bulk on this host");
  }
  json::object data;
  data["endpoint_id"] = std::move(endpoint_id);
  data["sop_instance_uid"] = std::move(sop_instance_uid);
  data["byte_size"] = byte_size;
  data["checksum"] = std::move(checksum);
  auto requesting = dicom_request(*as_ws(), "request_upload_url", std::move(data));
  auto reply = co_await std::move(requesting);
  if (!reply) co_return reply.error();
  auto target = config::UploadTarget::from_json(*reply);
  if (!target) co_return ws::to_protocol_error(ws::WsError::protocol(target.error().to_string()));
  co_return std::move(*target);
}

boost::asio::awaitable<boost::system::result<bidi::MessageRecordPtr, ProtocolError>> Backend::create_dicom_message(
    std::string endpoint_id, std::string metadata, std::string request_id, std::string session_id,
    std::string filename, std::optional<std::string> blob_signed_id,
    std::optional<std::string> move_action_run_id) const {
  if (const auto* local = as_local()) {
    CreatedMessage message{std::move(endpoint_id), std::move(metadata),       std::string("dicom"),
                           std::move(request_id),  std::move(session_id),     std::move(filename),
                           std::move(blob_signed_id), std::move(move_action_run_id)};
    co_return (*local)->create_message(std::move(message));
  }
  json::object data;
  data["endpoint_id"] = std::move(endpoint_id);
  data["data"] = std::move(metadata);
  data["message_format"] = "dicom";
  data["request_id"] = request_id;
  data["session_id"] = session_id;
  data["filename"] = std::move(filename);
  if (blob_signed_id) data["blob_signed_id"] = std::move(*blob_signed_id);
  else data["blob_signed_id"] = nullptr;
  if (move_action_run_id) data["move_action_run_id"] = std::move(*move_action_run_id);
  else data["move_action_run_id"] = nullptr;
  auto requesting = dicom_request(*as_ws(), "create_message", std::move(data));
  auto reply = co_await std::move(requesting);
  if (!reply) co_return reply.error();
  co_return bidi::MessageRecord::from_create_reply(*reply, request_id, session_id);
}

std::string health_marker_line(bool success, const std::optional<std::string>& error) {
  std::string line = "\x01VORLENT_HEALTH ";
  if (success) {
    line += "up";
  } else {
    line += "down\t";
    std::string text = error ? *error : "disconnected";
    for (char& c : text) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    // One write of at most PIPE_BUF bytes reaches a pipe whole.
    const std::size_t room = PIPE_BUF - line.size() - 1;
    if (text.size() > room) {
      std::size_t cut = room;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text.resize(cut);
    }
    line += text;
  }
  line += '\n';
  return line;
}

void Backend::report_healthcheck(const std::string& endpoint_id, bool success,
                                 std::optional<std::string> error) const {
  if (const auto* local = as_local()) {
    (*local)->report_healthcheck(success, std::move(error));
    return;
  }
  json::object data;
  data["endpoint_id"] = endpoint_id;
  data["success"] = success;
  if (error) data["error"] = protocol::ascii::log_text(*error);
  else data["error"] = nullptr;
  (*as_ws())->client()->fire_and_forget("report_healthcheck_result", std::move(data));

  // Through the console's writer: a marker inside a long console line would be lost.
  if (std::getenv("VORLENT_HEALTH_MARKERS") != nullptr) logging::write_console(health_marker_line(success, error));
}

void Backend::update_endpoint_field(const std::string& endpoint_id, const std::string& field,
                                    const std::string& value) const {
  if (const auto* local = as_local()) {
    (*local)->update_endpoint_field(field, value);
    return;
  }
  json::object data;
  data["endpoint_id"] = endpoint_id;
  data["field"] = field;
  data["value"] = value;
  (*as_ws())->client()->fire_and_forget("update_field", std::move(data));
}

void Backend::send_bidirectional_result(std::optional<std::string> action_run_id,
                                        std::vector<json::value> result) const {
  if (const auto* local = as_local()) {
    (*local)->send_bidirectional_result(std::move(action_run_id), std::move(result));
    return;
  }
  json::object data;
  if (action_run_id) data["action_run_id"] = *action_run_id;
  else data["action_run_id"] = nullptr;
  data["result"] = json::array(result.begin(), result.end());
  (*as_ws())->client()->fire_and_forget("bidirectional_result", std::move(data));
}

bool Backend::link_up() const {
  if (as_local() != nullptr) return true;
  const auto client = (*as_ws())->client();
  return client && !client->cancel().is_cancelled();
}

bidi::BidiHubPtr Backend::bidi_hub() const {
  if (const auto* local = as_local()) return (*local)->hub();
  return (*as_ws())->client()->bidi_hub();
}

Duration Backend::request_limit() const {
  if (as_local() != nullptr) return Timings{}.request_limit;
  return (*as_ws())->timings().request_limit;
}

// ---- link task -------------------------------------------------------------

void note_config_update(const config::LiveConfig& live, const logging::Logger& logger,
                        const ConfigUpdateOutcome& outcome) {
  if (!outcome) {
    logging::warn("ws", "ignored a config update: {}", outcome.error().to_string());
    return;
  }
  if (*outcome) {
    logger.log(*live.current(), "Applied updated endpoint settings without a restart", "info");
  }
}

namespace {

boost::asio::awaitable<void> reoffer_queue(Backend backend) {
  auto flushing = backend.flush_offline_queue(WhileFlushing::Skip);
  co_await std::move(flushing);
}

}  // namespace

boost::asio::awaitable<void> run_ws_reconnect(config::RuntimeConfig runtime,
                                              std::shared_ptr<WsBackend> backend,
                                              config::LiveConfig live,
                                              std::shared_ptr<logging::Logger> logger) {
  using namespace boost::asio::experimental::awaitable_operators;
  const Timings timings = backend->timings();
  const std::string endpoint_id = live.current()->id;
  std::optional<rt::Receiver<json::value>> updates;
  std::shared_ptr<bidi::BidiHub> hub;
  std::optional<BroadcastChannel> broadcast;
  {
    const auto first = backend->client();
    hub = first->bidi_hub();
    broadcast = first->broadcast();
    updates = first->take_config_updates();
  }
  const Backend facade(backend);
  const auto executor = co_await boost::asio::this_coro::executor;

  for (;;) {
    // Live: apply pushed updates until the socket is lost; offer the queue
    // again now and then when it still holds messages.
    {
      const auto client = backend->client();
      const rt::CancellationToken lost = client->cancel();
      std::optional<rt::Receiver<json::value>> receiver = std::move(updates);
      updates.reset();
      while (!lost.is_cancelled()) {
        boost::asio::steady_timer requeue(executor, timings.requeue_interval);
        if (receiver) {
          auto lost_wait = lost.cancelled();
          auto next = receiver->recv();
          auto tick = requeue.async_wait(boost::asio::use_awaitable);
          auto inner = rt::race(std::move(next), std::move(tick));
          auto raced = rt::race(std::move(lost_wait), std::move(inner));
          auto outer = co_await std::move(raced);
          if (outer.index() == 0) break;
          auto outcome = std::move(std::get<1>(outer));
          if (outcome.index() == 0) {
            auto update = std::move(std::get<0>(outcome));
            if (!update) {
              receiver.reset();
              continue;
            }
            note_config_update(live, *logger, live.apply_json(*update));
            continue;
          }
        } else {
          auto lost_wait = lost.cancelled();
          auto tick = requeue.async_wait(boost::asio::use_awaitable);
          auto raced = rt::race(std::move(lost_wait), std::move(tick));
          auto outcome = co_await std::move(raced);
          if (outcome.index() == 0) break;
        }
        // The re-offer runs as a task of its own: with a slow cloud it can take long,
        // and configuration updates must not wait for it. A flush still running (the
        // one started by the reconnect or the last tick) makes it give up at once.
        boost::asio::co_spawn(executor, reoffer_queue(facade), boost::asio::detached);
      }
    }
    logging::warn("ws", "endpoint {} websocket lost; reconnecting…", endpoint_id);

    // Reconnect every few seconds, for ever, keeping the hub and the broadcast channel.
    std::shared_ptr<ws::WsClient> client;
    for (;;) {
      boost::asio::steady_timer pause(executor, timings.reconnect_delay);
      co_await pause.async_wait(boost::asio::use_awaitable);
      ws::protocol::Params params;
      params.emplace_back("endpoint_id", json::value(endpoint_id));
      auto connecting = ws::WsClient::connect(runtime, std::string("TCPServerChannel"),
                                              std::move(params), broadcast, hub);
      auto connected = co_await std::move(connecting);
      if (connected) {
        client = std::move(*connected);
        break;
      }
      logging::debug("ws", "endpoint {} reconnect failed: {}; retrying", endpoint_id,
                     connected.error().to_string());
    }

    updates = client->take_config_updates();
    client->register_pid(endpoint_id, static_cast<std::uint32_t>(::getpid()));
    backend->install(client);
    auto flushing = facade.flush_offline_queue();
    const FlushCounts counts = co_await std::move(flushing);
    logging::info("ws", "endpoint {} reconnected ({} queued message(s) flushed, {})", endpoint_id, counts.sent,
                  remaining_text(counts));

    // The configuration may have changed while the link was down.
    json::object request;
    request["endpoint_id"] = endpoint_id;
    auto fetching = client->request_within(std::string("fetch_endpoint_config"),
                                           json::value(std::move(request)), timings.request_limit);
    auto reply = co_await std::move(fetching);
    std::optional<ws::WsError> failure;
    if (!reply) {
      failure = reply.error();
    } else if (auto parsed = config::EndpointConfig::from_json(*reply); !parsed) {
      failure = ws::WsError::protocol(parsed.error().to_string());
    } else {
      note_config_update(live, *logger, live.apply(std::move(*parsed)));
    }
    if (failure)
      logging::warn("ws", "endpoint {} could not re-read its config: {}", endpoint_id, failure->to_string());
  }
}

}  // namespace vorlent::backend
